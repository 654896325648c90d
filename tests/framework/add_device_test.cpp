// AddDevice: the DriverContext, the DeviceContext's values from the driver
// key and the capabilities, and what a failure leaves behind (nothing).
#include "stub_bus_fixture.h"

namespace tq58::test {
namespace {

// Two devices are added to one driver. The driver-wide hook has to run for the first of them only,
// while the per-device hook runs for each, so the recorder ends at one and two calls.
TEST_F(StubBusTest, AddDeviceCallsTheHooksOnceEachAndLeavesTheDeviceHeld)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT pdo = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    // Read before the second device is added, so the single query counted here belongs to the
    // first device alone.
    EXPECT_EQ(1u, lower.count(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES));
    ASSERT_EQ(STATUS_SUCCESS, addDevice(createPdo()));
    EXPECT_EQ(1u, recorder.count("DriverContextCreated"));
    EXPECT_EQ(2u, recorder.count("DeviceAdded"));

    PDEVICE_OBJECT device = deviceOn(pdo);
    ASSERT_NE(nullptr, device);
    DeviceContext *context = GetDeviceContext(device);
    // The I/O manager clears DO_DEVICE_INITIALIZING itself only for devices created in
    // DriverEntry. One created in AddDevice must have the flag cleared by the driver, or later
    // opens and attaches to it are refused.
    EXPECT_EQ(0u, device->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_NE(0u, device->Flags & DO_DIRECT_IO);
    EXPECT_NE(0u, device->Flags & DO_POWER_PAGABLE);
    // No hook sets an override here, so the default mask is in force. The override test further
    // down covers the other branch.
    EXPECT_EQ(HOLD_MASK_DEFAULT, context->HoldMask);
    EXPECT_EQ((ULONG)IO_STATE_HOLD, context->IoState);
    EXPECT_EQ(pdo, context->PhysicalDeviceObject);
    // Nothing else sits between the new device and the physical device, so the object it attached
    // to and the physical device are the same pointer.
    EXPECT_EQ(pdo, context->LowerDeviceObject);
    EXPECT_EQ(&personality, context->Personality);
    EXPECT_EQ((ULONG)PowerSystemWorking, context->CurrentSystemState);
    EXPECT_EQ((ULONG)PowerDeviceD0, context->CurrentDeviceState);
    EXPECT_EQ((ULONG)PowerDeviceD0, context->AgreedDeviceState);
    // KeReadStateEvent returns nonzero for a signalled event. A fresh device starts with
    // QuietEvent signalled and DrainEvent not signalled.
    EXPECT_EQ(1, KeReadStateEvent(&context->QuietEvent));
    EXPECT_EQ(0, KeReadStateEvent(&context->DrainEvent));
    EXPECT_NE(nullptr, context->History.Storage);
    // Just one of the two capabilities buffers is set, chosen by the system version. The legacy
    // test below expects the reverse, so code that uses either pointer has to know which system it
    // runs on.
    EXPECT_NE(nullptr, context->Capabilities);
    EXPECT_EQ(nullptr, context->LegacyCapabilities);
    // The D0 state must be known to the simulated power manager as well as to the context fields,
    // so it is read back from there.
    EXPECT_EQ(PowerDeviceD0, io.powerState(device, DevicePowerState).DeviceState);
}

TEST_F(StubBusTest, TheLegacySystemQueriesTheShortCapabilitiesAndIsNotPageable)
{
    // Version code 1 selects the legacy path. It is set ahead of both loading and AddDevice, so
    // the whole run sees the same system.
    support.settings.osVersionCode = 1;
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT pdo = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    DeviceContext *context = contextOn(pdo);
    EXPECT_EQ(0u, deviceOn(pdo)->Flags & DO_POWER_PAGABLE);
    ASSERT_NE(nullptr, context->LegacyCapabilities);
    EXPECT_EQ(nullptr, context->Capabilities);
    // Size must name the short structure, since a driver below uses that field to tell which
    // layout it was handed.
    EXPECT_EQ(sizeof(LegacyDeviceCapabilities), context->LegacyCapabilities->Size);
    EXPECT_EQ(1u, lower.count(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES));
    // Zero is PowerDeviceUnspecified: on the legacy system no idle state is derived, although the
    // capabilities query was sent.
    EXPECT_EQ(0u, context->IdleDeviceState);
}

TEST_F(StubBusTest, HoldMaskOverrideFromTheDeviceAddedHookIsKept)
{
    // The hook runs inside AddDevice, so an override written here can take effect only if HoldMask
    // is settled after the hook has returned. Setting the mask earlier would leave the default in
    // place and fail this test.
    recorder.onDeviceAdded = [](PDEVICE_OBJECT device) { GetDeviceContext(device)->HoldMaskOverride = 0x8; };
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT pdo = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    EXPECT_EQ(0x8u, contextOn(pdo)->HoldMask);
}

TEST_F(StubBusTest, MissingPowerRoutinesLeaveTheirFieldsNull)
{
    // These two routines are optional: a failed lookup leaves a null pointer and AddDevice goes
    // on. Compare the driver key opener in the failure cases below, whose absence fails AddDevice.
    // Code that calls through these two fields has to allow for null.
    support.setRoutineMissing(sim::SupportRoutine::FindPoSetPowerState);
    support.setRoutineMissing(sim::SupportRoutine::FindPoCallDriver);
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT pdo = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    DriverContext *driverContext = contextOn(pdo)->Driver;
    EXPECT_EQ(nullptr, driverContext->PoSetPowerState);
    EXPECT_EQ(nullptr, driverContext->PoCallDriver);
    // The lookups are independent, so two missing routines must not keep the other two from being
    // found.
    EXPECT_NE(nullptr, driverContext->PoStartNextPowerIrp);
    EXPECT_NE(nullptr, driverContext->PoRequestPowerIrp);
}

// One way to make AddDevice fail. The arrange function runs after the driver is loaded and the
// physical device created, but before AddDevice, and expected is the exact status AddDevice must
// return. The name becomes the suffix of the test's name, so it may hold only letters, digits and
// underscores and must be unique in the suite.
struct HookFailureCase {
    const char *name;
    std::function<void(StubBusTest &, RecordingDriver &)> arrange;
    NTSTATUS expected;
};

class AddDeviceFailureTest : public StubBusTest, public ::testing::WithParamInterface<HookFailureCase> {};

TEST_P(AddDeviceFailureTest, FailsAndLeavesNothingBehind)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    // The dispatch table is copied once the driver is loaded, so the comparison at the end shows
    // whether the failed AddDevice left a changed entry behind.
    PDRIVER_DISPATCH installed[IRP_MJ_MAXIMUM_FUNCTION + 1];
    memcpy(installed, driver->MajorFunction, sizeof(installed));
    PDEVICE_OBJECT pdo = createPdo();
    // This has to come after createPdo, because the wrong-type case writes into the key of the
    // last physical device in the list.
    GetParam().arrange(*this, recorder);
    EXPECT_EQ(GetParam().expected, addDevice(pdo));
    // Lets queued work finish first, so that cleanup which is still pending is not mistaken for a
    // leftover.
    machine.runUntilIdle();
    // Three separate traces are checked: a device still attached above the physical device, a
    // device still on the driver's own list, whose head is DeviceObject, and pool that was not
    // freed.
    EXPECT_EQ(nullptr, pdo->AttachedDevice);
    EXPECT_EQ(nullptr, driver->DeviceObject);
    EXPECT_EQ(0, memcmp(installed, driver->MajorFunction, sizeof(installed)));
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

// The cases fail AddDevice at different points. STATUS_MORE_ENTRIES is the odd one: it passes
// NT_SUCCESS, so testing the hook's result with that macro alone would let the refusal through.
// AddDevice has to turn it into STATUS_UNSUCCESSFUL, because handing it back unchanged would look
// like success to a caller that uses the macro.
INSTANTIATE_TEST_SUITE_P(
    Hooks, AddDeviceFailureTest,
    ::testing::Values(
        HookFailureCase{
            "device_added_hook",
            [](StubBusTest &, RecordingDriver &d) { d.deviceAddedStatus = STATUS_DEVICE_CONFIGURATION_ERROR; },
            STATUS_DEVICE_CONFIGURATION_ERROR},
        HookFailureCase{"driver_context_hook",
                        [](StubBusTest &, RecordingDriver &d) { d.driverContextCreatedStatus = STATUS_UNSUCCESSFUL; },
                        STATUS_UNSUCCESSFUL},
        // A refusal that is no error status still fails the AddDevice.
        HookFailureCase{"driver_context_hook_not_success",
                        [](StubBusTest &, RecordingDriver &d) { d.driverContextCreatedStatus = STATUS_MORE_ENTRIES; },
                        STATUS_UNSUCCESSFUL},
        HookFailureCase{
            "system_version",
            [](StubBusTest &t, RecordingDriver &) { t.support.settings.systemVersionStatus = STATUS_NOT_SUPPORTED; },
            STATUS_NOT_SUPPORTED},
        HookFailureCase{"driver_key_opener_missing",
                        [](StubBusTest &t, RecordingDriver &) {
                            // Without this routine the driver key cannot be opened, so the missing
                            // routine is reported as an error of its own and not treated as a key
                            // without values.
                            t.support.setRoutineMissing(sim::SupportRoutine::FindIoOpenDeviceRegistryKey);
                        },
                        STATUS_PROCEDURE_NOT_FOUND},
        HookFailureCase{"parameter_of_wrong_type",
                        [](StubBusTest &t, RecordingDriver &) {
                            // The value exists but is a string where a number is expected. That is
                            // an error, unlike an absent value, for which the row's default is
                            // used.
                            t.setDriverString(t.pdos.back(), u"EnableSelectiveSuspend", u"1");
                        },
                        STATUS_UNSUCCESSFUL}),
    [](const ::testing::TestParamInfo<HookFailureCase> &info) { return std::string(info.param.name); });

// The removal hooks run even though the added hook reported failure, so a DeviceRemoved hook must
// cope with a device whose setup stopped halfway. As this was the driver's only device, the driver
// context is destroyed too.
TEST_F(StubBusTest, AFailedDeviceAddedHookStillCallsTheRemovalHooks)
{
    recorder.deviceAddedStatus = STATUS_UNSUCCESSFUL;
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, addDevice(createPdo()));
    EXPECT_EQ(1u, recorder.count("DeviceRemoved"));
    EXPECT_EQ(1u, recorder.count("DriverContextDestroyed"));
}

// Every allocation AddDevice makes, failed in turn: each failure fails the
// AddDevice with STATUS_INSUFFICIENT_RESOURCES and frees what was built,
// including the early ones where the device is not attached yet and its
// presence timer not set up.
TEST_F(StubBusTest, EachFailedAllocationFailsAddDeviceCleanly)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    int failures = 0;
    // Each pool tag is worked through on its own, with skip starting again at zero, because the
    // fault rule counts allocations of a single tag.
    for (ULONG tag : {FRAMEWORK_POOL_TAG, FRAMEWORK_STRING_POOL_TAG, FRAMEWORK_HISTORY_POOL_TAG}) {
        // The loop has no fixed end: skip grows until the rule finds nothing left to fail. If a
        // tag had three allocations, skip 0, 1 and 2 would each fail one, and skip 3 would let
        // AddDevice succeed and end the loop.
        for (uint64_t skip = 0;; ++skip) {
            PDEVICE_OBJECT pdo = createPdo();
            sim::PoolFaultRule rule;
            rule.tag = tag;
            rule.skip = skip;
            // Only one allocation fails per round, so a failure seen in a round can be traced to
            // the allocation number in its message.
            rule.maxFailures = 1;
            int id = machine.pool().addFaultRule(rule);
            // Whether the rule fired is taken from the pool's own counter and not from the status.
            // An AddDevice that swallowed a failed allocation and returned success would otherwise
            // look like the end of the loop; this way the status check below reports it.
            uint64_t before = machine.pool().usageByTag(tag).injectedFailures;
            NTSTATUS status = addDevice(pdo);
            bool injected = machine.pool().usageByTag(tag).injectedFailures != before;
            // Removed before the queued work runs, so the rule cannot hit an allocation outside
            // AddDevice.
            machine.pool().removeFaultRule(id);
            machine.runUntilIdle();
            if (!injected) {
                ASSERT_EQ(STATUS_SUCCESS, status);
                // The device that was added must go before the next tag starts, since the rounds
                // of that tag again expect no framework pool block to be left.
                sendPnp(deviceOn(pdo), IRP_MN_REMOVE_DEVICE);
                break;
            }
            ++failures;
            EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status) << "tag " << tag << " allocation " << skip;
            EXPECT_EQ(nullptr, pdo->AttachedDevice);
            EXPECT_EQ(0u, frameworkPoolBlocks()) << "tag " << tag << " allocation " << skip;
        }
    }
    // Keeps the test from passing without testing anything: if the tags stopped matching the
    // allocations, each inner loop would end at skip 0 with no failure injected.
    EXPECT_GE(failures, 5);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

TEST_F(StubBusTest, AddDeviceWithoutPhysicalDeviceCreatesAndDestroysADevice)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    // A null physical device is not an error: AddDevice reports success although no device remains
    // afterwards.
    EXPECT_EQ(STATUS_SUCCESS, addDevice(nullptr));
    EXPECT_EQ(nullptr, driver->DeviceObject);
    EXPECT_EQ(0u, frameworkPoolBlocks());
    // Its link goes with it, so the next device can take the same names.
    EXPECT_FALSE(linkExists(u"\\DosDevices\\tqtest1"));
    // A device that stays is added next. It gets the same link name, which would still be taken if
    // the first link had been left behind.
    PDEVICE_OBJECT pdo = createPdo();
    EXPECT_EQ(STATUS_SUCCESS, addDevice(pdo));
    EXPECT_TRUE(linkExists(u"\\DosDevices\\tqtest1"));
}

TEST_F(StubBusTest, AnAttachThatFindsNoStackFailsAddDeviceAndLeavesNothing)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT pdo = createPdo();
    // A physical device already deleted but still referenced: nothing can
    // attach to it any more.
    ObReferenceObject(pdo);
    // The extra reference keeps the memory valid after the delete, so AddDevice can still be given
    // the pointer. Without it the object could be freed here.
    IoDeleteDevice(pdo);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, addDevice(pdo));
    // The removal hook runs although the attach failed, so it can be called for a device that was
    // never part of a stack.
    EXPECT_EQ(1u, recorder.count("DeviceRemoved"));
    EXPECT_EQ(nullptr, driver->DeviceObject);
    EXPECT_FALSE(linkExists(u"\\DosDevices\\tqtest1"));
    EXPECT_EQ(0u, frameworkPoolBlocks());
    // Dropped only after the last check, when the pointer is no longer needed.
    ObDereferenceObject(pdo);
}

// Each capabilities query serves only its own system.
TEST_F(StubBusTest, EachCapabilitiesQueryRefusesTheOtherSystem)
{
    // Code 1 is the legacy system and 5 stands for the systems with the full capabilities
    // structure. Each pass loads the driver afresh, so the version is read again.
    for (LONG code : {1, 5}) {
        support.settings.osVersionCode = code;
        ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
        PDEVICE_OBJECT pdo = createPdo();
        ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
        DEVICE_CAPABILITIES full{};
        LegacyDeviceCapabilities legacy{};
        // AddDevice sends a query of its own, so the baseline is taken after it.
        size_t before = lower.count(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
        if (code == 1) {
            EXPECT_EQ(STATUS_UNSUCCESSFUL, QueryLowerCapabilities(deviceOn(pdo), &full));
            EXPECT_EQ(STATUS_SUCCESS, QueryLowerCapabilitiesLegacy(deviceOn(pdo), &legacy));
            EXPECT_EQ(0u, legacy.Address);
        } else {
            EXPECT_EQ(STATUS_UNSUCCESSFUL, QueryLowerCapabilitiesLegacy(deviceOn(pdo), &legacy));
            EXPECT_EQ(STATUS_SUCCESS, QueryLowerCapabilities(deviceOn(pdo), &full));
        }
        // Two functions were called but the count grows by one: the refused query must return
        // before a request reaches the lower device.
        EXPECT_EQ(before + 1, lower.count(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES)) << code;
        // Removing the device gives the next pass a clean start, and lets the pool check after the
        // loop cover both passes.
        sendPnp(deviceOn(pdo), IRP_MN_REMOVE_DEVICE);
    }
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

// The device states that the lower driver reports for S1, S2 and S3, and the idle state that
// AddDevice must derive from them. The expected value is a ULONG because the context field is one.
struct IdleStateCase {
    DEVICE_POWER_STATE s1, s2, s3;
    ULONG expected;
};

class IdleDeviceStateTest : public StubBusTest, public ::testing::WithParamInterface<IdleStateCase> {};

TEST_P(IdleDeviceStateTest, IsDerivedFromTheSleepStatesDeviceStates)
{
    // The capabilities are queried during AddDevice, so the reported states have to be in place
    // before it.
    lower.caps.DeviceState[PowerSystemSleeping1] = GetParam().s1;
    lower.caps.DeviceState[PowerSystemSleeping2] = GetParam().s2;
    lower.caps.DeviceState[PowerSystemSleeping3] = GetParam().s3;
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT pdo = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    EXPECT_EQ(GetParam().expected, contextOn(pdo)->IdleDeviceState);
}

// The result is D1 or D2 in each row. D1 reported for S1 gives D1, as in (D1, D3, D3), unless S2
// reports D2: (D1, D2, D3) gives D2. D1 for S3 gives D1 as well, but D1 for S2 alone does not:
// (D3, D1, unspecified) gives D2. D0 for S1 also ends in D2. A change to the derivation has to
// keep these combinations apart.
INSTANTIATE_TEST_SUITE_P(Capabilities, IdleDeviceStateTest,
                         ::testing::Values(IdleStateCase{PowerDeviceD3, PowerDeviceD3, PowerDeviceD3, PowerDeviceD2},
                                           IdleStateCase{PowerDeviceD3, PowerDeviceD1, PowerDeviceUnspecified,
                                                         PowerDeviceD2},
                                           IdleStateCase{PowerDeviceD1, PowerDeviceD3, PowerDeviceD3, PowerDeviceD1},
                                           IdleStateCase{PowerDeviceD1, PowerDeviceD2, PowerDeviceD3, PowerDeviceD2},
                                           IdleStateCase{PowerDeviceD3, PowerDeviceD3, PowerDeviceD1, PowerDeviceD1},
                                           IdleStateCase{PowerDeviceD0, PowerDeviceD3, PowerDeviceD3, PowerDeviceD2}));

TEST_F(StubBusTest, RefusedCapabilitiesQueryLeavesTheIdleStateUnderivedButTheDeviceAdded)
{
    // A refused query is tolerated: AddDevice succeeds and only the derived idle state is missing,
    // so users of IdleDeviceState must expect zero, which is PowerDeviceUnspecified.
    lower.capsStatus = STATUS_NOT_SUPPORTED;
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT pdo = createPdo();
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    DeviceContext *context = contextOn(pdo);
    EXPECT_EQ(0u, context->IdleDeviceState);
    // The buffer still holds what was preset before the request was sent: the size, and all ones
    // in Address and UINumber, which mean "unknown" in this structure. A driver below that does
    // not answer leaves them so.
    EXPECT_EQ(sizeof(DEVICE_CAPABILITIES), context->Capabilities->Size);
    EXPECT_EQ(0xFFFFFFFFu, context->Capabilities->Address);
    EXPECT_EQ(0xFFFFFFFFu, context->Capabilities->UINumber);
}

// A set of driver key values and a check of the context they lead to. An empty list tests the
// defaults, and osVersion matters because some values are honoured only from a certain version
// code on.
struct ValueCase {
    const char *name;
    LONG osVersion;
    std::vector<std::pair<std::u16string, ULONG>> values;
    std::function<void(const DeviceContext &)> check;
};

class DriverKeyValueTest : public StubBusTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(DriverKeyValueTest, AddDeviceTakesTheValue)
{
    support.settings.osVersionCode = GetParam().osVersion;
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT pdo = createPdo();
    // The values are stored under the physical device's key, so it must exist first, and AddDevice
    // reads them, so they must be written before it.
    for (const auto &value : GetParam().values)
        setDriverDword(pdo, value.first, value.second);
    ASSERT_EQ(STATUS_SUCCESS, addDevice(pdo));
    GetParam().check(*contextOn(pdo));
}

// The timeout is given in milliseconds and kept in 100 ns units: 5000 * 10000 = 50000000. Values
// above 120000 ms are cut to that, so 200000 becomes 1200000000. The interrupt interval is cut in
// the same way, from 40 to 32. The idle interval is treated differently: outside 1000 to 60000,
// both ends included, it falls back to 5000 instead of the nearer limit, so 60001 gives 5000.
INSTANTIATE_TEST_SUITE_P(
    Values, DriverKeyValueTest,
    ::testing::Values(
        ValueCase{"urb_timeout_capped", 5, {{u"EnableCUSBDTimeout", 200000}},
                  [](const DeviceContext &c) { EXPECT_EQ(1200000000LL, c.UrbTimeout); }},
        ValueCase{"urb_timeout_in_100ns", 5, {{u"EnableCUSBDTimeout", 5000}},
                  [](const DeviceContext &c) { EXPECT_EQ(50000000LL, c.UrbTimeout); }},
        ValueCase{"urb_timeout_zero", 5, {{u"EnableCUSBDTimeout", 0}},
                  [](const DeviceContext &c) { EXPECT_EQ(0LL, c.UrbTimeout); }},
        ValueCase{"urb_timeout_absent", 5, {}, [](const DeviceContext &c) { EXPECT_EQ(0LL, c.UrbTimeout); }},
        ValueCase{"interrupt_interval_capped", 5, {{u"MinimumIntPipeInterval", 40}},
                  [](const DeviceContext &c) { EXPECT_EQ(32u, c.MinimumInterruptInterval); }},
        ValueCase{"interrupt_interval", 5, {{u"MinimumIntPipeInterval", 8}},
                  [](const DeviceContext &c) { EXPECT_EQ(8u, c.MinimumInterruptInterval); }},
        ValueCase{"cr3329_read_from_code_4", 4, {{u"EnableCR3329", 7}},
                  [](const DeviceContext &c) { EXPECT_EQ(7u, c.EnableCR3329); }},
        ValueCase{"cr3329_ignored_below_4", 3, {{u"EnableCR3329", 7}},
                  [](const DeviceContext &c) { EXPECT_EQ(0u, c.EnableCR3329); }},
        ValueCase{"idle_interval_below_range", 5, {{u"EnableSelectiveSuspend", 1}, {u"SSIdleDetectionInterval", 999}},
                  [](const DeviceContext &c) { EXPECT_EQ(5000u, c.IdleIntervalMs); }},
        ValueCase{"idle_interval_low_end", 5, {{u"EnableSelectiveSuspend", 1}, {u"SSIdleDetectionInterval", 1000}},
                  [](const DeviceContext &c) { EXPECT_EQ(1000u, c.IdleIntervalMs); }},
        ValueCase{"idle_interval_high_end", 5,
                  {{u"EnableSelectiveSuspend", 1}, {u"SSIdleDetectionInterval", 60000}},
                  [](const DeviceContext &c) { EXPECT_EQ(60000u, c.IdleIntervalMs); }},
        ValueCase{"idle_interval_above_range", 5,
                  {{u"EnableSelectiveSuspend", 1}, {u"SSIdleDetectionInterval", 60001}},
                  [](const DeviceContext &c) { EXPECT_EQ(5000u, c.IdleIntervalMs); }},
        ValueCase{"suspend_mode_added", 5, {{u"EnableSelectiveSuspend", 1}},
                  [](const DeviceContext &c) {
                      // The value 1 becomes 3, while the next case keeps 5 as it is. The extra bit
                      // is therefore added only for some values: adding it to 5 would give 7.
                      EXPECT_EQ(3u, c.SelectiveSuspendConfigured);
                      EXPECT_EQ(IsDeviceIdle, c.CanIdle);
                      EXPECT_EQ(0u, c.SelectiveSuspendFlags);
                  }},
        ValueCase{"suspend_mode_kept", 5, {{u"EnableSelectiveSuspend", 5}},
                  [](const DeviceContext &c) { EXPECT_EQ(5u, c.SelectiveSuspendConfigured); }},
        ValueCase{"suspend_off_below_code_5", 4, {{u"EnableSelectiveSuspend", 1}},
                  [](const DeviceContext &c) {
                      // Below version code 5 the stored value is ignored and no idle callback is
                      // set, so the feature stays off whatever the key says.
                      EXPECT_EQ(0u, c.SelectiveSuspendConfigured);
                      EXPECT_EQ(nullptr, c.CanIdle);
                  }},
        ValueCase{"suspend_off", 5, {},
                  [](const DeviceContext &c) {
                      EXPECT_EQ(0u, c.SelectiveSuspendConfigured);
                      // With suspend off the context's interval is zero, even though the parameter
                      // row keeps its default of 5000, as the row_defaults case shows.
                      EXPECT_EQ(0u, c.IdleIntervalMs);
                  }},
        ValueCase{"copied_rows", 5, {{u"AllowRemoteWakeup", 1}, {u"RemovableChildren", 0}, {u"EnableCR6394", 9}},
                  [](const DeviceContext &c) {
                      EXPECT_EQ(1u, c.AllowRemoteWakeup);
                      // RemovableChildren defaults to 1, so storing 0 proves that the key's value
                      // replaces the default.
                      EXPECT_EQ(0u, c.RemovableChildren);
                      EXPECT_EQ(9u, c.EnableCR6394);
                  }},
        ValueCase{"row_defaults", 5, {},
                  [](const DeviceContext &c) {
                      EXPECT_EQ(1u, c.RemovableChildren);
                      EXPECT_EQ(5000u, c.Parameters->Rows[ParamSSIdleDetectionInterval].Value);
                      // An absent value leaves the default in Value and zero in Present. Reading
                      // Value alone cannot tell a default from a stored number.
                      EXPECT_EQ(0u, c.Parameters->Rows[ParamSSIdleDetectionInterval].Present);
                      EXPECT_EQ(1000u, c.Parameters->Rows[ParamDeviceWatchdogIntervalInMsec].Default);
                  }},
        ValueCase{"row_present", 5, {{u"Configuration", 0}},
                  [](const DeviceContext &c) {
                      // A stored zero still counts as present, which is how an explicit
                      // configuration 0 differs from no value at all.
                      EXPECT_EQ(1u, c.Parameters->Rows[ParamConfiguration].Present);
                      EXPECT_EQ(0u, c.Parameters->Rows[ParamConfiguration].Value);
                  }}),
    [](const ::testing::TestParamInfo<ValueCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test
