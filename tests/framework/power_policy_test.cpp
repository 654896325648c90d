// The framework's power handler over the stub bus, where a test controls
// every answer from below: malformed power IRPs, refused queries, a missing
// or failing PoRequestPowerIrp, early resume, the system that answers its
// own queries, the wait-wake races, the legacy handler's mapping, and a
// power-down that meets requests which take the power mutex.
#include "stub_bus_fixture.h"

#include "kernel/io_verifier.h"
#include "kernel/scheduler.h"

namespace tq58::test {
namespace {

// The answer comes from the recorder, so a test sets queryStatus to make the driver refuse a
// query; the refusal then travels back as the status of the power IRP.
NTSTATUS RecordPowerQuery(PDEVICE_OBJECT device, SYSTEM_POWER_STATE, DEVICE_POWER_STATE)
{
    RecordingDriver::current().record("PowerQuery", device);
    return RecordingDriver::current().queryStatus;
}

// Requests a test counts as finished, and how many had when the device last
// went down.
int g_requestsFinished = 0;
// Starts at -1 because 0 is a real answer: a power-down that ran before any counted request had
// finished.
int g_finishedAtPowerDown = -1;

// Folds D1 to D3 into the one name DevicePowerLow, so tests count transitions and read the exact
// state from the context. The snapshot is taken while the hook runs, which shows whether the drain
// was over by then.
VOID RecordDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state)
{
    RecordingDriver::current().record(state == PowerDeviceD0 ? "DevicePowerD0" : "DevicePowerLow", device);
    if (state != PowerDeviceD0)
        g_finishedAtPowerDown = g_requestsFinished;
}

// Stands in for the driver's PoRequestPowerIrp pointer. It fails without calling the completion
// routine or writing the IRP pointer, so whatever the caller took for the request has to be given
// back on its own error path.
NTSTATUS FailingPowerRequest(PDEVICE_OBJECT, UCHAR, POWER_STATE, PREQUEST_POWER_COMPLETE, PVOID, PIRP *)
{
    return STATUS_INSUFFICIENT_RESOURCES;
}

// SetUp only prepares the hooks and capabilities. A test then changes support settings,
// personality or driverValues, and calls start() last, because the driver is loaded and the device
// started with what is set at that point.
class PowerPolicyTest : public StubBusTest {
protected:
    void SetUp() override
    {
        personality = RecordingPersonality();
        personality.PowerQuery = RecordPowerQuery;
        personality.DevicePower = RecordDevicePower;
        lower.caps.SystemWake = PowerSystemSleeping3;
        lower.caps.DeviceWake = PowerDeviceD2;
        lower.caps.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    }
    void start()
    {
        ASSERT_EQ(loadDriver(personality), STATUS_SUCCESS);
        pdo = createPdo();
        // The values are written under the PDO, so it has to exist first, and they must be in
        // place before addAndStart brings the device up.
        for (auto &[name, value] : driverValues)
            setDriverDword(pdo, name, value);
        device = addAndStart(pdo);
        ASSERT_NE(device, nullptr);
        context = GetDeviceContext(device);
    }
    // Sends one power IRP to the top of the device's stack and returns its record, which later
    // shows whether and how it completed. For IRP_MN_WAIT_WAKE the type is ignored, since that IRP
    // carries just a system state.
    SentIrp &power(UCHAR minor, ULONG type, ULONG state)
    {
        return send(device, IRP_MJ_POWER, minor, [=](PIO_STACK_LOCATION stack) {
            // Wait-wake uses another member of the Parameters union, so writing Power.Type and
            // Power.State here would put the state in the wrong place.
            if (minor == IRP_MN_WAIT_WAKE) {
                memcpy(&stack->Parameters.WaitWake.PowerState, &state, sizeof(state));
                return;
            }
            // Raw values: a test also writes ones outside the enumerations.
            memcpy(&stack->Parameters.Power.Type, &type, sizeof(type));
            // State is a union of the system and device state, so one write serves both types; 4
            // reads as PowerSystemSleeping3 or as PowerDeviceD3 depending on Type.
            memcpy(&stack->Parameters.Power.State, &state, sizeof(state));
        });
    }
    // Tests compare this with a count taken after start() rather than with zero, so power IRPs
    // sent during start-up do not matter.
    size_t powerIrpsBelow() const { return lower.count(IRP_MJ_POWER); }
    // Every power reference given back, nothing in flight.
    void expectNoPowerReferences()
    {
        EXPECT_EQ(context->PendingPowerCount, 0);
        EXPECT_EQ(context->InFlightCount, 0);
    }

    // Read once by start(); entries added later have no effect on the device.
    std::vector<std::pair<std::u16string, ULONG>> driverValues;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT device = nullptr;
    DeviceContext *context = nullptr;
};

// Type and state are plain ULONGs so that a case can hold numbers that no enumerator has.
struct MalformedCase {
    const char *name;
    UCHAR minor;
    ULONG type;
    ULONG state;
};

class MalformedPowerIrpTest : public PowerPolicyTest, public ::testing::WithParamInterface<MalformedCase> {};

// Three things together show an early refusal: the IRP is complete, the count below has not moved,
// and the agreed state is still D0. The reference taken on arrival must be returned on this path
// too.
TEST_P(MalformedPowerIrpTest, IsRefusedWithoutReachingTheStackBelow)
{
    start();
    size_t before = powerIrpsBelow();
    SentIrp &irp = power(GetParam().minor, GetParam().type, GetParam().state);
    ASSERT_TRUE(irp.completed);
    EXPECT_EQ(irp.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(powerIrpsBelow(), before);
    EXPECT_EQ(context->AgreedDeviceState, PowerDeviceD0);
    expectNoPowerReferences();
}

// The edges are chosen by number: PowerSystemMaximum is 7 and 8 lies past it, PowerDeviceMaximum
// is 5, and 0 is the unspecified state of both enumerations. PowerSequence carries a valid type
// and state, so its minor code alone gets it refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedPowerIrpTest,
    ::testing::Values(MalformedCase{"SystemStateMaximum", IRP_MN_SET_POWER, SystemPowerState, PowerSystemMaximum},
                      MalformedCase{"SystemStateBeyond", IRP_MN_QUERY_POWER, SystemPowerState, 8},
                      MalformedCase{"SystemStateUnspecified", IRP_MN_SET_POWER, SystemPowerState, 0},
                      MalformedCase{"DeviceStateBeyond", IRP_MN_SET_POWER, DevicePowerState, 5},
                      MalformedCase{"DeviceStateUnspecified", IRP_MN_QUERY_POWER, DevicePowerState, 0},
                      MalformedCase{"PowerSequence", IRP_MN_POWER_SEQUENCE, DevicePowerState, PowerDeviceD0}),
    [](const ::testing::TestParamInfo<MalformedCase> &info) { return std::string(info.param.name); });

// SystemPowerState is 0 and DevicePowerState is 1, so type 2 is neither. Such an IRP is passed on,
// not failed, hence exactly one more power IRP below.
TEST_F(PowerPolicyTest, UnknownPowerTypeGoesDownAndGivesItsReferenceBack)
{
    start();
    size_t before = powerIrpsBelow();
    SentIrp &irp = power(IRP_MN_SET_POWER, 2, 1);
    EXPECT_EQ(irp.status, STATUS_SUCCESS);
    EXPECT_EQ(powerIrpsBelow(), before + 1);
    expectNoPowerReferences();
}

// The refusal comes from the driver's own hook. The agreed state may move only once a query is
// accepted; otherwise it would name a state the device was never cleared to enter.
TEST_F(PowerPolicyTest, RefusedQueryKeepsTheAgreedState)
{
    start();
    recorder.queryStatus = STATUS_DEVICE_BUSY;
    SentIrp &irp = power(IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3);
    EXPECT_EQ(irp.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(context->AgreedDeviceState, PowerDeviceD0);
    expectNoPowerReferences();
}

// One system IRP drives the whole change: the handler requests a matching device IRP, and by the
// time the system IRP completes the device state has followed. Each direction must reach the
// driver's hook once.
TEST_F(PowerPolicyTest, SleepAndResumeMoveTheDeviceStateAndItsRequests)
{
    start();
    SentIrp &sleep = power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3);
    EXPECT_EQ(sleep.status, STATUS_SUCCESS);
    EXPECT_EQ(context->CurrentSystemState, PowerSystemSleeping3);
    // D3 is expected although the capabilities list D2 for S3; this test leaves WakeEnabled as
    // start() set it.
    EXPECT_EQ(context->CurrentDeviceState, PowerDeviceD3);
    EXPECT_EQ(context->IoState, IO_STATE_HOLD);
    // A request meanwhile is held until D0 is back.
    SentIrp &read = send(device, IRP_MJ_READ);
    EXPECT_FALSE(read.completed);
    SentIrp &wake = power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking);
    EXPECT_EQ(wake.status, STATUS_SUCCESS);
    EXPECT_EQ(context->CurrentDeviceState, PowerDeviceD0);
    EXPECT_EQ(context->IoState, IO_STATE_ACCEPT);
    EXPECT_TRUE(read.completed);
    EXPECT_EQ(recorder.count("DevicePowerLow"), 1u);
    EXPECT_EQ(recorder.count("DevicePowerD0"), 1u);
    expectNoPowerReferences();
}

// The routine is made missing before start(), so the driver comes up without it. A system sleep
// then cannot request its device IRP, and the device must still count as being in D0.
TEST_F(PowerPolicyTest, MissingPowerRequestRoutineFailsTheSystemIrp)
{
    support.setRoutineMissing(sim::SupportRoutine::FindPoRequestPowerIrp);
    start();
    SentIrp &sleep = power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3);
    EXPECT_EQ(sleep.status, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(context->CurrentDeviceState, PowerDeviceD0);
    expectNoPowerReferences();
}

TEST_F(PowerPolicyTest, SystemThatAnswersItsOwnQueriesGetsNoDeviceQuery)
{
    support.settings.system98Gold = true;
    start();
    SentIrp &query = power(IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3);
    EXPECT_EQ(query.status, STATUS_SUCCESS);
    EXPECT_EQ(lower.count(IRP_MJ_POWER, IRP_MN_QUERY_POWER), 1u); // the system query alone
    expectNoPowerReferences();
}

struct EarlyResumeCase {
    const char *name;
    LONG osVersion;
    ULONG enableCR3840;
    bool completedBeforeD0;
};

class EarlyResumeTest : public PowerPolicyTest, public ::testing::WithParamInterface<EarlyResumeCase> {};

// The lower stack keeps the D0 IRP pending, which opens a gap between the system IRP and the
// device's real return to D0. Early resume shows as a system IRP that is already complete inside
// that gap.
TEST_P(EarlyResumeTest, WorkingStateWaitsForD0OnlyWithoutEarlyResume)
{
    support.settings.osVersionCode = GetParam().osVersion;
    driverValues = {{u"EnableCR3840", GetParam().enableCR3840}};
    start();
    power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3);
    ASSERT_EQ(context->CurrentDeviceState, PowerDeviceD3);
    // The lower stack holds the device's D0.
    lower.power = [](PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        bool deviceD0 = stack->Parameters.Power.Type == DevicePowerState &&
                        stack->Parameters.Power.State.DeviceState == PowerDeviceD0;
        // System IRPs still succeed at once. Were they held as well, the wake would be incomplete
        // in every case and the cases could not be told apart.
        return deviceD0 ? STATUS_PENDING : STATUS_SUCCESS;
    };
    SentIrp &wake = power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking);
    EXPECT_EQ(wake.completed, GetParam().completedBeforeD0);
    // Completing the system IRP early must not claim D0 early: the recorded device state stays D3
    // until the held IRP finishes below.
    EXPECT_EQ(context->CurrentDeviceState, PowerDeviceD3);
    completeLowerPending();
    EXPECT_TRUE(wake.completed);
    EXPECT_EQ(wake.status, STATUS_SUCCESS);
    EXPECT_EQ(context->CurrentDeviceState, PowerDeviceD0);
    expectNoPowerReferences();
}

// Early resume needs both conditions: version 7 with the value 1 completes early, while version 6
// with 1 and version 7 with 0 both wait for D0.
INSTANTIATE_TEST_SUITE_P(Cases, EarlyResumeTest,
                         ::testing::Values(EarlyResumeCase{"EarlyResumeOnSeven", 7, 1, true},
                                           EarlyResumeCase{"NoEarlyResumeOnSix", 6, 1, false},
                                           EarlyResumeCase{"EarlyResumeOff", 7, 0, false}),
                         [](const ::testing::TestParamInfo<EarlyResumeCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(PowerPolicyTest, FailedEarlyResumeRequestGivesItsPowerReferenceBack)
{
    support.settings.osVersionCode = 7;
    driverValues = {{u"EnableCR3840", 1}};
    start();
    power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3);
    // Swapped in after the sleep, whose D3 request needs the working routine. Only the D0 request
    // on wake fails.
    context->Driver->PoRequestPowerIrp = FailingPowerRequest;
    SentIrp &wake = power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking);
    EXPECT_EQ(wake.status, STATUS_SUCCESS);
    // Nothing holds the device: its removal drains at once.
    expectNoPowerReferences();
    // Removal waits for references to drain, so a leaked one would show here; zero pool blocks
    // afterwards means the framework's allocations were freed as well.
    sendPnp(device, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(frameworkPoolBlocks(), 0u);
}

// Calls start() in SetUp, so tests built on it must not call it again, and load-time settings
// cannot be changed in their bodies. The lower stack keeps a wait-wake in lower.waitWake until a
// test completes or cancels it.
class WaitWakeTest : public PowerPolicyTest {
protected:
    void SetUp() override
    {
        PowerPolicyTest::SetUp();
        lower.holdWaitWake = true;
        start();
        // Set after start() because the context does not exist before it.
        context->WakeEnabled = 1;
    }
};

// ArmWaitWake returns pending before the IRP has arrived below, so the machine has to run before
// lower.waitWake is checked. The second arming is refused up front: after another run the count
// below is still 1.
TEST_F(WaitWakeTest, OneAtATime)
{
    EXPECT_EQ(ArmWaitWake(context), STATUS_PENDING);
    machine.runUntilIdle();
    ASSERT_NE(lower.waitWake, nullptr);
    EXPECT_EQ(ArmWaitWake(context), STATUS_DEVICE_BUSY);
    machine.runUntilIdle();
    EXPECT_EQ(lower.count(IRP_MJ_POWER, IRP_MN_WAIT_WAKE), 1u);
    completeWaitWake(STATUS_SUCCESS);
    EXPECT_EQ(context->WaitWakeWoken, 1);
    EXPECT_EQ(context->WaitWakeRequested, 0);
    expectNoPowerReferences();
}

TEST_F(WaitWakeTest, CancelWhileHeldBelowEndsItOnce)
{
    ArmWaitWake(context);
    machine.runUntilIdle();
    ASSERT_NE(lower.waitWake, nullptr);
    CancelWaitWake(context);
    machine.runUntilIdle();
    EXPECT_EQ(lower.waitWake, nullptr);
    EXPECT_EQ(context->WaitWakeRequested, 0);
    // Woken stays 0 here and becomes 1 on a successful completion, which is how a cancelled
    // wait-wake is told apart from a real wake. Requested returns to 0 in both cases, so that it
    // can be armed again.
    EXPECT_EQ(context->WaitWakeWoken, 0);
    EXPECT_EQ(context->WaitWakeIrp, nullptr);
    expectNoPowerReferences();
    // A new one can be armed.
    EXPECT_EQ(ArmWaitWake(context), STATUS_PENDING);
    machine.runUntilIdle();
    CancelWaitWake(context);
    machine.runUntilIdle();
}

TEST_F(WaitWakeTest, ArrivingAfterItsCancelIsCancelled)
{
    // The cancel runs between the arming and the IRP's arrival.
    context->WaitWakeFirstArrival = 0;
    // There is no IRP to cancel yet, so the cancel has to leave a mark that the arriving IRP
    // finds. The IRP is sent directly instead of through ArmWaitWake, which fixes the order of the
    // race.
    CancelWaitWake(context);
    SentIrp &irp = power(IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemSleeping3);
    EXPECT_EQ(irp.status, STATUS_CANCELLED);
    EXPECT_EQ(lower.count(IRP_MJ_POWER, IRP_MN_WAIT_WAKE), 0u);
    expectNoPowerReferences();
}

// A device query for a state the device cannot wake from cancels the armed
// wait-wake before the drain; one it can wake from leaves it armed.
TEST_F(WaitWakeTest, DeviceQueryDeeperThanDeviceWakeCancelsItFirst)
{
    // The query asks for D2, numbered 3. With DeviceWake D1, numbered 2, the query is deeper and
    // cancels; with DeviceWake D2 the two are equal, and equal still allows waking.
    for (DEVICE_POWER_STATE deviceWake : {PowerDeviceD1, PowerDeviceD2}) {
        context->Capabilities->DeviceWake = deviceWake;
        ArmWaitWake(context);
        machine.runUntilIdle();
        ASSERT_NE(lower.waitWake, nullptr);
        SentIrp &query = power(IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD2);
        // The query may have to wait for a drain, so the machine runs until it completes. The
        // limit turns a stuck drain into a failed assertion instead of a hang.
        ASSERT_TRUE(machine.runUntil([&] { return query.completed; }, std::chrono::seconds(5)));
        EXPECT_EQ(query.status, STATUS_SUCCESS);
        if (deviceWake == PowerDeviceD1) {
            EXPECT_EQ(lower.waitWake, nullptr) << "cancelled below";
            EXPECT_EQ(context->WaitWakeRequested, 0);
        } else {
            EXPECT_NE(lower.waitWake, nullptr) << "still armed";
            // The armed wait-wake holds a power reference, so it must end before the reference
            // check below and before the next round arms another.
            CancelWaitWake(context);
            machine.runUntilIdle();
        }
        // The query held requests while it drained; a D0 opens for them again.
        SentIrp &up = power(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0);
        ASSERT_TRUE(machine.runUntil([&] { return up.completed; }, std::chrono::seconds(5)));
        expectNoPowerReferences();
    }
}

struct WaitWakeRefusal {
    const char *name;
    ULONG wakeEnabled;
    SYSTEM_POWER_STATE state;
    NTSTATUS status;
};

class WaitWakeRefusalTest : public WaitWakeTest, public ::testing::WithParamInterface<WaitWakeRefusal> {};

TEST_P(WaitWakeRefusalTest, IsRefused)
{
    context->WakeEnabled = GetParam().wakeEnabled;
    SentIrp &irp = power(IRP_MN_WAIT_WAKE, SystemPowerState, GetParam().state);
    EXPECT_EQ(irp.status, GetParam().status);
    EXPECT_EQ(lower.waitWake, nullptr);
    expectNoPowerReferences();
}

// Each case breaks one rule only. The first asks for S3, which is within SystemWake, with waking
// disabled; the second has waking enabled but asks for hibernate, numbered 5, beyond SystemWake at
// S3, numbered 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitWakeRefusalTest,
    ::testing::Values(WaitWakeRefusal{"WakeNotEnabled", 0, PowerSystemSleeping3, STATUS_INVALID_PARAMETER},
                      WaitWakeRefusal{"BeyondSystemWake", 1, PowerSystemHibernate, STATUS_INVALID_DEVICE_STATE}),
    [](const ::testing::TestParamInfo<WaitWakeRefusal> &info) { return std::string(info.param.name); });

struct LegacyCase {
    const char *name;
    ULONG type;
    ULONG state;
    ULONG openCount;
    NTSTATUS status;
    ULONG agreed;
};

class LegacyPowerTest : public PowerPolicyTest, public ::testing::WithParamInterface<LegacyCase> {};

// The version is set before start(), like the other support settings. OpenCount is written
// straight into the context, so a case can pose as an open device without sending a create.
TEST_P(LegacyPowerTest, MapsAndJudgesByTypeAndState)
{
    support.settings.osVersionCode = OS_VERSION_LEGACY;
    personality.PowerQuery = NULL; // the default answer
    start();
    context->OpenCount = GetParam().openCount;
    SentIrp &irp = power(IRP_MN_SET_POWER, GetParam().type, GetParam().state);
    EXPECT_EQ(irp.status, GetParam().status);
    EXPECT_EQ(context->AgreedDeviceState, GetParam().agreed);
    EXPECT_EQ(context->InFlightCount, 0);
}

// S1 and S2 map to D2, deeper sleeps to D3. PowerSystemMaximum is accepted here, unlike in the
// malformed cases above, while shutdown is refused. The two D2 cases differ only in the open
// count, so that alone decides between busy and success; a refusal leaves the agreed state at D0.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyPowerTest,
    ::testing::Values(LegacyCase{"S1ToD2", SystemPowerState, PowerSystemSleeping1, 0, STATUS_SUCCESS, PowerDeviceD2},
                      LegacyCase{"S2ToD2", SystemPowerState, PowerSystemSleeping2, 0, STATUS_SUCCESS, PowerDeviceD2},
                      LegacyCase{"S3ToD3", SystemPowerState, PowerSystemSleeping3, 0, STATUS_SUCCESS, PowerDeviceD3},
                      LegacyCase{"S4ToD3", SystemPowerState, PowerSystemHibernate, 0, STATUS_SUCCESS, PowerDeviceD3},
                      LegacyCase{"MaximumToD3", SystemPowerState, PowerSystemMaximum, 0, STATUS_SUCCESS, PowerDeviceD3},
                      LegacyCase{"ShutdownRefused", SystemPowerState, PowerSystemShutdown, 0, STATUS_INVALID_PARAMETER,
                                 PowerDeviceD0},
                      LegacyCase{"SleepWhileOpenRefused", SystemPowerState, PowerSystemSleeping3, 1, STATUS_DEVICE_BUSY,
                                 PowerDeviceD0},
                      LegacyCase{"D2WhileOpenRefused", DevicePowerState, PowerDeviceD2, 1, STATUS_DEVICE_BUSY,
                                 PowerDeviceD0},
                      LegacyCase{"D2WhenClosed", DevicePowerState, PowerDeviceD2, 0, STATUS_SUCCESS, PowerDeviceD2}),
    [](const ::testing::TestParamInfo<LegacyCase> &info) { return std::string(info.param.name); });

// Requests whose handlers take the power mutex, as the serial create and
// close do, are in flight when the device leaves D0: the power-down waits
// for them without holding the mutex they need.
TEST_F(PowerPolicyTest, PowerDownWaitsForRequestsThatTakeThePowerMutex)
{
    start();
    int finished = 0;
    recorder.onHandler = [&](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL)
            return;
        LARGE_INTEGER delay;
        // Negative means relative, in units of 100 ns: -10 * 10000 is 10 ms. The power-down starts
        // after about 1 ms, so both requests are still in flight then.
        delay.QuadPart = -10 * 10000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        // This is where a power-down that kept the mutex during its wait would deadlock: it would
        // wait for the requests and they for the mutex, and the IRP would not complete within the
        // limit.
        KeWaitForSingleObject(&context->PowerMutex, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&context->PowerMutex, FALSE);
        ++finished;
    };
    for (int i = 0; i < 2; ++i)
        machine.spawnThread("request", [&] { startIrp(device, IRP_MJ_DEVICE_CONTROL); });
    // Lets both threads get their requests into the handler before the power IRP is sent;
    // otherwise there might be nothing to wait for.
    machine.advanceTime(std::chrono::milliseconds(1));
    SentIrp &down = power(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3);
    machine.runUntil([&] { return down.completed; }, std::chrono::seconds(5));
    EXPECT_TRUE(down.completed);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(context->CurrentDeviceState, PowerDeviceD3);
}

// Fails the device SET_POWER to one D-state below, passing every other power IRP.
std::function<NTSTATUS(PIRP)> FailDevicePowerTo(DEVICE_POWER_STATE refused)
{
    // Captures the state by value, because the returned function is called long after this one has
    // returned.
    return [refused](PIRP irp) -> NTSTATUS {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // The type is tested before the state because the numbers overlap: PowerSystemSleeping3
        // and PowerDeviceD3 are both 4, PowerSystemWorking and PowerDeviceD0 both 1. By state
        // alone, system IRPs would be refused too.
        bool refuse = stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState &&
                      stack->Parameters.Power.State.DeviceState == refused;
        return refuse ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    };
}

// A low state the lower drivers refuse: the device is still in D0, the driver
// hears so, and requests are accepted again instead of held for a D0 that
// nobody asks for.
TEST_F(PowerPolicyTest, PowerDownFailedBelowLeavesTheDeviceInD0AcceptingRequests)
{
    start();
    lower.power = FailDevicePowerTo(PowerDeviceD3);
    // Drops what start() recorded, so the hook counts below cover the failed power-down alone.
    recorder.calls.clear();
    SentIrp &down = power(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3);
    ASSERT_TRUE(machine.runUntil([&] { return down.completed; }, std::chrono::seconds(5)));
    EXPECT_EQ(down.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(context->CurrentDeviceState, PowerDeviceD0);
    EXPECT_EQ(context->AgreedDeviceState, PowerDeviceD0);
    EXPECT_EQ(context->IoState, IO_STATE_ACCEPT);
    // The driver is told of the low state before the IRP goes down, so a refusal below comes too
    // late to spare it that call, and a D0 call has to follow to undo it.
    EXPECT_EQ(recorder.count("DevicePowerLow"), 1u);
    EXPECT_EQ(recorder.count("DevicePowerD0"), 1u) << "the driver hears that the device is back in D0";
    SentIrp &read = send(device, IRP_MJ_READ);
    EXPECT_TRUE(read.completed);
    expectNoPowerReferences();
    // The failure path too must call PoStartNextPowerIrp for this IRP exactly once, so that the
    // next power IRP can be delivered.
    EXPECT_EQ(1u, sim::IoVerifier::current().startNextPowerIrpCount(down.irp, device));
}

// A D0 the lower drivers refuse: the device stays in its low state, the D0
// ends with their failure, and the requests held while it was there end
// instead of waiting forever.
TEST_F(PowerPolicyTest, PowerUpFailedBelowReleasesTheHeldRequests)
{
    start();
    SentIrp &down = power(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3);
    ASSERT_TRUE(machine.runUntil([&] { return down.completed; }, std::chrono::seconds(5)));
    ASSERT_EQ(context->CurrentDeviceState, PowerDeviceD3);
    SentIrp &read = send(device, IRP_MJ_READ);
    // Pending proves that the read is really held by the low state; without it, its completion at
    // the end would prove nothing.
    ASSERT_EQ(read.returned, STATUS_PENDING);
    // Installed after the device has reached D3, so only the way back up is refused.
    lower.power = FailDevicePowerTo(PowerDeviceD0);
    SentIrp &up = power(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0);
    ASSERT_TRUE(machine.runUntil([&] { return up.completed; }, std::chrono::seconds(5)));
    EXPECT_EQ(up.status, STATUS_UNSUCCESSFUL) << "a D0 that did not happen is not reported as done";
    EXPECT_EQ(context->CurrentDeviceState, PowerDeviceD3);
    EXPECT_TRUE(read.completed);
    // Requests are accepted although the device is still in D3, so later ones are not queued for a
    // D0 that may not come.
    EXPECT_EQ(context->IoState, IO_STATE_ACCEPT);
    expectNoPowerReferences();
}

// A power IRP that ends while a power-down waits for other requests gives
// back its reference once, so the count of requests in flight comes out
// exact and a later removal waits for what is really in flight.
TEST_F(WaitWakeTest, PowerIrpEndingDuringTheDrainKeepsTheCountExact)
{
    ArmWaitWake(context);
    machine.runUntilIdle();
    ASSERT_NE(lower.waitWake, nullptr);
    recorder.onHandler = [&](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL)
            return;
        LARGE_INTEGER delay;
        // The three times set the order: the power-down starts at about 1 ms, the wait-wake ends
        // at 10 ms, and the requests finish at 20 ms. The wait-wake therefore ends in the middle
        // of the drain.
        delay.QuadPart = -20 * 10000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        ++g_requestsFinished;
    };
    // The counter is global because the DevicePower hook is a plain function that cannot capture,
    // so it is reset here before the requests start.
    g_requestsFinished = 0;
    for (int i = 0; i < 2; ++i)
        machine.spawnThread("request", [&] { startIrp(device, IRP_MJ_DEVICE_CONTROL); });
    machine.spawnThread("wake", [&] {
        LARGE_INTEGER delay;
        delay.QuadPart = -10 * 10000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        PIRP irp = lower.waitWake;
        // A non-null result means the cancel routine was still set and this thread now owns the
        // IRP. With null, a cancel has already claimed it and completing it here would be a second
        // completion.
        if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            lower.waitWake = nullptr;
            irp->IoStatus.Status = STATUS_SUCCESS;
            // Must come before IoCompleteRequest, after which the IRP may no longer be touched.
            PoStartNextPowerIrp(irp);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    });
    machine.advanceTime(std::chrono::milliseconds(1));
    SentIrp &down = power(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3);
    machine.runUntil([&] { return down.completed; }, std::chrono::seconds(5));
    ASSERT_TRUE(down.completed);
    EXPECT_EQ(context->WaitWakeWoken, 1);
    EXPECT_EQ(context->CurrentDeviceState, PowerDeviceD3);
    // The driver's hook ran only once both requests were done.
    EXPECT_EQ(g_finishedAtPowerDown, 2);
    expectNoPowerReferences();
    // This count has to return to zero as well; a remainder would throw off the accounting of a
    // later drain.
    EXPECT_EQ(context->PowerReferencesLent, 0);
}

} // namespace
} // namespace tq58::test
