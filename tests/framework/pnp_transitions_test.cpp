// The framework's Plug and Play transitions: start, the query and cancel
// pairs, stop and restart, surprise removal and removal, with the request
// admission that goes with each.
#include "pnp_test_stack.h"

namespace tq58::test {
namespace {

NTSTATUS FailingConfigure(PDEVICE_OBJECT) { return CurrentHooks().configureStatus; }

NTSTATUS RelationsKeepingTheIrp(DeviceContext *, PIRP irp, PIO_STACK_LOCATION, PUCHAR complete)
{
    CurrentHooks().calls.push_back("relations");
    *complete = 0;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS RelationsLeavingTheIrp(DeviceContext *, PIRP, PIO_STACK_LOCATION, PUCHAR)
{
    CurrentHooks().calls.push_back("relations");
    return STATUS_INSUFFICIENT_RESOURCES;
}

class PnpTest : public FrameworkStackTest {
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
    PIRP read = sendRead(&status);
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_EQ(hooks().count("read"), 0);

    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STARTED));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_ACCEPT));
    EXPECT_EQ(context()->NotStarted, 0);
    EXPECT_EQ(hooks().count("started"), 1);
    EXPECT_EQ(hooks().count("read"), 1);
    EXPECT_EQ(readStatus(read), STATUS_SUCCESS);
}

TEST_F(PnpTest, FailedConfigurationLeavesTheDeviceNewWithRequestsHeld)
{
    personality_.Configure = FailingConfigure;
    hooks().configureStatus = STATUS_DEVICE_DATA_ERROR;
    plug();
    EXPECT_EQ(start(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(state(), ULONG(PNP_STATE_NEW));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_HOLD));
    EXPECT_EQ(hooks().count("started"), 0);
    NTSTATUS status;
    PIRP read = sendRead(&status);
    EXPECT_EQ(status, STATUS_PENDING);

    // The configure hook stands in for the framework's configuration.
    hooks().configureStatus = STATUS_SUCCESS;
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(readStatus(read), STATUS_SUCCESS);
    EXPECT_EQ(context()->Configuration, nullptr);
}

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
    EXPECT_EQ(hooks().calls, (std::vector<std::string>{"started", "remove-query-accepted", "read",
                                                       "remove-query-cancelled"}));
}

TEST_F(PnpTest, QueryStopOfAClosedDeviceStopsItAndTheCancelStartsItAgain)
{
    startDevice();
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STOP_PENDING));
    EXPECT_EQ(hooks().count("stop"), 1);
    NTSTATUS status;
    PIRP read = sendRead(&status);
    EXPECT_EQ(status, STATUS_PENDING);

    hooks().startedStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(sendPnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(hooks().count("started"), 2);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STARTED));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_ACCEPT));
    // The READ held during the query is replayed through its gate.
    EXPECT_EQ(readStatus(read), STATUS_SUCCESS);
}

TEST_F(PnpTest, QueryStopTakesItsTimeInVirtualTime)
{
    startDevice();
    auto before = machine().now();
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_GE(machine().now() - before, std::chrono::milliseconds(100));
}

TEST_F(PnpTest, QueryStopOfAnOpenDeviceIsRefusedAndReleasesWhatWasHeld)
{
    startDevice();
    context()->OpenCount = 1;
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STARTED));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_ACCEPT));
    EXPECT_EQ(hooks().count("stop"), 0);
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
    auto calls = hooks().calls;
    EXPECT_EQ(sendPnp(GetParam().minor), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STARTED));
    EXPECT_EQ(context()->PreviousPnpState, ULONG(PNP_STATE_NEW));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_ACCEPT));
    EXPECT_EQ(hooks().calls, calls);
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
    EXPECT_EQ(context()->ConfigurationHandle, nullptr);
    EXPECT_EQ(device().currentConfiguration(), 0);
    ConfigurationTree *kept = tree();

    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STARTED));
    EXPECT_EQ(tree(), kept); // built once, kept across the restart
    EXPECT_EQ(device().currentConfiguration(), 1);
    EXPECT_EQ(setConfigurations(), (std::vector<uint16_t>{1, 0, 1}));
    EXPECT_EQ(hooks().count("started"), 2);
}

// A stop may not fail: when unconfiguring the device fails, the IRP still
// goes down and the lower stack completes it.
TEST_F(PnpTest, StopWhoseUnconfigureFailsStillReachesTheLowerStack)
{
    startDevice();
    device().failControl(devices::ControlMatch{.bmRequestType = 0x00, .bRequest = 0x09, .wValue = 0},
                         devices::UsbFault::status(USBD_STATUS_REQUEST_FAILED, STATUS_UNSUCCESSFUL));
    EXPECT_EQ(sendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_STOPPED));
    auto selections = transfers(URB_FUNCTION_SELECT_CONFIGURATION);
    ASSERT_FALSE(selections.empty());
    EXPECT_FALSE(NT_SUCCESS(selections.back().status));
    EXPECT_EQ(context()->NotStarted, 1);
}

TEST_F(PnpTest, RemovalFailsHeldRequestsStopsAndDestroys)
{
    startDevice();
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    NTSTATUS status;
    PIRP read = sendRead(&status);
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_EQ(sendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(destroyed_);
    EXPECT_EQ(readStatus(read), STATUS_DELETE_PENDING);
    EXPECT_EQ(hooks().calls, (std::vector<std::string>{"started", "remove-query-accepted", "stop", "device-removed",
                                                       "driver-context-destroyed"}));
    EXPECT_EQ(setConfigurations(), (std::vector<uint16_t>{1, 0}));
}

TEST_F(PnpTest, SurpriseRemovalRejectsAndRemovalStillTearsDown)
{
    startDevice();
    EXPECT_EQ(sendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(PNP_STATE_SURPRISE_REMOVED));
    EXPECT_EQ(ioState(), ULONG(IO_STATE_REJECT));
    EXPECT_EQ(context()->UsbRequestsRefused, 1);
    EXPECT_EQ(hooks().count("surprise-removal"), 1);
    hostController().disconnect(port_);

    // Requests now go down untouched instead of to the driver.
    NTSTATUS status;
    sendRead(&status);
    EXPECT_EQ(hooks().count("read"), 0);

    size_t selections = transferCount(URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(sendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(destroyed_);
    EXPECT_EQ(hooks().count("stop"), 1);
    // Nothing more is sent to a device that is gone.
    EXPECT_EQ(transferCount(URB_FUNCTION_SELECT_CONFIGURATION), selections);
}

TEST_F(PnpTest, SurpriseRemovalWithAHandleOpenDefersTheDestruction)
{
    startDevice();
    context()->OpenCount = 1;
    EXPECT_EQ(sendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(sendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_FALSE(destroyed_);
    EXPECT_EQ(context()->DeferredDestruction, 1);
    EXPECT_EQ(state(), ULONG(PNP_STATE_REMOVED));
    EXPECT_EQ(hooks().count("device-removed"), 0);

    // The last close finishes it (the serial driver's part).
    context()->OpenCount = 0;
    EXPECT_EQ(DestroyDevice(fdo_), STATUS_SUCCESS);
    destroyed_ = true;
    EXPECT_EQ(hooks().count("device-removed"), 1);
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
    DEVICE_CAPABILITIES capabilities{};
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_CAPABILITIES,
                      [&](PIO_STACK_LOCATION stack) { stack->Parameters.DeviceCapabilities.Capabilities = &capabilities; }),
              STATUS_SUCCESS);
    EXPECT_EQ(capabilities.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(capabilities.Version, 1);
    EXPECT_EQ(capabilities.Removable, GetParam().removable);
    EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
    // The hub reports D2 for S1 to S3.
    EXPECT_EQ(context()->IdleDeviceState, ULONG(PowerDeviceD2));
}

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
    personality_.DeviceRelations = RelationsLeavingTheIrp;
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_DEVICE_RELATIONS,
                      [](PIO_STACK_LOCATION stack) { stack->Parameters.QueryDeviceRelations.Type = BusRelations; }),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(hooks().count("relations"), 2);
}

NTSTATUS g_hookStatus = STATUS_SUCCESS;

NTSTATUS InterfaceHook(DeviceContext *, PIRP, PIO_STACK_LOCATION) { return g_hookStatus; }
NTSTATUS DeviceStateHook(PDEVICE_OBJECT, PIRP, PIO_STACK_LOCATION) { return g_hookStatus; }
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

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryHookTest,
    ::testing::Values(QueryHookCase{"InterfaceAnswered", IRP_MN_QUERY_INTERFACE, STATUS_SUCCESS, STATUS_SUCCESS},
                      QueryHookCase{"InterfaceNotAnswered", IRP_MN_QUERY_INTERFACE, STATUS_UNSUCCESSFUL,
                                    STATUS_NOT_SUPPORTED},
                      QueryHookCase{"DeviceStateAnswered", IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_SUCCESS,
                                    STATUS_SUCCESS},
                      QueryHookCase{"DeviceStateNotAnswered", IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_NO_MEMORY,
                                    STATUS_NOT_SUPPORTED},
                      QueryHookCase{"IdDisposedByTheHook", IRP_MN_QUERY_ID, STATUS_NO_MEMORY, STATUS_NO_MEMORY}),
    [](const ::testing::TestParamInfo<QueryHookCase> &info) { return std::string(info.param.name); });

TEST_F(PnpTest, UnhandledMinorPassesDownUntouched)
{
    startDevice();
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_RESOURCES), STATUS_NOT_SUPPORTED);
}

} // namespace
} // namespace tq58::test
