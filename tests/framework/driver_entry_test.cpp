// Driver entry: which gate each major gets for a personality and system,
// and the swap of the driver object's table for the thunks while the driver
// has devices.
#include "kernel/io_verifier.h"
#include "stub_bus_fixture.h"

namespace tq58::test {
namespace {

// Loads a recording personality into a simulated driver object and checks what the framework
// writes there: a gate for each major, the unload and AddDevice routines, and later the thunks.
// The gate suite changes a handler slot or the system version code before loadDriver, because the
// table is chosen from both while the driver entry runs. The device tests copy the table right
// after loading, then add, start and remove devices and compare against that copy. Most of them
// end by counting the framework's pool blocks, so a context that outlives its device shows up as a
// failure.
struct GateCase {
    const char *name;
    LONG osVersion;
    std::function<void(DriverPersonality &)> change;
    UCHAR major;
    PDRIVER_DISPATCH expected;
};

// GoogleTest prints the parameter when a case fails. Without this operator it would dump the raw
// bytes of the struct, since std::function has no readable form.
std::ostream &operator<<(std::ostream &out, const GateCase &c)
{
    return out << c.name;
}

class GateChoiceTest : public StubBusTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateChoiceTest, InstallsTheGateForTheMajorAndSystem)
{
    const GateCase &c = GetParam();
    // Has to be set before loadDriver. The same personality gets GatePower for IRP_MJ_POWER with
    // code 5 and GatePowerLegacy with code 1.
    support.settings.osVersionCode = c.osVersion;
    DriverPersonality p = RecordingPersonality();
    // An empty std::function tests false and throws when called, so a case may leave the change
    // out. The cases below pass a callable throughout, kNoChange where nothing is to be altered.
    if (c.change)
        c.change(p);
    // The slot compared next means nothing if the entry failed, so the test ends here in that
    // case.
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(p));
    EXPECT_EQ(c.expected, driver->MajorFunction[c.major]);
}

const auto kNoChange = [](DriverPersonality &) {};

// An empty slot gives DefaultDispatch and never falls back to its sibling: with code 1 and
// PowerLegacy null, the filled Power slot is not used. When the legacy slot holds the same routine
// as the full one, the full gate is installed, so PowerLegacy = Power with code 1 gives GatePower.
// System control has its gate from code 2 to code 12, and the pairs 1/2 and 12/13 pin both ends of
// that range.
INSTANTIATE_TEST_SUITE_P(
    Majors, GateChoiceTest,
    ::testing::Values(
        GateCase{"create", 5, kNoChange, IRP_MJ_CREATE, GateCreate},
        GateCase{"close", 5, kNoChange, IRP_MJ_CLOSE, GateClose},
        GateCase{"cleanup", 5, kNoChange, IRP_MJ_CLEANUP, GateCleanup},
        GateCase{"device_control", 5, kNoChange, IRP_MJ_DEVICE_CONTROL, GateDeviceControl},
        GateCase{"internal_control", 5, kNoChange, IRP_MJ_INTERNAL_DEVICE_CONTROL, GateInternalDeviceControl},
        GateCase{"read", 5, kNoChange, IRP_MJ_READ, GateRead}, GateCase{"write", 5, kNoChange, IRP_MJ_WRITE, GateWrite},
        GateCase{"query_information", 5, kNoChange, IRP_MJ_QUERY_INFORMATION, GateQueryInformation},
        GateCase{"set_information", 5, kNoChange, IRP_MJ_SET_INFORMATION, GateSetInformation},
        GateCase{"flush", 5, kNoChange, IRP_MJ_FLUSH_BUFFERS, GateFlushBuffers},
        GateCase{"no_read_handler", 5, [](DriverPersonality &p) { p.Read = nullptr; }, IRP_MJ_READ, DefaultDispatch},
        GateCase{"no_flush_handler", 5, [](DriverPersonality &p) { p.FlushBuffers = nullptr; }, IRP_MJ_FLUSH_BUFFERS,
                 DefaultDispatch},
        GateCase{"major_without_slot", 5, kNoChange, IRP_MJ_SHUTDOWN, DefaultDispatch},
        GateCase{"power_full", 5, kNoChange, IRP_MJ_POWER, GatePower},
        GateCase{"power_legacy_system", 1, kNoChange, IRP_MJ_POWER, GatePowerLegacy},
        GateCase{"power_legacy_same_routine", 1, [](DriverPersonality &p) { p.PowerLegacy = p.Power; }, IRP_MJ_POWER,
                 GatePower},
        GateCase{"power_legacy_slot_empty", 1, [](DriverPersonality &p) { p.PowerLegacy = nullptr; }, IRP_MJ_POWER,
                 DefaultDispatch},
        GateCase{"power_full_slot_empty", 5, [](DriverPersonality &p) { p.Power = nullptr; }, IRP_MJ_POWER,
                 DefaultDispatch},
        GateCase{"pnp_full", 5, kNoChange, IRP_MJ_PNP, GatePnp},
        GateCase{"pnp_legacy_same_routine", 1, kNoChange, IRP_MJ_PNP, GatePnp},
        GateCase{"pnp_legacy_own_routine", 1, [](DriverPersonality &p) { p.PnpLegacy = FrameworkSystemControl; },
                 IRP_MJ_PNP, GatePnpLegacy},
        GateCase{"system_control_code_1", 1, kNoChange, IRP_MJ_SYSTEM_CONTROL, DefaultDispatch},
        GateCase{"system_control_code_2", 2, kNoChange, IRP_MJ_SYSTEM_CONTROL, GateSystemControl},
        GateCase{"system_control_code_12", 12, kNoChange, IRP_MJ_SYSTEM_CONTROL, GateSystemControl},
        GateCase{"system_control_code_13", 13, kNoChange, IRP_MJ_SYSTEM_CONTROL, DefaultDispatch},
        GateCase{"system_control_no_handler", 5, [](DriverPersonality &p) { p.SystemControl = nullptr; },
                 IRP_MJ_SYSTEM_CONTROL, DefaultDispatch}),
    [](const ::testing::TestParamInfo<GateCase> &info) { return std::string(info.param.name); });

// The status of the driver's own DriverEntry hook comes back unchanged, even when it is a failure.
// DriverUnload and AddDevice are filled in all the same, so they do not depend on the hook
// succeeding.
TEST_F(StubBusTest, DriverEntryInstallsUnloadAddDeviceAndReturnsTheHookStatus)
{
    recorder.driverEntryStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, loadDriver(RecordingPersonality()));
    EXPECT_EQ(1u, recorder.count("DriverEntry"));
    EXPECT_EQ(FrameworkUnload, driver->DriverUnload);
    EXPECT_EQ(TestAddDevice, driver->DriverExtension->AddDevice);
}

// The version decides which gates fit, so a failed query ends the entry before the table is
// written and before the driver's hook runs.
TEST_F(StubBusTest, DriverEntryFailsWhenTheSystemVersionCannotBeQueried)
{
    support.settings.systemVersionStatus = STATUS_NOT_SUPPORTED;
    // Taken before the load, so the later comparison proves the slot was left alone whatever it
    // held at first.
    PDRIVER_DISPATCH before = driver->MajorFunction[IRP_MJ_READ];
    EXPECT_EQ(STATUS_NOT_SUPPORTED, loadDriver(RecordingPersonality()));
    EXPECT_EQ(0u, recorder.count("DriverEntry"));
    EXPECT_EQ(before, driver->MajorFunction[IRP_MJ_READ]);
}

// Follows the table through two devices and back. While at least one device exists the driver
// object holds thunks and each device carries the gates. The removal of the last device, not of
// the first, puts the gates back.
TEST_F(StubBusTest, DevicesSwapTheTableForThunksAndTheLastRemovalRestoresIt)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    // IRP_MJ_MAXIMUM_FUNCTION is the highest index, not the number of slots, hence the extra
    // element.
    PDRIVER_DISPATCH installed[IRP_MJ_MAXIMUM_FUNCTION + 1];
    memcpy(installed, driver->MajorFunction, sizeof(installed));

    PDEVICE_OBJECT first = addAndStart(createPdo());
    PDEVICE_OBJECT second = addAndStart(createPdo());
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    // Both sides of the swap are checked for each major: the thunk now in the driver object, and
    // the routine that stood there before, now in the device's own Dispatch table.
    for (ULONG major = 0; major < FRAMEWORK_MAJOR_COUNT; ++major) {
        EXPECT_EQ(DeviceDispatchThunks[major], driver->MajorFunction[major]) << major;
        EXPECT_EQ(installed[major], GetDeviceContext(first)->Dispatch[major]) << major;
    }
    // The two devices share one DriverContext, so adding the second must not create another.
    EXPECT_EQ(1u, recorder.count("DriverContextCreated"));

    // One device is left after this, so the thunks and the shared DriverContext must both stay.
    sendPnp(first, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(DeviceDispatchThunks[IRP_MJ_READ], driver->MajorFunction[IRP_MJ_READ]);
    EXPECT_EQ(0u, recorder.count("DriverContextDestroyed"));

    sendPnp(second, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(1u, recorder.count("DriverContextDestroyed"));
    // Compares the whole table with the copy, so a single slot left holding a thunk fails the
    // test.
    EXPECT_EQ(0, memcmp(installed, driver->MajorFunction, sizeof(installed)));
    // DeviceObject heads the driver's list of devices and is null once the list is empty.
    EXPECT_EQ(nullptr, driver->DeviceObject);
    EXPECT_EQ(0u, frameworkPoolBlocks());

    // A later device swaps them in again, with a new DriverContext.
    PDEVICE_OBJECT third = addAndStart(createPdo());
    ASSERT_NE(nullptr, third);
    EXPECT_EQ(DeviceDispatchThunks[IRP_MJ_READ], driver->MajorFunction[IRP_MJ_READ]);
    // The recorder counts over the whole test: one creation for the first pair of devices and one
    // for this device.
    EXPECT_EQ(2u, recorder.count("DriverContextCreated"));
    sendPnp(third, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

// No remove request is sent here. The unload routine itself has to take down both devices, restore
// the table and free the pool.
TEST_F(StubBusTest, UnloadDestroysEveryDeviceAndFreesEverything)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDRIVER_DISPATCH installed[IRP_MJ_MAXIMUM_FUNCTION + 1];
    memcpy(installed, driver->MajorFunction, sizeof(installed));
    addAndStart(createPdo());
    addAndStart(createPdo());
    // Called through the driver object, so it is the routine installed by the driver entry that
    // runs.
    driver->DriverUnload(driver);
    // Lets work that the unload left to other threads finish before the results are read.
    machine.runUntilIdle();
    EXPECT_EQ(nullptr, driver->DeviceObject);
    EXPECT_EQ(2u, recorder.count("DeviceRemoved"));
    EXPECT_EQ(0, memcmp(installed, driver->MajorFunction, sizeof(installed)));
    EXPECT_EQ(0u, frameworkPoolBlocks());
    io.checkDriverUnload(driver);
}

} // namespace
} // namespace tq58::test

namespace tq58::test {
namespace {

// The optional hooks and handlers, each left out in turn: the device is
// still added, started and removed, with nothing left behind.
struct OptionalSlotCase {
    const char *name;
    // Applied to a fresh personality before loading. Despite its name it can also fill a slot: the
    // name-hook cases install TestCreateLinkHook, TestDeleteNamesHook or both.
    std::function<void(DriverPersonality &)> clear;
};

class OptionalSlotTest : public StubBusTest, public ::testing::WithParamInterface<OptionalSlotCase> {};

TEST_P(OptionalSlotTest, DeviceLivesAndGoesWithoutIt)
{
    DriverPersonality p = RecordingPersonality();
    GetParam().clear(p);
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(p));
    PDEVICE_OBJECT device = addAndStart(createPdo());
    ASSERT_NE(nullptr, device);
    // Only completion is checked, not the status, so the same loop serves the case in which these
    // handlers are missing. Cleanup comes before close, as it does when a real handle goes away.
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE})
        EXPECT_TRUE(send(device, major).completed) << int(major);
    // Surprise removal is followed by a remove request, the order in which the Plug and Play
    // manager sends them.
    sendPnp(device, IRP_MN_SURPRISE_REMOVAL);
    sendPnp(device, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(nullptr, driver->DeviceObject);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

INSTANTIATE_TEST_SUITE_P(
    Slots, OptionalSlotTest,
    ::testing::Values(
        OptionalSlotCase{"pre_remove", [](DriverPersonality &p) { p.PreRemove = nullptr; }},
        OptionalSlotCase{"link_hook", [](DriverPersonality &p) { p.CreateLink = TestCreateLinkHook; }},
        OptionalSlotCase{"delete_names_hook", [](DriverPersonality &p) { p.DeleteNames = TestDeleteNamesHook; }},
        OptionalSlotCase{"both_name_hooks",
                         [](DriverPersonality &p) {
                             p.CreateLink = TestCreateLinkHook;
                             p.DeleteNames = TestDeleteNamesHook;
                         }},
        OptionalSlotCase{"driver_entry_hook", [](DriverPersonality &p) { p.DriverEntry = nullptr; }},
        OptionalSlotCase{"no_interfaces", [](DriverPersonality &p) { p.Information = nullptr; }},
        OptionalSlotCase{"no_io_handlers",
                         [](DriverPersonality &p) {
                             // Clears six slots, among them those of all five majors the test
                             // sends, so each of its requests meets an empty slot.
                             p.Create = p.Close = p.Cleanup = p.DeviceControl = p.Read = p.Write = nullptr;
                         }},
        OptionalSlotCase{"no_power_handlers", [](DriverPersonality &p) { p.Power = p.PowerLegacy = nullptr; }}),
    [](const ::testing::TestParamInfo<OptionalSlotCase> &info) { return std::string(info.param.name); });

// The device is added but not started. Reads are held in that state, but a system power request
// must still reach the lower stack and finish.
TEST_F(StubBusTest, SystemPowerBeforeStartGoesStraightDown)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT pdo = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    PDEVICE_OBJECT device = deviceOn(pdo);
    SentIrp &power = send(device, IRP_MJ_POWER, IRP_MN_QUERY_POWER, [](PIO_STACK_LOCATION stack) {
        stack->Parameters.Power.Type = SystemPowerState;
        stack->Parameters.Power.State.SystemState = PowerSystemSleeping3;
    });
    EXPECT_EQ(STATUS_SUCCESS, power.status);
    EXPECT_EQ(1u, lower.count(IRP_MJ_POWER, IRP_MN_QUERY_POWER));
    // On systems that serialise power requests, a driver has to ask for the next one exactly once
    // per request. Without the call later power IRPs would wait, and a second call would be wrong
    // too.
    EXPECT_EQ(1u, sim::IoVerifier::current().startNextPowerIrpCount(power.irp, device));
    // Both counters must be back at zero, since removal waits for requests that still count as in
    // flight.
    EXPECT_EQ(0, GetDeviceContext(device)->InFlightCount);
    EXPECT_EQ(0, GetDeviceContext(device)->PendingPowerCount);
}

} // namespace
} // namespace tq58::test
