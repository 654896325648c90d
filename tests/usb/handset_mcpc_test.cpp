// The MCPC shape's operational-mode requests through the simulated host
// controller: what the handset does with each, and its confirmations on the
// notification pipe (at once, late, never, stalled, unsolicited, with a mode
// report before them).
#include "handset_host_fixture.h"

namespace tq58::test {
namespace {

using devices::HandsetMcpcOptions;
using devices::HandsetShape;
using devices::McpcConfirmation;

constexpr UCHAR kSelectMode = 0x60;
constexpr UCHAR kActivate = 0x62;
constexpr UCHAR kDeactivate = 0x63;

using Bytes = std::vector<uint8_t>;

class HandsetMcpc : public HandsetHostTest {
protected:
    void plugMcpc(HandsetMcpcOptions mcpc = {})
    {
        HandsetOptions options;
        options.shape = HandsetShape::Mcpc;
        options.mcpc = mcpc;
        plug(options);
    }
    // A host-to-device vendor request addressed to the modem's control interface; `data` is its
    // data stage and may be empty.
    ControlResult request(UCHAR bRequest, USHORT wValue, Bytes data = {})
    {
        return control(URB_FUNCTION_VENDOR_INTERFACE, false, bRequest, wValue, modemInterface(), std::move(data));
    }
    // The eight-byte notification header as the handset sends it: 0xC1 marks device-to-host,
    // vendor, interface. wValue goes low byte first, so 0x0003 becomes 03 00. The last two bytes
    // are a data length of zero.
    Bytes vendorNotification(uint8_t code, uint16_t wValue)
    {
        return {0xC1,
                code,
                static_cast<uint8_t>(wValue),
                static_cast<uint8_t>(wValue >> 8),
                static_cast<uint8_t>(modemInterface()),
                0x00,
                0x00,
                0x00};
    }
    // Asks for 16 bytes although a notification has 8, so surplus bytes would show up in the
    // comparison.
    TransferResult readNotification(Duration wait = std::chrono::milliseconds(100))
    {
        return read(handset().layout().modemNotifyIn, 16, wait);
    }
};

TEST_F(HandsetMcpc, RequestsChangeTheModesAndAreConfirmed)
{
    plugMcpc();
    // The second data byte becomes the mode (0x03) and wValue the link (0x0001). The confirmation
    // repeats wValue, not the mode.
    EXPECT_EQ(request(kActivate, 0x0001, {0x02, 0x03}).status, STATUS_SUCCESS);
    EXPECT_TRUE(handset().mcpcActive());
    EXPECT_EQ(handset().mcpcLink(), 0x0001);
    EXPECT_EQ(handset().mcpcMode(), 0x03);
    // Read before the next request goes out, so the following read cannot be satisfied by this
    // confirmation.
    EXPECT_EQ(readNotification().data, vendorNotification(0x31, 0x0001));

    EXPECT_EQ(request(kSelectMode, 0x0003).status, STATUS_SUCCESS);
    EXPECT_EQ(handset().mcpcSelectedMode(), 0x03);
    EXPECT_EQ(readNotification().data, vendorNotification(0x31, 0x0003));

    EXPECT_EQ(request(kDeactivate, 0x0001).status, STATUS_SUCCESS);
    EXPECT_FALSE(handset().mcpcActive());
    // Deactivation also clears the mode selected in the step before, from 3 back to 0.
    EXPECT_EQ(handset().mcpcSelectedMode(), 0);
    EXPECT_EQ(readNotification().data, vendorNotification(0x31, 0x0001));
    EXPECT_EQ(handset().mcpcRequests().size(), 3u);
    // Nothing came unasked.
    EXPECT_FALSE(readNotification().done);
}

// How a confirmation comes, and when.
struct ConfirmationCase {
    const char *name;
    HandsetMcpcOptions mcpc;
    // What the activation itself returns; the handset must be active afterwards exactly when this
    // is a success.
    NTSTATUS requestStatus;
    // The confirmation is there after this much virtual time (none: never).
    std::optional<Duration> after;
};

class HandsetMcpcConfirmation : public HandsetMcpc, public ::testing::WithParamInterface<ConfirmationCase> {};

TEST_P(HandsetMcpcConfirmation, ComesAsConfigured)
{
    const ConfirmationCase &c = GetParam();
    plugMcpc(c.mcpc);
    // Taken before the request, so virtual time spent in the request counts towards the delay.
    const Duration start = machine().now();
    ControlResult result = request(kActivate, 0x0001, {0x02, 0x01});
    EXPECT_EQ(result.status, c.requestStatus);
    EXPECT_EQ(handset().mcpcActive(), NT_SUCCESS(c.requestStatus));
    if (!c.after) {
        // Three seconds is longer than the longest delay in these cases, so a confirmation that
        // was merely late would be caught.
        EXPECT_FALSE(readNotification(std::chrono::seconds(3)).done);
        return;
    }
    // Not a moment before it is due, then it is there.
    const Duration early = *c.after - std::chrono::milliseconds(1) - (machine().now() - start);
    // If the request takes no virtual time, a delay of 1500 ms gives an early wait of 1499 ms. For
    // an immediate confirmation the value is negative and this step is skipped.
    if (early > Duration::zero()) {
        EXPECT_FALSE(readNotification(early).done);
    }
    TransferResult confirmation = readNotification(std::chrono::milliseconds(50));
    ASSERT_TRUE(confirmation.done);
    EXPECT_EQ(confirmation.data, vendorNotification(0x31, 0x0001));
    // The millisecond of tolerance matches the one taken off the early wait.
    EXPECT_GE(machine().now() - start, *c.after - std::chrono::milliseconds(1));
}

// "Late" sets no delay and so pins the default at 1500 ms; "LateByTwoSeconds" sets its own. A
// stalled request fails, leaves the handset inactive and brings no confirmation.
INSTANTIATE_TEST_SUITE_P(
    Kinds, HandsetMcpcConfirmation,
    ::testing::Values(
        ConfirmationCase{"Immediate", {}, STATUS_SUCCESS, Duration::zero()},
        ConfirmationCase{
            "Late", {.confirmation = McpcConfirmation::Late}, STATUS_SUCCESS, std::chrono::milliseconds(1500)},
        ConfirmationCase{"LateByTwoSeconds",
                         {.confirmation = McpcConfirmation::Late, .confirmationDelay = std::chrono::milliseconds(2000)},
                         STATUS_SUCCESS,
                         std::chrono::milliseconds(2000)},
        ConfirmationCase{"None", {.confirmation = McpcConfirmation::None}, STATUS_SUCCESS, std::nullopt},
        ConfirmationCase{"Stalled", {.stall = true}, STATUS_UNSUCCESSFUL, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HandsetMcpc, ConfirmationsChangeWhilePluggedIn)
{
    plugMcpc();
    EXPECT_EQ(request(kActivate, 0x0001, {0x02, 0x01}).status, STATUS_SUCCESS);
    EXPECT_EQ(readNotification().data, vendorNotification(0x31, 0x0001));
    // Silences the confirmation alone: the deactivation below is still carried out.
    handset().mcpcOptions().confirmation = McpcConfirmation::None;
    EXPECT_EQ(request(kDeactivate, 0x0001).status, STATUS_SUCCESS);
    EXPECT_FALSE(handset().mcpcActive());
    EXPECT_FALSE(readNotification(std::chrono::seconds(2)).done);
    handset().mcpcOptions().stall = true;
    // With the stall on, the request is refused and the handset stays inactive from the
    // deactivation before.
    EXPECT_EQ(request(kActivate, 0x0001, {0x02, 0x01}).usbd, USBD_STATUS_STALL_PID);
    EXPECT_FALSE(handset().mcpcActive());
}

TEST_F(HandsetMcpc, ALateConfirmationDiesWithAReset)
{
    plugMcpc({.confirmation = McpcConfirmation::Late});
    EXPECT_EQ(request(kActivate, 0x0001, {0x02, 0x01}).status, STATUS_SUCCESS);
    handset().busReset();
    EXPECT_FALSE(handset().mcpcActive());
    // Past the default delay of 1500 ms, so a confirmation that had survived the reset would be
    // waiting by now.
    machine().advanceTime(std::chrono::seconds(3));
    EXPECT_FALSE(readNotification().done);
}

TEST_F(HandsetMcpc, AModeReportPrecedesTheSelectionsConfirmation)
{
    plugMcpc({.reportModeOnSelect = true});
    EXPECT_EQ(request(kSelectMode, 0x0002).status, STATUS_SUCCESS);
    // Code 0x30 is the mode report, 0x31 the confirmation. Both carry the selected mode here, so
    // the code is what proves their order.
    EXPECT_EQ(readNotification().data, vendorNotification(0x30, 0x0002));
    EXPECT_EQ(readNotification().data, vendorNotification(0x31, 0x0002));
    // Activations are not reported.
    EXPECT_EQ(request(kActivate, 0x0001, {0x02, 0x02}).status, STATUS_SUCCESS);
    // The very next notification is the confirmation; a report queued before it would fail this
    // comparison.
    EXPECT_EQ(readNotification().data, vendorNotification(0x31, 0x0001));
    EXPECT_FALSE(readNotification().done);
}

TEST_F(HandsetMcpc, AnUnsolicitedConfirmationWaitsAfterConfiguration)
{
    plugMcpc({.unsolicitedConfirmation = true});
    EXPECT_EQ(readNotification().data, vendorNotification(0x31, 0x0000));
    EXPECT_FALSE(readNotification().done);
    // The confirmation came without a request, so none may be recorded.
    EXPECT_TRUE(handset().mcpcRequests().empty());
    // And the helpers, for a test to send one whenever it likes.
    handset().pushMcpcConfirmation(0x0007);
    // The mode byte 0x05 travels in wValue as 0x0005. Both notifications are queued before the
    // first read and come out in the order pushed, one per read.
    handset().pushModeReport(0x05);
    EXPECT_EQ(readNotification().data, vendorNotification(0x31, 0x0007));
    EXPECT_EQ(readNotification().data, vendorNotification(0x30, 0x0005));
}

} // namespace
} // namespace tq58::test
