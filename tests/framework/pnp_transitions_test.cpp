// The framework's Plug and Play transitions: start, the query and cancel
// pairs, stop and restart, surprise removal and removal, with the request
// admission that goes with each.
#include <algorithm>

#include "usb_stack_fixture.h"

namespace tq58::test {
namespace {

// Takes a device through its Plug and Play life on a simulated USB stack and checks the state, the
// request admission, the hook order and the USB transfers. A new device holds requests, a started
// one accepts them, an accepted query holds them again until the cancel, and removal fails what is
// still held. Reads sent midway serve as probes: they stay pending while requests are held and
// finish once they are released. Parameterised suites repeat the same steps for several requests
// or version codes, with code 1 as the legacy system.
NTSTATUS RelationsKeepingTheIrp(DeviceContext *, PIRP irp, PIO_STACK_LOCATION, PUCHAR complete)
{
    RecordingDriver::current().record("Relations");
    *complete = 0;
    // With *complete at 0 the hook keeps the IRP and completes it here, so the framework must not
    // touch it again.
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Leaves *complete as the caller set it, so finishing the IRP with the returned status stays with
// the framework.
NTSTATUS RelationsLeavingTheIrp(DeviceContext *, PIRP, PIO_STACK_LOCATION, PUCHAR)
{
    RecordingDriver::current().record("Relations");
    return STATUS_INSUFFICIENT_RESOURCES;
}

class PnpTest : public UsbStackTest {
protected:
    void startDevice()
    {
        plug();
        ASSERT_EQ(start(), STATUS_SUCCESS);
    }
    ULONG state() { return context()->PnpState; }
    ULONG ioState() { return context()->IoState; }
};

TEST_F(PnpTest, StartReplaysTheReadsHeldSinceAddDevice)
{
    plug();
    EXPECT_EQ(state(), ULONG(PNP_STATE_NEW));
    NTSTATUS status;
    // Sent before the start, so it must be held: pending, and not yet seen by the driver's
    // handler.
    PIRP read = sendRead(&status);
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_EQ(hooks().count("Handler"), 0u);

    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STARTED));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_ACCEPT));
    EXPECT_EQ(context()->NotStarted, 0);
    EXPECT_EQ(hooks().count("DeviceStarted"), 1u);
    // The start itself replays the held read, so the handler has run once by the time start
    // returns.
    EXPECT_EQ(hooks().count("Handler"), 1u);
    EXPECT_EQ(readStatus(read), STATUS_SUCCESS);
}

TEST_F(PnpTest, FailedConfigurationLeavesTheDeviceNewWithRequestsHeld)
{
    // Puts the recording hook in place of the framework's own configuration, so that the test can
    // choose the status with which the start fails.
    personality_.Configure = RecordingPersonality().Configure;
    hooks().configureStatus = STATUS_DEVICE_DATA_ERROR;
    plug();
    EXPECT_EQ(start(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(state(), ULONG(PNP_STATE_NEW));
    // Requests stay held rather than rejected, because a later start may still succeed and replay
    // them.
    EXPECT_EQ(ioState(), ULONG(IO_STATE_HOLD));
    EXPECT_EQ(hooks().count("DeviceStarted"), 0u);
    NTSTATUS status;
    PIRP read = sendRead(&status);
    EXPECT_EQ(status, STATUS_PENDING);

    // The configure hook stands in for the framework's configuration.
    hooks().configureStatus = STATUS_SUCCESS;
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(readStatus(read), STATUS_SUCCESS);
    // The hook did the configuring in both starts, so the framework never built a configuration of
    // its own.
    EXPECT_EQ(context()->Configuration, nullptr);
}

// The query a cancel pairs with, sent before the cancel whose forward fails.
struct FailedForwardCase {
    const char *name;
    UCHAR query; // 0xFF: none, the forwarded request is the start itself
    UCHAR forwarded;
    ULONG stateAfter;
};

class FailedForwardTest : public PnpTest, public ::testing::WithParamInterface<FailedForwardCase> {};

TEST_P(FailedForwardTest, CompletesWithTheLowerStatusAndChangesNothing)
{
    useLowerFilter();
    plug();
    // A cancel needs an accepted query before it, and a query needs a started device. For the
    // start case both steps are left out, so the device is still new when the start fails.
    if (GetParam().query != 0xFF) {
        ASSERT_EQ(start(), STATUS_SUCCESS);
        ASSERT_EQ(sendPnp(GetParam().query), STATUS_SUCCESS);
    }
    // Hook calls and admission are noted after the preparation, so that the comparison covers the
    // failing request alone.
    auto calls = hooks().hookNames();
    ULONG ioStateBefore = ioState();
    failBelow(GetParam().forwarded, STATUS_INSUFFICIENT_RESOURCES);
    NTSTATUS status;
    // The device holds requests in all three cases, being new, stop-pending or remove-pending.
    // This read therefore shows whether the failed request wrongly released them.
    PIRP read = sendRead(&status);

    EXPECT_EQ(sendPnp(GetParam().forwarded), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(state(), GetParam().stateAfter);
    EXPECT_EQ(ioState(), ioStateBefore);
    EXPECT_EQ(hooks().hookNames(), calls);
    EXPECT_EQ(readStatus(read), STATUS_PENDING);
    if (GetParam().query == 0xFF) {
        // The device is configured only after the lower stack has accepted the start, so no
        // SET_CONFIGURATION may appear.
        EXPECT_EQ(setConfigurations(), std::vector<uint16_t>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedForwardTest,
                         ::testing::Values(FailedForwardCase{"Start", 0xFF, IRP_MN_START_DEVICE, PNP_STATE_NEW},
                                           FailedForwardCase{"CancelStop", IRP_MN_QUERY_STOP_DEVICE,
                                                             IRP_MN_CANCEL_STOP_DEVICE, PNP_STATE_STOP_PENDING},
                                           FailedForwardCase{"CancelRemove", IRP_MN_QUERY_REMOVE_DEVICE,
                                                             IRP_MN_CANCEL_REMOVE_DEVICE, PNP_STATE_REMOVE_PENDING}),
                         [](const ::testing::TestParamInfo<FailedForwardCase> &info) {
                             return std::string(info.param.name);
                         });

// The status a request carries on its way to the lower stack. The Plug and
// Play manager sends every request with STATUS_NOT_SUPPORTED; a handler that
// answers for its device puts its status in, one that only passes the request
// on leaves it untouched.
struct StatusBelowCase {
    const char *name;
    LONG osVersion;
    bool started;
    UCHAR minor;
    NTSTATUS seenBelow;
};

class StatusBelowTest : public PnpTest, public ::testing::WithParamInterface<StatusBelowCase> {};

TEST_P(StatusBelowTest, HandlerSetsOrKeepsTheStatusItPassesDown)
{
    setOsVersion(GetParam().osVersion);
    useLowerFilter();
    plug();
    if (GetParam().started) {
        ASSERT_EQ(start(), STATUS_SUCCESS);
    }
    sendPnp(GetParam().minor);
    // The value is dereferenced on the next line, and it is empty when the request never got below
    // the framework.
    ASSERT_TRUE(statusSeenBelow(GetParam().minor).has_value());
    EXPECT_EQ(*statusSeenBelow(GetParam().minor), GetParam().seenBelow);
}

// On code 5 only start and stop go down with the status untouched; the queries, cancels and
// removals carry success. The legacy handler leaves the status alone in these cases too, except
// for an unpaired cancel stop, which goes down with success. "Unpaired" means that no query came
// first.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusBelowTest,
    ::testing::Values(StatusBelowCase{"Start", 5, false, IRP_MN_START_DEVICE, STATUS_NOT_SUPPORTED},
                      StatusBelowCase{"QueryRemove", 5, true, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS},
                      StatusBelowCase{"QueryStop", 5, true, IRP_MN_QUERY_STOP_DEVICE, STATUS_SUCCESS},
                      StatusBelowCase{"UnpairedCancelRemove", 5, true, IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS},
                      StatusBelowCase{"UnpairedCancelStop", 5, true, IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS},
                      StatusBelowCase{"Stop", 5, true, IRP_MN_STOP_DEVICE, STATUS_NOT_SUPPORTED},
                      StatusBelowCase{"SurpriseRemoval", 5, true, IRP_MN_SURPRISE_REMOVAL, STATUS_SUCCESS},
                      StatusBelowCase{"Remove", 5, true, IRP_MN_REMOVE_DEVICE, STATUS_SUCCESS},
                      StatusBelowCase{"LegacyQueryRemove", 1, true, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_NOT_SUPPORTED},
                      StatusBelowCase{"LegacyQueryStop", 1, true, IRP_MN_QUERY_STOP_DEVICE, STATUS_NOT_SUPPORTED},
                      StatusBelowCase{"LegacyUnpairedCancelRemove", 1, true, IRP_MN_CANCEL_REMOVE_DEVICE,
                                      STATUS_NOT_SUPPORTED},
                      StatusBelowCase{"LegacyUnpairedCancelStop", 1, true, IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS},
                      StatusBelowCase{"LegacyStop", 1, true, IRP_MN_STOP_DEVICE, STATUS_NOT_SUPPORTED},
                      StatusBelowCase{"LegacyRemove", 1, true, IRP_MN_REMOVE_DEVICE, STATUS_NOT_SUPPORTED}),
    [](const ::testing::TestParamInfo<StatusBelowCase> &info) { return std::string(info.param.name); });

NTSTATUS QueryHookAnswer(PDEVICE_OBJECT)
{
    RecordingDriver::current().record("Query");
    return RecordingDriver::current().queryStatus;
}

struct QueryDecisionCase {
    const char *name;
    UCHAR minor;
    ULONG openCount;
    NTSTATUS hookStatus;
    ULONG stateAfter;
    ULONG ioStateAfter;
};

class QueryDecisionTest : public PnpTest, public ::testing::WithParamInterface<QueryDecisionCase> {};

// A driver's query hook decides alone: the open count does not matter and
// the device-stop hook is not called in its place.
TEST_P(QueryDecisionTest, TheDriversHookDecides)
{
    // Both hooks are installed for each case. The count of one further down shows that only the
    // hook belonging to the request sent was asked.
    personality_.QueryRemove = QueryHookAnswer;
    personality_.QueryStop = QueryHookAnswer;
    hooks().queryStatus = GetParam().hookStatus;
    startDevice();
    context()->OpenCount = GetParam().openCount;
    EXPECT_EQ(sendPnp(GetParam().minor), GetParam().hookStatus);
    EXPECT_EQ(state(), GetParam().stateAfter);
    EXPECT_EQ(ioState(), GetParam().ioStateAfter);
    EXPECT_EQ(hooks().count("Query"), 1u);
    EXPECT_EQ(hooks().count("DeviceStop"), 0u);
    context()->OpenCount = 0;
}

// Each case goes against what the open count alone would decide. Without a hook a closed device
// accepts and an open one answers STATUS_DEVICE_BUSY; here the hook refuses with count 0 and
// accepts with count 1, so the result can only come from the hook.
INSTANTIATE_TEST_SUITE_P(Cases, QueryDecisionTest,
                         ::testing::Values(QueryDecisionCase{"RemoveRefused", IRP_MN_QUERY_REMOVE_DEVICE, 0,
                                                             STATUS_UNSUCCESSFUL, PNP_STATE_STARTED, IO_STATE_ACCEPT},
                                           QueryDecisionCase{"RemoveAcceptedWhileOpen", IRP_MN_QUERY_REMOVE_DEVICE, 1,
                                                             STATUS_SUCCESS, PNP_STATE_REMOVE_PENDING, IO_STATE_HOLD},
                                           QueryDecisionCase{"StopRefused", IRP_MN_QUERY_STOP_DEVICE, 0,
                                                             STATUS_UNSUCCESSFUL, PNP_STATE_STARTED, IO_STATE_ACCEPT},
                                           QueryDecisionCase{"StopAcceptedWhileOpen", IRP_MN_QUERY_STOP_DEVICE, 1,
                                                             STATUS_SUCCESS, PNP_STATE_STOP_PENDING, IO_STATE_HOLD}),
                         [](const ::testing::TestParamInfo<QueryDecisionCase> &info) {
                             return std::string(info.param.name);
                         });

// No query hook is set, so the open count decides. A refusal must leave the device fully usable,
// which the read at the end proves.
TEST_F(PnpTest, QueryRemoveOfAnOpenDeviceIsRefused)
{
    startDevice();
    context()->OpenCount = 1;
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STARTED));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_ACCEPT));
    NTSTATUS status;
    PIRP read = sendRead(&status);
    EXPECT_EQ(readStatus(read), STATUS_SUCCESS);
    context()->OpenCount = 0;
}

TEST_F(PnpTest, AcceptedQueryRemoveHoldsUntilTheCancel)
{
    startDevice();
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_REMOVE_PENDING));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_HOLD));
    NTSTATUS status;
    PIRP read = sendRead(&status);
    EXPECT_EQ(status, STATUS_PENDING);

    EXPECT_EQ(sendPnp(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STARTED));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_ACCEPT));
    EXPECT_EQ(readStatus(read), STATUS_SUCCESS);
    // The handler runs before RemoveQueryCancelled: the held read is replayed first, and the
    // driver hears of the cancel afterwards.
    EXPECT_EQ(hooks().hookNames(),
              (std::vector<std::string>{"DeviceStarted", "RemoveQueryAccepted", "Handler", "RemoveQueryCancelled"}));
}

TEST_F(PnpTest, QueryStopOfAClosedDeviceStopsItAndTheCancelStartsItAgain)
{
    startDevice();
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STOP_PENDING));
    EXPECT_EQ(hooks().count("DeviceStop"), 1u);
    NTSTATUS status;
    PIRP read = sendRead(&status);
    EXPECT_EQ(status, STATUS_PENDING);

    // Only the restart fails, since the first start has already passed with success.
    hooks().startedStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(sendPnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(hooks().count("DeviceStarted"), 2u);
    // The failure is reported to the sender, but the device still goes back to started and accepts
    // requests. Otherwise the read held since the query would never finish.
    EXPECT_EQ(state(), ULONG(PNP_STATE_STARTED));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_ACCEPT));
    // The READ held during the query is replayed through its gate.
    EXPECT_EQ(readStatus(read), STATUS_SUCCESS);
}

struct CancelStopOrderCase {
    const char *name;
    LONG osVersion;
    // The calls made during the cancel only, because the record is emptied after the query.
    std::vector<std::string> afterQuery;
};

class CancelStopOrderTest : public PnpTest, public ::testing::WithParamInterface<CancelStopOrderCase> {};

// The legacy system replays what the query held before the driver hears of
// the cancel; the others restart the driver first.
TEST_P(CancelStopOrderTest, ReplaysAndRestartsInTheSystemsOrder)
{
    setOsVersion(GetParam().osVersion);
    startDevice();
    ASSERT_EQ(sendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    NTSTATUS status;
    PIRP read = sendRead(&status);
    EXPECT_EQ(status, STATUS_PENDING);
    // Drops the calls of the start and the query, so that the comparison shows just the order
    // within the cancel.
    hooks().calls.clear();
    EXPECT_EQ(sendPnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(hooks().hookNames(), GetParam().afterQuery);
    EXPECT_EQ(readStatus(read), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, CancelStopOrderTest,
    ::testing::Values(CancelStopOrderCase{"Current", 5, {"StopQueryCancelled", "DeviceStarted", "Handler"}},
                      CancelStopOrderCase{"Legacy", 1, {"Handler", "StopQueryCancelled", "DeviceStarted"}}),
    [](const ::testing::TestParamInfo<CancelStopOrderCase> &info) { return std::string(info.param.name); });

// The clock is the simulated one, so the pause can be checked without the test really waiting. The
// legacy handler has the opposite check, under 100 ms.
TEST_F(PnpTest, QueryStopTakesItsTimeInVirtualTime)
{
    startDevice();
    auto before = machine().now();
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_GE(machine().now() - before, std::chrono::milliseconds(100));
}

// The query has to let requests through again when it refuses. DeviceStop must not have run
// either, since no cancel follows a refusal within this test to start the driver again.
TEST_F(PnpTest, QueryStopOfAnOpenDeviceIsRefusedAndReleasesWhatWasHeld)
{
    startDevice();
    context()->OpenCount = 1;
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STARTED));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_ACCEPT));
    EXPECT_EQ(hooks().count("DeviceStop"), 0u);
    context()->OpenCount = 0;
}

struct UnpairedCancelCase {
    const char *name;
    UCHAR minor;
};

class UnpairedCancelTest : public PnpTest, public ::testing::WithParamInterface<UnpairedCancelCase> {};

TEST_P(UnpairedCancelTest, PassesDownWithSuccessAndChangesNothing)
{
    startDevice();
    auto calls = hooks().hookNames();
    EXPECT_EQ(sendPnp(GetParam().minor), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STARTED));
    // The previous state still holds what came before the start. A cancel that restored it without
    // a query would turn a started device back into a new one.
    EXPECT_EQ(context()->PreviousPnpState, ULONG(PNP_STATE_NEW));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_ACCEPT));
    EXPECT_EQ(hooks().hookNames(), calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnpairedCancelTest,
                         ::testing::Values(UnpairedCancelCase{"CancelStop", IRP_MN_CANCEL_STOP_DEVICE},
                                           UnpairedCancelCase{"CancelRemove", IRP_MN_CANCEL_REMOVE_DEVICE}),
                         [](const ::testing::TestParamInfo<UnpairedCancelCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(PnpTest, StopUnconfiguresAndTheNextStartConfiguresAgain)
{
    startDevice();
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(sendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STOPPED));
    EXPECT_EQ(context()->NotStarted, 1);
    // The handle belongs to the configuration that was just given up, so it must not be kept for
    // the next start.
    EXPECT_EQ(context()->ConfigurationHandle, nullptr);
    EXPECT_EQ(device().currentConfiguration(), 0);
    // Only the address is kept, to compare with the tree after the restart.
    ConfigurationTree *kept = tree();

    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STARTED));
    EXPECT_EQ(tree(), kept); // built once, kept across the restart
    EXPECT_EQ(device().currentConfiguration(), 1);
    // The first start selects 1, the stop sends 0 and the second start selects 1 again. The tree
    // is reused, but the device itself has to be configured anew.
    EXPECT_EQ(setConfigurations(), (std::vector<uint16_t>{1, 0, 1}));
    EXPECT_EQ(hooks().count("DeviceStarted"), 2u);
}

class FailingStopTest : public PnpTest, public ::testing::WithParamInterface<LONG> {};

// A stop may not fail: when unconfiguring the device fails, the IRP still
// goes down and the lower stack completes it.
TEST_P(FailingStopTest, StillReachesTheLowerStack)
{
    setOsVersion(GetParam());
    useLowerFilter();
    startDevice();
    // Matches only the request that sets configuration 0, so the start with configuration 1 works
    // and the fault hits the stop.
    device().failControl(devices::ControlMatch{.bmRequestType = 0x00, .bRequest = 0x09, .wValue = 0},
                         devices::UsbFault::status(USBD_STATUS_REQUEST_FAILED, STATUS_UNSUCCESSFUL));
    EXPECT_EQ(sendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(statusSeenBelow(IRP_MN_STOP_DEVICE).has_value());
    EXPECT_EQ(state(), ULONG(PNP_STATE_STOPPED));
    auto selections = transfers(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_FALSE(selections.empty());
    // Makes sure the fault was really met: the last selection, the one sent by the stop, has
    // failed. Without this check the test could pass with no failure in it.
    EXPECT_FALSE(NT_SUCCESS(selections.back().status));
    EXPECT_EQ(context()->NotStarted, 1);
}

// Runs against both handlers, code 5 for the current one and code 1 for the legacy one.
INSTANTIATE_TEST_SUITE_P(Systems, FailingStopTest, ::testing::Values(5, 1));

struct RemovalCase {
    const char *name;
    LONG osVersion;
    std::vector<uint16_t> setConfigurations; // the legacy removal refuses USB requests before it stops
};

class RemovalTest : public PnpTest, public ::testing::WithParamInterface<RemovalCase> {};

// Removal after an accepted query: what the query held fails, the driver
// stops, and the device goes, with the IRP passed down before the device
// is deleted.
TEST_P(RemovalTest, FailsHeldRequestsStopsAndDestroys)
{
    setOsVersion(GetParam().osVersion);
    // The filter beneath the framework's device keeps what it saw, so the test can still ask about
    // the remove request after the device is gone.
    useLowerFilter();
    startDevice();
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(ioState(), ULONG(IO_STATE_HOLD));
    NTSTATUS status;
    PIRP read = sendRead(&status);
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_EQ(sendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(destroyed_);
    EXPECT_TRUE(statusSeenBelow(IRP_MN_REMOVE_DEVICE).has_value());
    // The held read ends with a status of its own. The hook list that follows has no "Handler", so
    // the read was failed without reaching the driver.
    EXPECT_EQ(readStatus(read), STATUS_DELETE_PENDING);
    // DeviceStop comes before DeviceRemoved, so the driver is quiet before its per-device data
    // goes. The DriverContext follows because this was the last device.
    EXPECT_EQ(hooks().hookNames(), (std::vector<std::string>{"DeviceStarted", "RemoveQueryAccepted", "DeviceStop",
                                                             "DeviceRemoved", "DriverContextDestroyed"}));
    EXPECT_EQ(setConfigurations(), GetParam().setConfigurations);
}

// The current system still unconfigures the device, giving {1, 0}. On the legacy one USB requests
// are already refused when the stop comes, so the 0 is never sent.
INSTANTIATE_TEST_SUITE_P(Systems, RemovalTest,
                         ::testing::Values(RemovalCase{"Current", 5, {1, 0}}, RemovalCase{"Legacy", 1, {1}}),
                         [](const ::testing::TestParamInfo<RemovalCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(PnpTest, SurpriseRemovalRejectsAndRemovalStillTearsDown)
{
    startDevice();
    EXPECT_EQ(sendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_SURPRISE_REMOVED));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_REJECT));
    // From here on the framework sends no more USB requests, which is what keeps the later removal
    // from talking to a missing device.
    EXPECT_EQ(context()->UsbRequestsRefused, 1);
    EXPECT_EQ(hooks().count("SurpriseRemoval"), 1u);
    hostController().disconnect(port_);

    // Requests now go down untouched instead of to the driver.
    NTSTATUS status;
    sendRead(&status);
    EXPECT_EQ(hooks().count("Handler"), 0u);

    // Counted after the unplug, so an attempt made by the removal would raise the number.
    size_t selections = transferCount(URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(sendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(destroyed_);
    // The surprise removal does not replace the ordinary stop: the driver still gets its one
    // DeviceStop call during the removal.
    EXPECT_EQ(hooks().count("DeviceStop"), 1u);
    // Nothing more is sent to a device that is gone.
    EXPECT_EQ(transferCount(URB_FUNCTION_SELECT_CONFIGURATION), selections);
}

// A handle still open refers to the device object, so the remove request succeeds but the device
// and its context have to stay until the last close.
TEST_F(PnpTest, SurpriseRemovalWithAHandleOpenDefersTheDestruction)
{
    startDevice();
    context()->OpenCount = 1;
    EXPECT_EQ(sendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(sendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_FALSE(destroyed_);
    EXPECT_EQ(context()->DeferredDestruction, 1);
    EXPECT_EQ(state(), ULONG(PNP_STATE_REMOVED));
    // The driver's per-device cleanup must wait as well, since the open handle can still lead to a
    // use of that data.
    EXPECT_EQ(hooks().count("DeviceRemoved"), 0u);

    // The last close finishes it (the serial driver's part).
    context()->OpenCount = 0;
    // The test does by hand what the last close would do. The count has to be 0 first, as it would
    // be after that close.
    EXPECT_EQ(DestroyDevice(fdo_), STATUS_SUCCESS);
    // Set here because the device went through a direct call and not through a remove request.
    destroyed_ = true;
    EXPECT_EQ(hooks().count("DeviceRemoved"), 1u);
}

struct CapabilitiesCase {
    LONG osVersion;
    ULONG removable;
};

class CapabilitiesTest : public PnpTest, public ::testing::WithParamInterface<CapabilitiesCase> {};

TEST_P(CapabilitiesTest, RemovableDependsOnTheSystemAndSurpriseRemovalIsAlwaysOk)
{
    setOsVersion(GetParam().osVersion);
    startDevice();
    // Starts as all zeros, unlike in the legacy test, so the size and version checked below must
    // have been filled in on the way.
    DEVICE_CAPABILITIES capabilities{};
    EXPECT_EQ(
        sendPnp(IRP_MN_QUERY_CAPABILITIES,
                [&](PIO_STACK_LOCATION stack) { stack->Parameters.DeviceCapabilities.Capabilities = &capabilities; }),
        STATUS_SUCCESS);
    EXPECT_EQ(capabilities.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(capabilities.Version, 1);
    EXPECT_EQ(capabilities.Removable, GetParam().removable);
    EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
    // The hub reports D2 for S1 to S3.
    EXPECT_EQ(context()->IdleDeviceState, ULONG(PowerDeviceD2));
}

// The values 11 and 12 sit on either side of the change. The lower stack reports the device as
// removable, so for codes 5 and 11 the field is cleared, and from 12 on it stays 1.
INSTANTIATE_TEST_SUITE_P(Codes, CapabilitiesTest,
                         ::testing::Values(CapabilitiesCase{5, 0}, CapabilitiesCase{11, 0}, CapabilitiesCase{12, 1},
                                           CapabilitiesCase{13, 1}));

TEST_F(PnpTest, RelationsHookDecidesWhoCompletes)
{
    personality_.DeviceRelations = RelationsKeepingTheIrp;
    startDevice();
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_DEVICE_RELATIONS,
                      [](PIO_STACK_LOCATION stack) { stack->Parameters.QueryDeviceRelations.Type = BusRelations; }),
              STATUS_SUCCESS);
    // Swapped while the device is running. The second request gets the new hook's status, so the
    // framework reads the slot for each request.
    personality_.DeviceRelations = RelationsLeavingTheIrp;
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_DEVICE_RELATIONS,
                      [](PIO_STACK_LOCATION stack) { stack->Parameters.QueryDeviceRelations.Type = BusRelations; }),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(hooks().count("Relations"), 2u);
}

// Read by the three hooks below, and set by each case before the device starts.
NTSTATUS g_hookStatus = STATUS_SUCCESS;

NTSTATUS InterfaceHook(DeviceContext *, PIRP, PIO_STACK_LOCATION)
{
    return g_hookStatus;
}
NTSTATUS DeviceStateHook(PDEVICE_OBJECT, PIRP, PIO_STACK_LOCATION)
{
    return g_hookStatus;
}
// Unlike the two hooks above, which only return a status, this one completes the IRP itself. The
// framework must then return without passing it down.
NTSTATUS IdHook(PDEVICE_OBJECT, PIRP irp, PIO_STACK_LOCATION)
{
    irp->IoStatus.Status = g_hookStatus;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return g_hookStatus;
}

struct QueryHookCase {
    const char *name;
    UCHAR minor;
    NTSTATUS hookStatus;
    NTSTATUS expected; // the lower stack keeps the status it receives
};

class QueryHookTest : public PnpTest, public ::testing::WithParamInterface<QueryHookCase> {};

TEST_P(QueryHookTest, HookStatusReachesTheIrpAsThePartSays)
{
    personality_.QueryInterface = InterfaceHook;
    personality_.PnpDeviceState = DeviceStateHook;
    personality_.QueryId = IdHook;
    g_hookStatus = GetParam().hookStatus;
    startDevice();
    EXPECT_EQ(sendPnp(GetParam().minor), GetParam().expected);
}

// A hook that fails an interface or device-state query counts as not answering: its own status is
// dropped, and the IRP comes back with the STATUS_NOT_SUPPORTED it was sent with. For the ID query
// even STATUS_NO_MEMORY reaches the sender, because the hook has completed the IRP with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryHookTest,
    ::testing::Values(
        QueryHookCase{"InterfaceAnswered", IRP_MN_QUERY_INTERFACE, STATUS_SUCCESS, STATUS_SUCCESS},
        QueryHookCase{"InterfaceNotAnswered", IRP_MN_QUERY_INTERFACE, STATUS_UNSUCCESSFUL, STATUS_NOT_SUPPORTED},
        QueryHookCase{"DeviceStateAnswered", IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_SUCCESS, STATUS_SUCCESS},
        QueryHookCase{"DeviceStateNotAnswered", IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_NO_MEMORY, STATUS_NOT_SUPPORTED},
        QueryHookCase{"IdDisposedByTheHook", IRP_MN_QUERY_ID, STATUS_NO_MEMORY, STATUS_NO_MEMORY}),
    [](const ::testing::TestParamInfo<QueryHookCase> &info) { return std::string(info.param.name); });

TEST_F(PnpTest, UnhandledMinorPassesDownUntouched)
{
    startDevice();
    // STATUS_NOT_SUPPORTED is what the request started out with, so getting it back shows that
    // nobody on the way changed it.
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_RESOURCES), STATUS_NOT_SUPPORTED);
}

// REMOVE_DEVICE through FrameworkPnp while READs are still in their handler,
// under several interleavings of the application threads, the work queues
// and the removal, on one, two and four processors: the framework rejects what comes next, waits for the
// requests in flight, and only then stops and destroys the device.
class SeededRemovalTest : public PnpTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    // The processor count and the seed belong to the machine's options, so they are supplied here
    // and not from the test body, which runs when the machine already exists.
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }
};

TEST_P(SeededRemovalTest, RemoveWaitsForTheReadsInFlightBeforeTheDeviceStops)
{
    startDevice();
    const int reads = 3;
    int inHandler = 0;
    int finished = 0;
    // Runs inside the driver's handler on the thread that sent the read. It refers to locals of
    // the test by reference, which holds because the removal waits for every read before the test
    // returns.
    hooks().onHandler = [&](PDEVICE_OBJECT, PIRP irp) {
        // Other requests pass through the same handler, and they must neither be delayed nor
        // counted.
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ)
            return;
        ++inHandler;
        LARGE_INTEGER delay;
        // A negative value is relative time in units of 100 ns. The first read finds inHandler at
        // 1 and waits 200000 units, or 20 ms, and the third waits 40 ms. They therefore finish one
        // after another, and the removal has to wait for the slowest.
        delay.QuadPart = -100000LL * (1 + inHandler); // 20 to 40 ms
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        ++finished;
        // Puts the end of the read into the same list as the hooks, so that its place relative to
        // DeviceStop can be compared.
        hooks().record("ReadFinished");
    };
    // The count without any reads is taken as the base, so the later check does not depend on its
    // being 0.
    const LONG idle = context()->InFlightCount;
    // Sized once before the threads start. They write into single elements through a reference, so
    // the vectors must not grow afterwards.
    std::vector<PIRP> sent(reads, nullptr);
    std::vector<NTSTATUS> returned(reads, STATUS_PENDING);
    // The index is captured by value, so each thread keeps its own slot. By reference the threads
    // would read a counter that has moved on or is gone.
    for (int i = 0; i < reads; ++i)
        machine().spawnThread("application", [&, i] { sent[i] = sendRead(&returned[i]); });
    // The removal may only begin once all three reads are inside the handler; otherwise some would
    // be turned away instead of waited for. The time limit keeps a read that never arrives from
    // hanging the test.
    machine().runUntil([&] { return inHandler == reads; }, std::chrono::seconds(1));
    ASSERT_EQ(inHandler, reads);
    EXPECT_EQ(context()->InFlightCount, idle + reads);

    // Must not return before the last read is finished. The finished count and the read statuses
    // are checked straight afterwards without further waiting.
    EXPECT_EQ(sendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(destroyed_);
    EXPECT_EQ(finished, reads);
    for (int i = 0; i < reads; ++i)
        EXPECT_EQ(readStatus(sent[i]), STATUS_SUCCESS) << "read " << i;
    // The device stopped only after the last READ had finished.
    std::vector<std::string> names = hooks().hookNames();
    // Searches from the back, because the last read to finish is the one that matters.
    auto lastRead = std::find(names.rbegin(), names.rend(), "ReadFinished");
    auto stop = std::find(names.begin(), names.end(), "DeviceStop");
    ASSERT_NE(lastRead, names.rend());
    ASSERT_NE(stop, names.end());
    // Turns the reverse iterator into a forward index. In a list of five names with the match at
    // index 3, rend minus lastRead is 4, and taking 1 off gives 3. DeviceStop has to come at a
    // higher index.
    EXPECT_GT(stop - names.begin(), names.rend() - lastRead - 1);
    EXPECT_EQ(hooks().count("DeviceRemoved"), 1u);
}

// Each processor count is combined with each of the eight seeds, since an ordering mistake between
// removal and reads may show up in only some interleavings.
INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, SeededRemovalTest,
                         ::testing::Combine(kProcessorCounts, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u)));

} // namespace
} // namespace tq58::test
