// FrameworkPnpLegacy, the Plug and Play handler of the legacy system
// (OsVersionCode 1), which also carries that system's power requests.
#include "usb_stack_fixture.h"

namespace tq58::test {
namespace {

// Runs the legacy Plug and Play handler on a simulated USB stack with the version code set to 1.
// SetUp chooses that code before any test plugs the device, and startDevice then brings it to the
// started state. Tests send single requests and read the result from the device context, the
// recorded hook names and the globals here. The hooks are plain functions without a context of
// their own, so they report through those globals, which are cleared before use.
std::vector<DEVICE_POWER_STATE> g_powerCalls;

VOID RecordDevicePower(PDEVICE_OBJECT, DEVICE_POWER_STATE state)
{
    g_powerCalls.push_back(state);
}

NTSTATUS AnswerInterface(DeviceContext *, PIRP, PIO_STACK_LOCATION)
{
    return STATUS_SUCCESS;
}

class LegacyPnpTest : public UsbStackTest {
protected:
    void SetUp() override
    {
        UsbStackTest::SetUp();
        setOsVersion(1);
        g_powerCalls.clear();
        personality_.DevicePower = RecordDevicePower;
    }
    void startDevice()
    {
        plug();
        ASSERT_EQ(start(), STATUS_SUCCESS);
    }
    // The state as a raw number: the legacy system may send any value.
    NTSTATUS sendSetPower(ULONG state)
    {
        // The raw number is copied over the State union, so a value such as 9 reaches the handler
        // without first being turned into a DEVICE_POWER_STATE.
        return sendPnp(IRP_MN_LEGACY_SET_POWER, [state](PIO_STACK_LOCATION stack) {
            stack->Parameters.Power.Type = DevicePowerState;
            memcpy(&stack->Parameters.Power.State, &state, sizeof(state));
        });
    }
};

TEST_F(LegacyPnpTest, StartAcceptsRequestsWithoutWakeOrSelectiveSuspend)
{
    plug();
    // The capabilities are already there before the start, as soon as the device is added.
    EXPECT_NE(context()->LegacyCapabilities, nullptr);
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(context()->PnpState, ULONG(PNP_STATE_STARTED));
    EXPECT_EQ(context()->IoState, ULONG(IO_STATE_ACCEPT));
    EXPECT_EQ(context()->SelectiveSuspendFlags, 0u);
}

TEST_F(LegacyPnpTest, RefusedQueryStopChangesNothing)
{
    startDevice();
    // Setting the count by hand stands in for an open handle, which makes the query fail. It goes
    // back to 0 below so that the second query is accepted.
    context()->OpenCount = 1;
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(context()->IoState, ULONG(IO_STATE_ACCEPT));
    EXPECT_EQ(context()->PnpState, ULONG(PNP_STATE_STARTED));
    context()->OpenCount = 0;

    EXPECT_EQ(sendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(context()->IoState, ULONG(IO_STATE_HOLD));
    EXPECT_EQ(sendPnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(context()->PnpState, ULONG(PNP_STATE_STARTED));
    // The refused query leaves no entry. The accepted one runs DeviceStop at once, before any stop
    // request arrives, and that is why the cancel has to call DeviceStarted a second time.
    EXPECT_EQ(hooks().hookNames(), (std::vector<std::string>{"DeviceStarted", "DeviceStop", "StopQueryAccepted",
                                                             "StopQueryCancelled", "DeviceStarted"}));
}

// The legacy system's query stop decides at once, without the settling
// pause of the other systems.
TEST_F(LegacyPnpTest, QueryStopTakesNoSettlingPause)
{
    startDevice();
    auto before = machine().now();
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    // Other systems pause for at least 100 ms of virtual time here, so staying under that bound
    // shows the pause is skipped.
    EXPECT_LT(machine().now() - before, std::chrono::milliseconds(100));
}

int g_legacyHookCalls = 0;

NTSTATUS CountingIrpHook(PDEVICE_OBJECT, PIRP, PIO_STACK_LOCATION)
{
    ++g_legacyHookCalls;
    return STATUS_SUCCESS;
}

class LegacyUnhandledMinorTest : public LegacyPnpTest, public ::testing::WithParamInterface<UCHAR> {};

// The legacy handler leaves these requests to the lower stack even when the
// driver has hooks for them.
TEST_P(LegacyUnhandledMinorTest, PassesDownWithoutCallingTheHook)
{
    personality_.QueryId = CountingIrpHook;
    personality_.PnpDeviceState = CountingIrpHook;
    g_legacyHookCalls = 0;
    startDevice();
    // The same setup serves both minors; IdType has a meaning only for the query for an ID.
    sendPnp(GetParam(), [](PIO_STACK_LOCATION stack) { stack->Parameters.QueryId.IdType = BusQueryDeviceID; });
    EXPECT_EQ(g_legacyHookCalls, 0);
    EXPECT_EQ(context()->PnpState, ULONG(PNP_STATE_STARTED));
}

INSTANTIATE_TEST_SUITE_P(Minors, LegacyUnhandledMinorTest,
                         ::testing::Values(UCHAR(IRP_MN_QUERY_ID), UCHAR(IRP_MN_QUERY_PNP_DEVICE_STATE)));

TEST_F(LegacyPnpTest, CapabilitiesPassThroughUnadjusted)
{
    startDevice();
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    EXPECT_EQ(
        sendPnp(IRP_MN_QUERY_CAPABILITIES,
                [&](PIO_STACK_LOCATION stack) { stack->Parameters.DeviceCapabilities.Capabilities = &capabilities; }),
        STATUS_SUCCESS);
    // The lower stack's answer comes back as it is: removable, and no surprise removal. For newer
    // systems the framework changes these fields, which would show here as a different value.
    EXPECT_EQ(capabilities.Removable, 1u);
    EXPECT_EQ(capabilities.SurpriseRemovalOK, 0u);
}

TEST_F(LegacyPnpTest, SetPowerRunsTheDevicePowerHookAroundTheLowerStack)
{
    startDevice();
    EXPECT_EQ(sendSetPower(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(context()->CurrentDeviceState, ULONG(PowerDeviceD3));
    EXPECT_EQ(context()->AgreedDeviceState, ULONG(PowerDeviceD3));
    // A state outside D1 to D3 counts as D3.
    EXPECT_EQ(sendSetPower(9), STATUS_SUCCESS);
    EXPECT_EQ(sendSetPower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(context()->CurrentDeviceState, ULONG(PowerDeviceD0));
    // The request for state 9 appears as the second D3, so the hook sees the corrected state and
    // not the raw number.
    EXPECT_EQ(g_powerCalls, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD3, PowerDeviceD0}));
}

TEST_F(LegacyPnpTest, QueryInterfaceAnsweredByTheHookCompletesThere)
{
    // The hook answers with success, and that status has to be the one the sender gets.
    personality_.QueryInterface = AnswerInterface;
    startDevice();
    EXPECT_EQ(sendPnp(IRP_MN_QUERY_INTERFACE), STATUS_SUCCESS);
}

} // namespace
} // namespace tq58::test
