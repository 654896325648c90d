// The device-presence watchdog: a port that no longer reports its device
// connected, or cannot be asked, is reported through the disconnect hook
// once.
#include "stub_bus_fixture.h"

namespace tq58::test {
namespace {

// CountDisconnect receives nothing but the context, so its count has to live at namespace scope.
// Each case zeroes it before installing the hook, or reports from an earlier case would leak in.
int g_disconnects = 0;
VOID CountDisconnect(DeviceContext *)
{
    ++g_disconnects;
}

struct PresenceCase {
    const char *name;
    // What the stub below answers to a port status query. The connected and disconnected cases
    // differ in bit 1 alone: 0x3 against 0x1.
    ULONG portStatus;
    NTSTATUS result;
    // Expected both as the number of hook calls and as the value of DisconnectReported, so it can
    // be only 0 or 1.
    int reports;
};

class PresenceTest : public StubBusTest, public ::testing::WithParamInterface<PresenceCase> {};

TEST_P(PresenceTest, ReportsALostDeviceOnce)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT device = addAndStart(createPdo());
    DeviceContext *context = GetDeviceContext(device);
    g_disconnects = 0;
    lower.portStatus = GetParam().portStatus;
    lower.portStatusResult = GetParam().result;
    context->Disconnect = CountDisconnect;
    CheckDevicePresence(context);
    // This second check, through the timer's entry point, finds the device just as lost as the
    // first did. Without the DisconnectReported latch the count would reach 2 instead of 1.
    PresenceTimerCallback(&context->PresenceTimer, context);
    EXPECT_EQ(GetParam().reports, g_disconnects);
    EXPECT_EQ(GetParam().reports, context->DisconnectReported);
}

INSTANTIATE_TEST_SUITE_P(Ports, PresenceTest,
                         ::testing::Values(PresenceCase{"connected", 0x3, STATUS_SUCCESS, 0},
                                           PresenceCase{"disconnected", 0x1, STATUS_SUCCESS, 1},
                                           PresenceCase{"query_fails", 0x3, STATUS_DEVICE_NOT_CONNECTED, 1}),
                         [](const ::testing::TestParamInfo<PresenceCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(StubBusTest, WithoutADisconnectHookThePresenceTimerAsksNothing)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT device = addAndStart(createPdo());
    DeviceContext *context = GetDeviceContext(device);
    // The count is compared with this snapshot rather than with zero, so requests sent while the
    // device was added and started do not matter.
    size_t before = lower.count(IRP_MJ_INTERNAL_DEVICE_CONTROL);
    PresenceTimerCallback(&context->PresenceTimer, context);
    EXPECT_EQ(before, lower.count(IRP_MJ_INTERNAL_DEVICE_CONTROL));
}

} // namespace
} // namespace tq58::test
