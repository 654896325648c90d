// The request history: a ring of 128 entries whose oldest entry is
// overwritten, each summary time-stamped in milliseconds since midnight and
// carrying the snapshots its kind asks for and no stale ones.
#include "stub_bus_fixture.h"

#include <chrono>
#include <cstring>

namespace tq58::test {
namespace {

// System time counts in units of 100 nanoseconds.
constexpr int64_t kHundredNsPerMs = 10000;
constexpr int64_t kMsPerDay = 86400000;
// One second before midnight UTC, so that the day boundary falls in a test.
constexpr int64_t kBootSystemTime = 133485408000000000LL - 1000 * kHundredNsPerMs;

// The usual test options with only the boot time changed, so the clock starts 1000 ms before
// midnight.
sim::MachineOptions JustBeforeMidnight()
{
    sim::MachineOptions options = testMachineOptions();
    options.bootSystemTime = kBootSystemTime;
    return options;
}

// Compares raw bytes, padding included, so it holds for a structure only if the whole of it was
// cleared and not just its named fields.
bool IsZeroFilled(const void *memory, size_t bytes)
{
    const auto *p = static_cast<const uint8_t *>(memory);
    for (size_t i = 0; i < bytes; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

class RequestHistoryTest : public StubBusTest {
public:
    RequestHistoryTest() : StubBusTest(JustBeforeMidnight()) {}
    void SetUp() override { ASSERT_EQ(STATUS_SUCCESS, AllocRequestHistory(&history)); }
    void TearDown() override
    {
        // The IRP is never sent to a driver, so no completion frees it and the fixture has to.
        if (irp != nullptr)
            IoFreeIrp(irp);
        FreeRequestHistory(&history);
        EXPECT_EQ(0u, machine.pool().usageByTag(FRAMEWORK_HISTORY_POOL_TAG).liveBlocks);
    }
    HistoryStorage &storage() { return *static_cast<HistoryStorage *>(history.Storage); }
    // A power IRP whose current stack location is a SET_POWER for D3.
    PIRP powerIrp()
    {
        // The fixture keeps one IRP pointer and TearDown frees just that one, so a test should
        // call this once.
        irp = IoAllocateIrp(2, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = IRP_MN_SET_POWER;
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State.DeviceState = PowerDeviceD3;
        // Makes the filled location the current one, as IoCallDriver would, but without calling a
        // driver. The logging code reads the current location.
        IoSetNextIrpStackLocation(irp);
        irp->IoStatus.Information = 0x5A5A;
        return irp;
    }
    ULONG expectedTime() const
    {
        // Elapsed machine time is turned from nanoseconds into 100 ns units and added to the boot
        // time. With nothing elapsed the result is 86399000; after 1500 ms it is 500.
        int64_t now =
            kBootSystemTime + std::chrono::duration_cast<std::chrono::nanoseconds>(machine.now()).count() / 100;
        return ULONG((now / kHundredNsPerMs) % kMsPerDay);
    }

    RequestHistory history{};
    PIRP irp = nullptr;
};

TEST_F(RequestHistoryTest, StartsEmptyInItsOwnTaggedBlock)
{
    EXPECT_EQ(1u, machine.pool().usageByTag(FRAMEWORK_HISTORY_POOL_TAG).liveBlocks);
    EXPECT_EQ(0u, history.NextIndex);
    EXPECT_TRUE(IsZeroFilled(history.Storage, sizeof(HistoryStorage)));
}

TEST_F(RequestHistoryTest, TheEntryAfterTheLastOverwritesTheFirst)
{
    // Sites count from 1, so an entry that was never written, with its zero site, cannot pass for
    // a logged one. The 128 events fill slots 0 to 127 and bring NextIndex back to 0, the same
    // value as in an empty history.
    for (ULONG site = 1; site <= REQUEST_HISTORY_ENTRIES; ++site)
        LogStateEvent(&history, 7, nullptr, site, site);
    EXPECT_EQ(0u, history.NextIndex);
    EXPECT_EQ(1u, storage().Summaries[0].Site);
    EXPECT_EQ(128u, storage().Summaries[127].Site);

    LogStateEvent(&history, 7, nullptr, 129, 129);
    EXPECT_EQ(1u, history.NextIndex);
    EXPECT_EQ(129u, storage().Summaries[0].Site);
    EXPECT_EQ(129u, storage().Summaries[0].Value);
    // Only the oldest entry is replaced; slot 1 still holds the second event.
    EXPECT_EQ(2u, storage().Summaries[1].Site);
}

TEST_F(RequestHistoryTest, AnIrpEventRecordsTheIrpAndItsCurrentStackLocation)
{
    PIRP power = powerIrp();
    LogIrpEvent(&history, power, 0x21, STATUS_PENDING, 40);
    const HistorySummary &entry = storage().Summaries[0];
    EXPECT_EQ(ULONG(HISTORY_KIND_IRP_EVENT), entry.Kind);
    EXPECT_EQ(40u, entry.Site);
    // NTSTATUS is signed. Going through ULONG first means zero extension to 64 bits, where a
    // failure status would otherwise be sign-extended.
    EXPECT_EQ(ULONG64(ULONG(STATUS_PENDING)), entry.Value);
    EXPECT_EQ(0x21u, entry.IrpEvent.EventCode);
    EXPECT_EQ(IRP_MN_SET_POWER, entry.IrpEvent.MinorFunction);
    EXPECT_EQ(ULONG(DevicePowerState), entry.IrpEvent.PowerType);
    EXPECT_EQ(ULONG(PowerDeviceD3), entry.IrpEvent.PowerState);
    EXPECT_EQ(power, entry.IrpEvent.Irp);
    // The snapshot is compared byte by byte, so the IRP must not change between the logging call
    // and this line. An IRP's stack locations lie behind the structure, which is why the current
    // one has a snapshot of its own.
    EXPECT_EQ(0, std::memcmp(&storage().Irps[0], power, sizeof(IRP)));
    EXPECT_EQ(0, std::memcmp(&storage().Stacks[0], IoGetCurrentIrpStackLocation(power), sizeof(IO_STACK_LOCATION)));
}

TEST_F(RequestHistoryTest, APowerRequestRecordsItsFieldsAndNoSnapshots)
{
    // Made-up addresses: the device pointers are recorded as plain values and must not be
    // dereferenced.
    PDEVICE_OBJECT own = reinterpret_cast<PDEVICE_OBJECT>(0x1000);
    PDEVICE_OBJECT target = reinterpret_cast<PDEVICE_OBJECT>(0x2000);
    LogPowerRequest(&history, own, target, 9, IRP_MN_SET_POWER, PowerDeviceD2, 3, 11);
    const HistorySummary &entry = storage().Summaries[0];
    EXPECT_EQ(ULONG(HISTORY_KIND_POWER_REQUEST), entry.Kind);
    EXPECT_EQ(11u, entry.Site);
    EXPECT_EQ(3u, entry.Value);
    EXPECT_EQ(own, entry.Power.RequestingDevice);
    EXPECT_EQ(target, entry.Power.TargetDevice);
    EXPECT_EQ(9u, entry.Power.Code);
    EXPECT_EQ(IRP_MN_SET_POWER, entry.Power.MinorFunction);
    EXPECT_EQ(ULONG(PowerDeviceD2), entry.Power.PowerState);
    // The slot is fresh, so zeros here show that nothing was copied; clearing old snapshots is the
    // concern of OverwriteTest.
    EXPECT_TRUE(IsZeroFilled(&storage().Irps[0], sizeof(IRP)));
    EXPECT_TRUE(IsZeroFilled(&storage().Stacks[0], sizeof(IO_STACK_LOCATION)));
}

// Each kind that takes fewer snapshots than the entry it overwrites leaves
// none of the old ones behind.
struct OverwriteCase {
    const char *name;
    bool withIrp;
    bool irpSnapshotZero;
};

class OverwriteTest : public RequestHistoryTest, public ::testing::WithParamInterface<OverwriteCase> {};

TEST_P(OverwriteTest, AnOverwrittenEntryKeepsNoStaleSnapshot)
{
    PIRP power = powerIrp();
    // Fills all 128 slots with both snapshots, so that the next event lands on slot 0 and has
    // something to clear.
    for (ULONG i = 0; i < REQUEST_HISTORY_ENTRIES; ++i)
        LogIrpEvent(&history, power, 1, 0, i);
    // Without old data in the slot the zero checks below would prove nothing.
    ASSERT_FALSE(IsZeroFilled(&storage().Stacks[0], sizeof(IO_STACK_LOCATION)));

    LogStateEvent(&history, 5, GetParam().withIrp ? power : nullptr, 0, 500);
    const HistorySummary &entry = storage().Summaries[0];
    EXPECT_EQ(ULONG(HISTORY_KIND_STATE_EVENT), entry.Kind);
    EXPECT_EQ(5u, entry.State.EventCode);
    EXPECT_EQ(GetParam().withIrp ? power : nullptr, entry.State.Irp);
    EXPECT_EQ(GetParam().irpSnapshotZero, IsZeroFilled(&storage().Irps[0], sizeof(IRP)));
    // A state event copies at most the IRP, so the old stack location must be gone in both cases.
    EXPECT_TRUE(IsZeroFilled(&storage().Stacks[0], sizeof(IO_STACK_LOCATION)));
}

INSTANTIATE_TEST_SUITE_P(StateEvents, OverwriteTest,
                         ::testing::Values(OverwriteCase{"without_irp", false, true},
                                           OverwriteCase{"with_irp", true, false}),
                         [](const ::testing::TestParamInfo<OverwriteCase> &info) {
                             // The test framework accepts only letters, digits and underscores in
                             // these names, and they must be unique within the suite.
                             return std::string(info.param.name);
                         });

TEST_F(RequestHistoryTest, TimeIsMillisecondsSinceMidnightAndWrapsAtTheDayBoundary)
{
    LogStateEvent(&history, 0, nullptr, 0, 1);
    // Read right after logging. The exact comparison below needs the simulated clock to stay
    // within the same millisecond between the two calls.
    ULONG before = expectedTime();
    // From one second before midnight, 1500 ms lead to about 500 ms into the next day, so the
    // second time is smaller than the first.
    machine.advanceTime(std::chrono::milliseconds(1500));
    LogStateEvent(&history, 0, nullptr, 0, 2);
    ULONG after = expectedTime();

    EXPECT_EQ(before, storage().Summaries[0].Time);
    EXPECT_GE(before, ULONG(kMsPerDay - 1000));
    EXPECT_EQ(after, storage().Summaries[1].Time);
    EXPECT_LT(after, 1000u);
}

// Built on the plain fixture because RequestHistoryTest would already have allocated its history
// in SetUp, before the fault rule exists.
TEST_F(StubBusTest, AHistoryThatCannotBeAllocatedLeavesNoStorage)
{
    sim::PoolFaultRule rule;
    rule.tag = FRAMEWORK_HISTORY_POOL_TAG;
    rule.maxFailures = 1;
    machine.pool().addFaultRule(rule);
    RequestHistory history{};
    // A non-null start shows that the failed allocation clears the pointer, which the logging
    // routines rely on.
    history.Storage = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, AllocRequestHistory(&history));
    EXPECT_EQ(nullptr, history.Storage);
    // The logging routines pass over a device without storage.
    LogStateEvent(&history, 0, nullptr, 0, 0);
    EXPECT_EQ(0u, history.NextIndex);
}

} // namespace
} // namespace tq58::test
