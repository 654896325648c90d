// The handset's modem function as a CDC ACM device, driven through the
// simulated host controller: its class requests, its capability bits, its
// notifications on the interrupt pipe and its data interface settings.
#include "handset_host_fixture.h"

namespace tq58::test {
namespace {

using devices::HandsetAcmOptions;
using devices::kAcmCommFeatures;
using devices::kAcmLineRequests;
using devices::kAcmSendBreak;
using devices::kSerialStateDcd;
using devices::kSerialStateDsr;
using devices::kSerialStateRing;

// Plugs in a simulated handset with chosen modem options, sends it class requests and compares
// three views of the result: the request's status, the state the handset holds and the
// notifications read from the interrupt pipe. Tests plug first, because the pipes and the
// interface numbers come from the attached device. Notifications are read in the order they were
// raised, so each test takes its expected one before causing the next, or tells queued ones apart
// by their short last packet.
constexpr UCHAR kSetCommFeature = 0x02;
constexpr UCHAR kGetCommFeature = 0x03;
constexpr UCHAR kClearCommFeature = 0x04;
constexpr UCHAR kSetLineCoding = 0x20;
constexpr UCHAR kGetLineCoding = 0x21;
constexpr UCHAR kSetControlLineState = 0x22;
constexpr UCHAR kSendBreak = 0x23;
// The feature selector, sent as the request's value; the tests use 2 as a selector the modem
// refuses.
constexpr USHORT kAbstractState = 1;

// Builds the ten bytes of a SERIAL_STATE notification: an eight-byte header with the interface
// number and a data length of 2, then the state word, low byte first. Interface 2 with state
// 0x0003 gives A1 20 00 00 02 00 02 00 03 00. Only the low byte of the interface number is used.
std::vector<uint8_t> serialState(uint16_t interface, uint16_t state)
{
    return {0xA1,
            0x20,
            0x00,
            0x00,
            static_cast<uint8_t>(interface),
            0x00,
            0x02,
            0x00,
            static_cast<uint8_t>(state),
            static_cast<uint8_t>(state >> 8)};
}

// Leaves the other handset options at their defaults, so a test names just the ACM fields it
// changes.
HandsetOptions withAcm(HandsetAcmOptions acm)
{
    HandsetOptions options;
    options.acm = std::move(acm);
    return options;
}

class HandsetAcm : public HandsetHostTest {
protected:
    uint8_t notifyIn() { return handset().layout().modemNotifyIn; }
    // One notification as the driver reads it: transfers of the pipe's
    // packet size until a short one.
    std::vector<std::vector<uint8_t>> readNotificationPackets()
    {
        std::vector<std::vector<uint8_t>> packets;
        const ULONG packet = pipeInformation(notifyIn()).MaximumPacketSize;
        // Stops at a packet below the pipe's size or when a read does not complete. On an
        // eight-byte pipe a ten-byte notification arrives as 8 and 2, and the 2 ends the loop,
        // leaving later notifications for the next call.
        for (TransferResult r = read(notifyIn(), packet); r.done; r = read(notifyIn(), packet)) {
            packets.push_back(r.data);
            if (r.data.size() < packet)
                break;
        }
        return packets;
    }
};

TEST_F(HandsetAcm, LineCodingAndControlLinesReachTheModem)
{
    plug();
    // The rate is stored low byte first: 00 10 0E 00 is 0x000E1000.
    std::vector<uint8_t> coding{0x00, 0x10, 0x0E, 0x00, 0x02, 0x02, 0x07}; // 921600, 2 stop bits, even, 7 bits
    EXPECT_EQ(classOut(kSetLineCoding, 0, coding).status, STATUS_SUCCESS);
    EXPECT_EQ(handset().lineCoding(), coding);
    EXPECT_EQ(classIn(kGetLineCoding, 0, 7).data, coding);
    // A data stage shorter than a line coding is refused.
    EXPECT_EQ(classOut(kSetLineCoding, 0, {0x00, 0x10}).usbd, USBD_STATUS_STALL_PID);
    // The refused request must not have overwritten any part of the earlier coding.
    EXPECT_EQ(handset().lineCoding(), coding);

    // DTR raises DCD and DSR, a change of RTS alone reports nothing, dropping DTR
    // clears them.
    EXPECT_EQ(classOut(kSetControlLineState, 0x3).status, STATUS_SUCCESS);
    EXPECT_EQ(handset().controlLineState(), 0x3);
    EXPECT_EQ(read(notifyIn(), 16).data, serialState(modemInterface(), kSerialStateDcd | kSerialStateDsr));
    EXPECT_EQ(classOut(kSetControlLineState, 0x1).status, STATUS_SUCCESS);
    // Going from 0x3 to 0x1 drops RTS and leaves DTR up, so there is nothing to deliver and the
    // read stays unfinished.
    EXPECT_FALSE(read(notifyIn(), 16).done);
    EXPECT_EQ(classOut(kSetControlLineState, 0x0).status, STATUS_SUCCESS);
    EXPECT_EQ(read(notifyIn(), 16).data, serialState(modemInterface(), 0));

    // 0xFFFF holds the break on until a second request with 0 ends it.
    EXPECT_EQ(classOut(kSendBreak, 0xFFFF).status, STATUS_SUCCESS);
    EXPECT_EQ(handset().breakState(), 0xFFFF);
    EXPECT_EQ(classOut(kSendBreak, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(handset().breakState(), 0);
}

// Which requests the modem takes for a given bmCapabilities.
struct CapabilityCase {
    const char *name;
    uint8_t capabilities;
    // Expected to succeed or not, by group: line coding and control lines, break, and the feature
    // requests.
    bool lineRequests, sendBreak, commFeatures;
};

class HandsetAcmCapabilities : public HandsetAcm, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(HandsetAcmCapabilities, RequestsWithoutTheirBitStall)
{
    const CapabilityCase &c = GetParam();
    plug(withAcm({.capabilities = c.capabilities}));
    // The ACM descriptor announces the bits.
    const auto &config = handset().configurations()[0];
    // Without this flag a configuration that lacks the descriptor would skip the comparison and
    // pass unnoticed.
    bool found = false;
    // Steps from descriptor to descriptor by the length in each one's first byte, so a nine-byte
    // descriptor at 0 leads to offset 9. The bound keeps the capability byte at offset 3 inside
    // the buffer, and the walk relies on no length being zero.
    for (size_t at = 0; at + 4 <= config.size(); at += config[at])
        if (config[at + 1] == 0x24 && config[at + 2] == 0x02) {
            EXPECT_EQ(config[at + 3], c.capabilities);
            found = true;
            break;
        }
    EXPECT_TRUE(found);

    // Reduces a request to accepted or not, so it can be compared directly with the case's flag.
    auto outcome = [](const ControlResult &r) { return r.status == STATUS_SUCCESS; };
    // A valid full-length coding (0x0001C200 is 115200, 8 data bits), so a refusal can only come
    // from the missing capability bit and not from the data.
    EXPECT_EQ(outcome(classOut(kSetLineCoding, 0, {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08})), c.lineRequests);
    EXPECT_EQ(outcome(classIn(kGetLineCoding, 0, 7)), c.lineRequests);
    EXPECT_EQ(outcome(classOut(kSetControlLineState, 1)), c.lineRequests);
    EXPECT_EQ(outcome(classOut(kSendBreak, 0xFFFF)), c.sendBreak);
    EXPECT_EQ(outcome(classIn(kGetCommFeature, kAbstractState, 2)), c.commFeatures);
    EXPECT_EQ(outcome(classOut(kSetCommFeature, kAbstractState, {0x03, 0x00})), c.commFeatures);
    EXPECT_EQ(outcome(classOut(kClearCommFeature, kAbstractState)), c.commFeatures);
}

// The feature bit is tried alone as well as with the others, which shows that each group follows
// its own bit; with no bits set all seven requests must fail.
INSTANTIATE_TEST_SUITE_P(
    Bits, HandsetAcmCapabilities,
    ::testing::Values(CapabilityCase{"Default", kAcmLineRequests | kAcmSendBreak, true, true, false},
                      CapabilityCase{"CommFeatures", kAcmCommFeatures | kAcmLineRequests | kAcmSendBreak, true, true,
                                     true},
                      CapabilityCase{"CommFeaturesOnly", kAcmCommFeatures, false, false, true},
                      CapabilityCase{"None", 0, false, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HandsetAcm, AbstractStateIsReadWrittenAndCleared)
{
    // The power-up word is not zero, so that clearing the feature can be told from merely writing
    // zero.
    plug(withAcm({.capabilities = kAcmCommFeatures | kAcmLineRequests | kAcmSendBreak, .abstractState = 0x0002}));
    EXPECT_EQ(classIn(kGetCommFeature, kAbstractState, 2).data, (std::vector<uint8_t>{0x02, 0x00}));
    // Idle setting and data multiplexing, as a host enters idle.
    EXPECT_EQ(classOut(kSetCommFeature, kAbstractState, {0x03, 0x00}).status, STATUS_SUCCESS);
    // The data stage is low byte first: 03 00 is the word 0x0003.
    EXPECT_EQ(handset().abstractState(), 0x0003);
    EXPECT_EQ(classIn(kGetCommFeature, kAbstractState, 2).data, (std::vector<uint8_t>{0x03, 0x00}));
    // A one-byte read gets the low byte; clearing restores the power-up word.
    EXPECT_EQ(classIn(kGetCommFeature, kAbstractState, 1).data, (std::vector<uint8_t>{0x03}));
    EXPECT_EQ(classOut(kClearCommFeature, kAbstractState).status, STATUS_SUCCESS);
    EXPECT_EQ(handset().abstractState(), 0x0002);

    // Only ABSTRACT_STATE is a feature; a short data stage is refused.
    EXPECT_EQ(classIn(kGetCommFeature, 2, 2).usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(classOut(kSetCommFeature, kAbstractState, {0x01}).usbd, USBD_STATUS_STALL_PID);
    // Neither refused request may change the word, and the one-byte write must not set its low
    // half.
    EXPECT_EQ(handset().abstractState(), 0x0002);
}

TEST_F(HandsetAcm, AnEightBytePipeSplitsSerialState)
{
    plug(withAcm({.notificationPacketSize = 8}));
    EXPECT_EQ(pipeInformation(notifyIn()).MaximumPacketSize, 8);
    // Raising the carrier queues the notification that is read next.
    handset().setCarrier(true);
    auto packets = readNotificationPackets();
    std::vector<uint8_t> whole = serialState(modemInterface(), kSerialStateDcd);
    // Ten bytes over an eight-byte pipe make 8 + 2. The count is asserted first because the
    // packets are indexed below.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], std::vector<uint8_t>(whole.begin(), whole.begin() + 8));
    EXPECT_EQ(packets[1], std::vector<uint8_t>(whole.begin() + 8, whole.end()));
}

TEST_F(HandsetAcm, SerialStateHelpersFollowTheLines)
{
    plug();
    struct Step {
        std::function<void(HandsetDevice &)> push;
        // The word expected in the notification.
        uint16_t sent;
        // The word the handset holds afterwards; it differs from the sent one only for the ring,
        // which is not kept.
        uint16_t kept;
    } steps[] = {
        {[](HandsetDevice &h) { h.setCarrier(true); }, kSerialStateDcd, kSerialStateDcd},
        {[](HandsetDevice &h) { h.setDataSetReady(true); }, kSerialStateDcd | kSerialStateDsr,
         kSerialStateDcd | kSerialStateDsr},
        // A ring is reported once; the lines stay as they were.
        {[](HandsetDevice &h) { h.ring(); }, kSerialStateDcd | kSerialStateDsr | kSerialStateRing,
         kSerialStateDcd | kSerialStateDsr},
        {[](HandsetDevice &h) { h.setCarrier(false); }, kSerialStateDsr, kSerialStateDsr},
        {[](HandsetDevice &h) { h.pushSerialState(0x0040); }, 0x0040, 0x0040}, // an overrun
        {[](HandsetDevice &h) { h.setDataSetReady(false); }, 0x0040, 0x0040},
    };
    // The steps build on each other and cannot be reordered. After the carrier and data-set-ready
    // are up, dropping the carrier leaves DSR alone; pushing 0x0040 then replaces the whole word,
    // so DSR is gone too. The last step changes no bit, yet a notification is still expected.
    for (const Step &step : steps) {
        step.push(handset());
        EXPECT_EQ(read(notifyIn(), 16).data, serialState(modemInterface(), step.sent));
        EXPECT_EQ(handset().serialState(), step.kept);
    }
}

TEST_F(HandsetAcm, OversizeAndVendorNotifications)
{
    plug(withAcm({.notificationPacketSize = 8}));
    handset().pushOversizeNotification();
    // Both notifications are queued before anything is read, so this also checks that the packets
    // of one do not run into the other.
    handset().pushVendorNotification(0x45, 0x1234, {0xAA});
    // 8 header bytes and 121 data bytes: 16 full packets and a short one.
    auto packets = readNotificationPackets();
    // 8 + 121 is 129 bytes, or 16 * 8 + 1.
    ASSERT_EQ(packets.size(), 17u);
    EXPECT_EQ(packets[0],
              (std::vector<uint8_t>{0xA1, 0x20, 0x00, 0x00, static_cast<uint8_t>(modemInterface()), 0x00, 121, 0x00}));
    // The second packet starts with the data, whose first byte is the low byte of the state word.
    EXPECT_EQ(packets[1][0], kSerialStateDcd | kSerialStateDsr | kSerialStateRing);
    EXPECT_EQ(packets[16].size(), 1u);
    // The one-byte packet ended the first call, so this one starts at the vendor notification:
    // eight header bytes, with 0x1234 sent as 34 12, and then its single data byte.
    packets = readNotificationPackets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0],
              (std::vector<uint8_t>{0xC1, 0x45, 0x34, 0x12, static_cast<uint8_t>(modemInterface()), 0x00, 0x01, 0x00}));
    EXPECT_EQ(packets[1], std::vector<uint8_t>{0xAA});
}

TEST_F(HandsetAcm, IdleDataSettingHasNoPipes)
{
    plug(withAcm({.idleDataSetting = true}));
    const auto &layout = handset().layout();
    // The interface starts in setting 0, which has no endpoints, so there are no data pipes until
    // setting 1 is selected.
    EXPECT_EQ(pipe(layout.modemDataIn), nullptr);
    EXPECT_EQ(pipe(layout.modemDataOut), nullptr);
    ASSERT_EQ(selectInterface(layout.modemDataInterface, 1, 2), STATUS_SUCCESS);
    EXPECT_EQ(handset().alternateSetting(layout.modemDataInterface), 1);
    // The write below needs this pipe, so the test stops here if selecting the setting did not
    // open it.
    ASSERT_NE(pipe(layout.modemDataOut), nullptr);
    // The modem's answer shows that the new pipes carry data in both directions.
    EXPECT_EQ(write(layout.modemDataOut, std::string("AT\r")), STATUS_SUCCESS);
    EXPECT_EQ(modemText(), "\r\nOK\r\n");
    // Back to the idle setting.
    EXPECT_EQ(selectInterface(layout.modemDataInterface, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(handset().alternateSetting(layout.modemDataInterface), 0);
}

TEST_F(HandsetAcm, BusResetReturnsTheModemToPowerUp)
{
    // The feature bit is needed for the abstract state request below to be taken; were it refused,
    // the word would be zero before the reset and the check would prove nothing.
    plug(withAcm({.capabilities = kAcmCommFeatures | kAcmLineRequests | kAcmSendBreak}));
    // These three requests move each checked state off zero before the reset; raising DTR also
    // sets the DCD and DSR bits of the serial state.
    classOut(kSetControlLineState, 0x3);
    classOut(kSetCommFeature, kAbstractState, {0x03, 0x00});
    classOut(kSendBreak, 0xFFFF);
    handset().busReset();
    EXPECT_EQ(handset().controlLineState(), 0);
    // Zero is the power-up word here because the options leave the abstract state at its default.
    EXPECT_EQ(handset().abstractState(), 0);
    EXPECT_EQ(handset().serialState(), 0);
    EXPECT_EQ(handset().breakState(), 0);
}

} // namespace
} // namespace tq58::test
