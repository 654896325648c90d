// Pool: fill, accounting by tag and owner, fault injection, and the
// verifier's pool checks.
#include "machine_fixture.h"

#include <cerrno>
#include <vector>

namespace tq58::test {
namespace {

using sim::Pool;
using sim::PoolFaultRule;

// A tag is read from its lowest byte up: 0x54, 0x51, 0x67, 0x7A give T, Q, g, z. The hex digits
// therefore look reversed next to the text.
constexpr ULONG kTagA = 0x7A675154;   // "TQgz"
constexpr ULONG kTagB = 0x70675154;   // "TQgp"

class PoolTest : public MachineTest {
protected:
    // The owner the pool gives to allocations made from this test program.
    std::string self() const { return Pool::imageOwner(reinterpret_cast<const void *>(&kTagOwnerAnchor)); }
    // Only its address is used: it lies in the test program's own image, which is what imageOwner
    // looks up.
    static void kTagOwnerAnchor() {}
};

TEST_F(PoolTest, NewBlocksAreNotZeroed)
{
    auto *p = static_cast<unsigned char *>(ExAllocatePoolWithTag(NonPagedPool, 64, kTagA));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(p[i], sim::kPoolFillPattern);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    ExFreePoolWithTag(p, kTagA);
}

TEST_F(PoolTest, AccountsByTagAndByCallingImage)
{
    // The counts use requested sizes, not sizes rounded up for alignment: 100 + 20 = 120 bytes for
    // tag A, and 7 more make 127 for the owner.
    void *a = ExAllocatePoolWithTag(NonPagedPool, 100, kTagA);
    void *b = ExAllocatePoolWithTag(NonPagedPool, 20, kTagA);
    void *c = ExAllocatePoolWithTag(NonPagedPool, 7, kTagB);
    EXPECT_EQ(Pool::tagText(kTagA), "TQgz");
    auto tagA = machine().pool().usageByTag(kTagA);
    EXPECT_EQ(tagA.liveBlocks, 2u);
    EXPECT_EQ(tagA.liveBytes, 120u);
    auto mine = machine().pool().usageByOwner(self());
    EXPECT_EQ(mine.liveBlocks, 3u);
    EXPECT_EQ(mine.liveBytes, 127u);
    ASSERT_FALSE(self().empty());
    // Offset 99 is the last byte of the 100-byte block, so an interior pointer must lead back to
    // the block's start.
    EXPECT_EQ(machine().pool().blockContaining(static_cast<char *>(a) + 99)->address, a);
    ExFreePool(a);
    ExFreePoolWithTag(b, kTagA);
    ExFreePool(c);
    EXPECT_EQ(machine().pool().usageByTag(kTagA).liveBytes, 0u);
    // The peak keeps its highest value after the live count has dropped to zero.
    EXPECT_EQ(machine().pool().usageByTag(kTagA).peakBytes, 120u);
    EXPECT_EQ(machine().pool().usageByOwner(self()).frees, 3u);
}

TEST_F(PoolTest, ImageOwnerIsTheProgramOrLoadedImageButNeverThePlatform)
{
    EXPECT_EQ(self(), program_invocation_short_name);
    // Platform code has no image owner of its own and yields an empty string, as a null address
    // does.
    EXPECT_EQ(Pool::imageOwner(reinterpret_cast<const void *>(&ExAllocatePoolWithTag)), "");
    EXPECT_EQ(Pool::imageOwner(nullptr), "");
}

TEST_F(PoolTest, OwnerScopeNamesWhatPlatformCodeAllocates)
{
    Pool &pool = machine().pool();
    void *p;
    {
        // The name applies only until the closing brace. The next allocation, made after it with
        // the same call, falls back to "kernel".
        Pool::OwnerScope scope(pool, "tq58mdm");
        p = pool.allocate(NonPagedPool, 8, kTagA);
    }
    void *q = pool.allocate(NonPagedPool, 8, kTagA);
    EXPECT_EQ(pool.blockContaining(p)->owner, "tq58mdm");
    EXPECT_EQ(pool.blockContaining(q)->owner, "kernel");
    pool.free(p);
    pool.free(q);
}

TEST_F(PoolTest, LeakedAllocationIsReportedByOwnerAndTag)
{
    Pool &pool = machine().pool();
    void *kept = pool.allocate(NonPagedPool, 48, kTagB, "tq58bus");
    // A second owner's live block, which must not stop the check for "tq58bus" from passing once
    // that owner has freed its own.
    void *other = pool.allocate(NonPagedPool, 16, kTagA, "tq58hsp");
    EXPECT_TRUE(failsVerifier([&] { machine().checkNoPoolLeaks("tq58bus"); },
                              "pool leaked by tq58bus:\n  tq58bus 'TQgp': 1 block, 48 bytes"));
    machine().checkNoPoolLeaks("tq58mdm");   // owns nothing: passes
    pool.free(kept);
    machine().checkNoPoolLeaks("tq58bus");
    pool.free(other);
}

TEST_F(PoolTest, DoubleFreeFailsTheRun)
{
    void *p = ExAllocatePoolWithTag(NonPagedPool, 32, kTagA);
    ExFreePoolWithTag(p, kTagA);
    // The pool still knows the tag of a block that was already freed, which lets the report name
    // it.
    EXPECT_TRUE(failsVerifier([&] { ExFreePool(p); }, "pool freed twice: block 'TQgz'"));
}

TEST_F(PoolTest, BadFreesFailTheRun)
{
    char *p = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPool, 32, kTagA));
    int local = 0;
    // A rejected free leaves the block allocated. That is why one block serves all the bad frees
    // here and the correct free at the end still works.
    EXPECT_TRUE(failsVerifier([&] { ExFreePoolWithTag(p, kTagB); }, "tag 'TQgp' of a block tagged 'TQgz'"));
    EXPECT_TRUE(failsVerifier([&] { ExFreePool(p + 8); }, "inside a block"));
    EXPECT_TRUE(failsVerifier([&] { ExFreePool(&local); }, "no pool block"));
    EXPECT_TRUE(failsVerifier([&] { ExFreePool(nullptr); }, "NULL"));
    ExFreePool(p);
}

// Entry i of expectFail is the outcome of the allocation with tags[i], so both lists need the same
// length for the comparison to hold.
struct FaultCase {
    const char *name;
    PoolFaultRule rule;
    std::vector<ULONG> tags;       // allocations made in order
    std::vector<bool> expectFail;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class PoolFaults : public MachineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PoolFaults, RuleFailsTheMatchingAllocations)
{
    // Added before the first allocation, so the rule's count starts with the first tag in the
    // list.
    machine().pool().addFaultRule(GetParam().rule);
    std::vector<bool> failed;
    for (ULONG tag : GetParam().tags) {
        void *p = ExAllocatePoolWithTag(NonPagedPool, 16, tag);
        failed.push_back(p == nullptr);
        if (p != nullptr)
            ExFreePool(p);
    }
    EXPECT_EQ(failed, GetParam().expectFail);
}

// Tag 0 matches every tag. With everyNth(1, 0, 2, 1) the first two allocations are skipped, the
// third fails, and the fourth succeeds because the single allowed failure is used up.
PoolFaultRule everyNth(uint64_t n, ULONG tag = 0, uint64_t skip = 0, uint64_t max = UINT64_MAX)
{
    PoolFaultRule rule;
    rule.everyNth = n;
    rule.tag = tag;
    rule.skip = skip;
    rule.maxFailures = max;
    return rule;
}

INSTANTIATE_TEST_SUITE_P(
    Pool, PoolFaults,
    ::testing::Values(
        FaultCase{"EveryThird", everyNth(3), {kTagA, kTagA, kTagA, kTagB, kTagB, kTagB},
                  {false, false, true, false, false, true}},
        FaultCase{"OnlyTheTag", everyNth(1, kTagB), {kTagA, kTagB, kTagA, kTagB}, {false, true, false, true}},
        FaultCase{"AfterSkippingTwoAtMostOnce", everyNth(1, 0, 2, 1), {kTagA, kTagA, kTagA, kTagA},
                  {false, false, true, false}}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

std::vector<bool> seededFailures(uint64_t seed)
{
    // Each call builds its own machine, so the random sequence starts afresh from the seed and
    // depends on nothing an earlier call did.
    sim::Machine machine(testMachineOptions(seed));
    PoolFaultRule rule;
    // With the counting rule off, permille alone decides: 500 in 1000 fails about half of the 64
    // allocations.
    rule.everyNth = 0;
    rule.permille = 500;
    machine.pool().addFaultRule(rule);
    std::vector<bool> failed;
    for (int i = 0; i < 64; ++i) {
        void *p = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
        failed.push_back(p == nullptr);
        if (p != nullptr)
            ExFreePool(p);
    }
    // The pool's own statistics must agree with the null results seen by the caller, and they have
    // to be read before the machine goes out of scope.
    EXPECT_EQ(machine.pool().usageByTag(kTagA).injectedFailures,
              uint64_t(std::count(failed.begin(), failed.end(), true)));
    return failed;
}

TEST(PoolSeededFaults, SameSeedFailsTheSameAllocations)
{
    std::vector<bool> first = seededFailures(9);
    EXPECT_EQ(first, seededFailures(9));
    EXPECT_NE(first, seededFailures(10));
    size_t failures = std::count(first.begin(), first.end(), true);
    // For 64 even chances the mean is 32 and the standard deviation is 4, so limits of 10 and 54
    // leave more than five deviations on either side.
    EXPECT_GT(failures, 10u);
    EXPECT_LT(failures, 54u);
}

TEST_F(PoolTest, MustSucceedPoolNeverFails)
{
    machine().pool().addFaultRule(everyNth(1));
    void *p = ExAllocatePoolWithTag(NonPagedPoolMustSucceed, 16, kTagA);
    EXPECT_NE(p, nullptr);
    // An ordinary allocation still fails, which proves that the rule was active when the
    // must-succeed one got through.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, kTagA), nullptr);
    machine().pool().clearFaultRules();
    ExFreePool(p);
}

// One block with room for each kind of object. Every test initialises only the member it queues or
// waits on, so the report can concern only that one.
struct WithKernelObjects {
    KTIMER timer;
    KDPC dpc;
    WORK_QUEUE_ITEM item;
    KEVENT event;
};

VOID noDpc(PKDPC, PVOID, PVOID, PVOID) {}
VOID noWork(PVOID) {}

TEST_F(PoolTest, FreeingMemoryWithAQueuedTimerFails)
{
    auto *block = static_cast<WithKernelObjects *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WithKernelObjects), kTagA));
    KeInitializeTimer(&block->timer);
    LARGE_INTEGER due = relativeTime(1s);
    KeSetTimer(&block->timer, due, nullptr);
    EXPECT_TRUE(failsVerifier([&] { ExFreePool(block); }, "timer#1, still queued"));
    EXPECT_TRUE(machine().pool().isLive(block)) << "the failed free keeps the block";
    // Cancelling takes the timer off the queue, after which the same free is accepted.
    KeCancelTimer(&block->timer);
    ExFreePool(block);
}

TEST_F(PoolTest, FreeingMemoryWithAQueuedDpcFails)
{
    auto *block = static_cast<WithKernelObjects *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WithKernelObjects), kTagA));
    KeInitializeDpc(&block->dpc, noDpc, nullptr);
    KIRQL old;
    // At DISPATCH_LEVEL the inserted DPC cannot start, so it is still queued when the block is
    // freed.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&block->dpc, nullptr, nullptr);
    EXPECT_TRUE(failsVerifier([&] { ExFreePool(block); }, "dpc#1, still queued"));
    // Lowering the IRQL runs the DPC and so empties the queue; the block may be freed only after
    // that.
    KeLowerIrql(old);
    ExFreePool(block);
}

TEST_F(PoolTest, FreeingMemoryWithAQueuedWorkItemFails)
{
    auto *block = static_cast<WithKernelObjects *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WithKernelObjects), kTagA));
    ExInitializeWorkItem(&block->item, noWork, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);   // the item stays queued until the IRQL falls
    ExQueueWorkItem(&block->item, DelayedWorkQueue);
    EXPECT_TRUE(failsVerifier([&] { ExFreePool(block); }, "queued work item"));
    KeLowerIrql(old);
    // Lowering the IRQL is not enough here: a work item runs on a worker thread, which must get
    // its turn before the block can go.
    machine().runUntilIdle();
    ExFreePool(block);
}

TEST_F(PoolTest, FreeingAnEventAThreadWaitsOnFails)
{
    auto *block = static_cast<WithKernelObjects *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WithKernelObjects), kTagA));
    KeInitializeEvent(&block->event, NotificationEvent, FALSE);
    machine().spawnThread("waiter", [&] { KeWaitForSingleObject(&block->event, Executive, KernelMode, FALSE, nullptr); });
    // Spawning does not yet put the thread into its wait; it has to run until it blocks on the
    // event.
    machine().runUntilIdle();
    EXPECT_TRUE(failsVerifier([&] { ExFreePool(block); }, "that thread waiter waits on"));
    KeSetEvent(&block->event, 0, FALSE);
    // The waiter must run and leave its wait before the memory under the event is freed.
    machine().runUntilIdle();
    ExFreePool(block);
}

} // namespace
} // namespace tq58::test
