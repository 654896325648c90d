// The machine's component registry and the scheduler services that other
// subsystems build on.
#include "machine_fixture.h"

#include <vector>

namespace tq58::test {
namespace {

using sim::Machine;

// A plain pointer, because the component constructors receive only a Machine and have no other way
// to the test's local log. It is dereferenced without a check, so a test must set it before
// building a component and keep the log alive until the machine is gone.
std::vector<std::string> *lifeLog = nullptr;

struct Registry {
    explicit Registry(Machine &) { lifeLog->push_back("+registry"); }
    ~Registry() { lifeLog->push_back("-registry"); }
};

struct IoManager {
    // Asking for Registry in the initialiser builds it before this body runs, so "+registry" is
    // logged ahead of "+io" although the test first asks for IoManager.
    explicit IoManager(Machine &machine) : registry(machine.component<Registry>()) { lifeLog->push_back("+io"); }
    ~IoManager() { lifeLog->push_back("-io"); }
    // Stays valid for the whole life of IoManager, because the reverse teardown order destroys
    // Registry last.
    Registry &registry;
};

TEST(MachineComponents, BuiltOnFirstUseAndDestroyedInReverseOrder)
{
    std::vector<std::string> log;
    lifeLog = &log;
    {
        // The inner scope ends the machine before the log is compared, so the two destructor
        // entries are already in it.
        Machine machine(testMachineOptions());
        EXPECT_FALSE(machine.hasComponent<IoManager>());
        IoManager &io = machine.component<IoManager>();
        EXPECT_EQ(&machine.component<IoManager>(), &io);
        EXPECT_EQ(&machine.component<Registry>(), &io.registry);
        EXPECT_TRUE(machine.hasComponent<Registry>());
        EXPECT_EQ(&Machine::current(), &machine);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"+registry", "+io", "-io", "-registry"}));
    EXPECT_EQ(Machine::currentOrNull(), nullptr);
    lifeLog = nullptr;
}

// A subsystem whose pool still holds a queued timer and a queued work item
// when the machine goes.
struct Holder {
    explicit Holder(Machine &machine) : pool(machine.pool())
    {
        block = static_cast<Objects *>(pool.allocate(NonPagedPool, sizeof(Objects), 0x74736554));
        KeInitializeTimer(&block->timer);
        // Nothing in the test advances time, so a timer one hour away is still queued at teardown.
        LARGE_INTEGER due = relativeTime(1h);
        KeSetTimer(&block->timer, due, nullptr);
        ExInitializeWorkItem(&block->item, [](PVOID) {}, nullptr);
        ExQueueWorkItem(&block->item, DelayedWorkQueue);
    }
    // Frees the block with both objects still queued. During a run the verifier reports such a
    // free; at teardown it must pass.
    ~Holder() { pool.free(block); }
    struct Objects {
        KTIMER timer;
        WORK_QUEUE_ITEM item;
    };
    sim::Pool &pool;
    Objects *block;
};

TEST(MachineComponents, TeardownDropsWhatIsStillQueued)
{
    Machine machine(testMachineOptions());
    machine.component<Holder>();
    // No verifier failure: the machine ends with the timer and item queued.
}

class PlatformServicesTest : public MachineTest {};

TEST_F(PlatformServicesTest, CallAfterRunsAtDispatchLevelWhenDueAndCanBeCancelled)
{
    std::vector<std::pair<int64_t, KIRQL>> calls;
    auto &scheduler = machine().scheduler();
    scheduler.callAfter(20ms, [&] { calls.emplace_back(machine().now().count(), KeGetCurrentIrql()); }, "late");
    // The -1 marks an entry that could only come from the cancelled call.
    auto cancelled = scheduler.callAfter(10ms, [&] { calls.emplace_back(-1, 0); }, "never");
    EXPECT_TRUE(scheduler.cancelCall(cancelled));
    EXPECT_FALSE(scheduler.cancelCall(cancelled));
    // One second lies well past both due times, so a call that survived its cancellation would
    // show up in the list.
    machine().advanceTime(1s);
    ASSERT_EQ(calls.size(), 1u);
    // The callback sees the clock at its own due time of 20 ms, not at the end of the one-second
    // advance.
    EXPECT_EQ(calls[0].first, Duration(20ms).count());
    EXPECT_EQ(calls[0].second, DISPATCH_LEVEL);
}

TEST_F(PlatformServicesTest, BlockCurrentEndsOnWakeOrTimeout)
{
    auto &scheduler = machine().scheduler();
    // Both flags start as the opposite of what is expected, so they prove that the threads ran on
    // past blockCurrent, which returns true for a wake and false for a timeout.
    bool woken = false;
    bool timedOut = true;
    auto &sleeper = machine().spawnThread("sleeper", [&] { woken = scheduler.blockCurrent("parked"); });
    auto &napper = machine().spawnThread("napper", [&] { timedOut = !scheduler.blockCurrent("napping", 3s); });
    machine().runUntilIdle();
    EXPECT_FALSE(woken);
    machine().advanceTime(5s);
    EXPECT_TRUE(napper.finished());
    EXPECT_TRUE(timedOut);
    EXPECT_FALSE(scheduler.wake(napper)) << "a finished thread is not blocked";
    machine().advanceTime(1s);
    EXPECT_FALSE(sleeper.finished());
    EXPECT_TRUE(scheduler.wake(sleeper));
    machine().runUntilIdle();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(sleeper.finished());
}

TEST_F(PlatformServicesTest, TraceRecordsWhatRanWithoutAddresses)
{
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    LARGE_INTEGER due = relativeTime(5ms);
    KeSetTimer(&timer, due, &dpc);
    machine().trace().record("marker");
    // The timer is due after 5 ms, which is 50000 units of 100 ns, but expires on the tick at
    // 156250, or 15.625 ms. That is the time the trace lines carry.
    machine().advanceTime(kTick);
    std::string text = machine().trace().text();
    EXPECT_NE(text.find("0 test: marker\n"), std::string::npos) << text;
    EXPECT_NE(text.find("156250 test: expire timer#1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("156250 test: dpc dpc#1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("0x"), std::string::npos) << text;
}

} // namespace
} // namespace tq58::test
