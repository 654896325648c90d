// The receive engine on the scripted device: transfers sized to the ring's
// free space, the receive rules as data enters the ring, the pause when the
// ring is nearly full and the restart when a read makes room, small rings,
// stalls, and the one transfer in flight under restarts and kills that race.
#include "data_path_fixture.h"

#include <functional>

namespace tq58::test {
namespace {

using ReceiveTest = DataPathTest;

TEST_F(ReceiveTest, OpenResetsThePipeThenAsksForWholePacketsAtTheRingBase)
{
    openDataPort();
    PortContext *port = portContext();
    ASSERT_NE(port->BulkInPipe, nullptr);
    EXPECT_EQ(hc_->transfers(port_, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).size(), 1u);
    EXPECT_EQ(transfersOut(), 1u);
    ULONG space = std::min<ULONG>(port->RingSize - 1, port->BulkInPipe->MaximumTransferSize);
    EXPECT_EQ(port->ReceiveUrb->UrbBulkOrInterruptTransfer.TransferBuffer, port->Ring->Base);
    EXPECT_EQ(port->ReceiveUrb->UrbBulkOrInterruptTransfer.TransferBufferLength, space / 64 * 64);
    EXPECT_EQ(port->PacketsRequested, space / 64);
}

struct RuleCase {
    const char *name;
    UCHAR wordLength;
    UCHAR escape;
    bool stripNul;
    std::vector<uint8_t> received;
    std::vector<uint8_t> stored;
};

class ReceiveRuleTest : public DataPathTest, public ::testing::WithParamInterface<RuleCase> {};

// The device writes straight into the ring: the rules that drop bytes or
// insert them work on data already in place.
TEST_P(ReceiveRuleTest, RingHoldsWhatTheRulesMakeOfTheData)
{
    const RuleCase &rule = GetParam();
    openDataPort();
    ASSERT_EQ(client().setLineControl(rule.wordLength, NO_PARITY, STOP_BIT_1), STATUS_SUCCESS);
    if (rule.escape != 0) {
        ASSERT_EQ(client().call(IOCTL_SERIAL_LSRMST_INSERT, {rule.escape})->status(), STATUS_SUCCESS);
    }
    if (rule.stripNul) {
        SERIAL_HANDFLOW handflow = client().handflow();
        handflow.FlowReplace |= SERIAL_NULL_STRIPPING;
        ASSERT_EQ(client().setHandflow(handflow), STATUS_SUCCESS);
    }
    push(rule.received);
    EXPECT_EQ(drain(), rule.stored);
    EXPECT_EQ(portContext()->Statistics.ReceivedCount, rule.received.size());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ReceiveRuleTest,
    ::testing::Values(RuleCase{"SevenBitMask", 7, 0, false, {0xC1, 0x41, 0xFF}, {0x41, 0x41, 0x7F}},
                      RuleCase{"NulStripping", 8, 0, true, {0x41, 0x00, 0x42, 0x00, 0x00, 0x43}, {0x41, 0x42, 0x43}},
                      RuleCase{"Escape", 8, 0xFF, false, {0xFF}, {0xFF, 0x00}},
                      RuleCase{"EscapesInPlace", 8, 0xFF, false, {0x01, 0xFF, 0xFF, 0x02, 0xFF, 0x03},
                               {0x01, 0xFF, 0x00, 0xFF, 0x00, 0x02, 0xFF, 0x00, 0x03}},
                      RuleCase{"EscapeAndStripping", 8, 0xFF, true, {0x00, 0xFF, 0x00, 0x01, 0xFF},
                               {0xFF, 0x00, 0x01, 0xFF, 0x00}},
                      RuleCase{"MaskedEscape", 7, 0x7F, false, {0xFF, 0x01}, {0x7F, 0x00, 0x01}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, EventCharactersAreReportedOnceAndLeaveABacklog)
{
    openDataPort();
    SERIAL_CHARS chars{};
    chars.EventChar = 0x0D;
    ASSERT_EQ(client().call(IOCTL_SERIAL_SET_CHARS, bytesOf(chars))->status(), STATUS_SUCCESS);
    portContext()->WaitMask = SERIAL_EV_RXFLAG | SERIAL_EV_RXCHAR;
    push({0x0D, 0x41, 0x0D, 0x0D});
    EXPECT_EQ(portContext()->EventCharBacklog, 2);
    EXPECT_EQ(portContext()->EventsFound, ULONG(SERIAL_EV_RXFLAG | SERIAL_EV_RXCHAR));
    EXPECT_EQ(drain(), (std::vector<uint8_t>{0x0D, 0x41, 0x0D, 0x0D}));
}

// A 512-byte ring with 64-byte packets: reception pauses with two packets
// of room left, reports the ring 80 % full, and a read that makes room
// restarts it; nothing is lost.
TEST_F(ReceiveTest, NearlyFullRingPausesReceptionUntilAReadMakesRoom)
{
    openDataPort(PortModel::SmallRing);
    portContext()->WaitMask = SERIAL_EV_RX80FULL;
    std::vector<uint8_t> sent = pattern(600);
    push(sent);
    EXPECT_EQ(transfersOut(), 0u) << "paused";
    EXPECT_EQ(portContext()->EventsFound & SERIAL_EV_RX80FULL, ULONG(SERIAL_EV_RX80FULL));

    setReadTimeouts(MAXULONG, 0, 0);
    auto first = read(40);
    ASSERT_TRUE(first->wait(1ms));
    machine().runUntilIdle();
    EXPECT_EQ(transfersOut(), 0u) << "still more than ring size - two packets in the ring";
    auto second = read(100);
    ASSERT_TRUE(second->wait(1ms));
    machine().runUntilIdle();
    std::vector<uint8_t> got = concat(first->output(), second->output());
    for (int i = 0; i < 10 && got.size() < sent.size(); ++i) {
        got = concat(got, drain());
        machine().runUntilIdle();
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(portContext()->Statistics.BufferOverrunErrorCount, 0u);
    EXPECT_EQ(transfersOut(), 1u) << "running again";
}

// A ring of 512 bytes with 512-byte packets cannot keep two packets free:
// reception goes on while a packet fits, into the packet buffer.
TEST_F(ReceiveTest, RingNoLargerThanTwoPacketsKeepsReceiving)
{
    openDataPort(PortModel::SmallRing, 512);
    std::vector<uint8_t> sent;
    for (int piece = 0; piece < 6; ++piece) {
        std::vector<uint8_t> bytes = pattern(100, uint8_t(piece * 100));
        push(bytes);
        sent = concat(sent, bytes);
        EXPECT_EQ(transfersOut(), 1u) << "piece " << piece;
        if (piece % 2 == 1) {
            EXPECT_EQ(drain(), std::vector<uint8_t>(sent.end() - 200, sent.end()));
        }
    }
    EXPECT_EQ(portContext()->Statistics.BufferOverrunErrorCount, 0u);
}

// A packet larger than the ring's room: the bytes that fit are kept, the
// rest is counted as an overrun, and reception resumes after a read.
TEST_F(ReceiveTest, PacketThatDoesNotFitIsAnOverrun)
{
    openDataPort(PortModel::SmallRing, 512);
    push(pattern(512));
    EXPECT_EQ(portContext()->Statistics.BufferOverrunErrorCount, 1u);
    EXPECT_EQ(portContext()->ErrorWord & SERIAL_ERROR_QUEUEOVERRUN, ULONG(SERIAL_ERROR_QUEUEOVERRUN));
    EXPECT_EQ(drain(), pattern(511));
    machine().runUntilIdle();
    push({1, 2, 3});
    EXPECT_EQ(drain(), (std::vector<uint8_t>{1, 2, 3}));
}

// With the write pointer 40 bytes before the ring's end the transfer goes to
// the packet buffer, and its bytes wrap round to the ring's base.
TEST_F(ReceiveTest, PacketBufferDataWrapsAtTheRingEnd)
{
    openDataPort(PortModel::SmallRing);
    // 400 bytes into the ring, then a packet, then 8 bytes through the
    // packet buffer: the write pointer stops 40 bytes before the end.
    push(pattern(400));
    ASSERT_EQ(drain(), pattern(400));
    machine().runUntilIdle();
    push(pattern(72, 0x10));
    ASSERT_EQ(drain(), pattern(72, 0x10));
    machine().runUntilIdle();
    PortContext *port = portContext();
    ASSERT_EQ(port->Ring->WritePointer, port->Ring->End - 40);
    EXPECT_EQ(port->ReceiveUrb->UrbBulkOrInterruptTransfer.TransferBuffer, port->PacketBuffer);
    push(pattern(64, 0x80));
    EXPECT_EQ(port->Ring->WritePointer, port->Ring->Base + 24);
    std::vector<uint8_t> got = drain();
    EXPECT_EQ(got.size(), 64u);
    EXPECT_EQ(got, pattern(64, 0x80));
}

TEST_F(ReceiveTest, StallIsFollowedByAPipeResetAndANewTransfer)
{
    openDataPort();
    device_->failEndpoint(kBulkIn, devices::UsbFault::stall());
    push({1, 2, 3});
    push({4, 5});
    EXPECT_EQ(hc_->transfers(port_, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).size(), 2u);
    EXPECT_FALSE(device_->endpointHalted(kBulkIn));
    EXPECT_EQ(transfersOut(), 1u);
    std::vector<uint8_t> got = drain();
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(std::vector<uint8_t>(got.end() - 2, got.end()), (std::vector<uint8_t>{4, 5}));
}

// The pipe reset waits on the default pipe, where a control request the
// close has not reached yet may hold it for good: the close cancels it.
TEST_F(ReceiveTest, CloseWhileThePipeResetIsAtTheDeviceCancelsIt)
{
    ASSERT_TRUE(plug().has_value());
    device_->failControl(devices::ControlMatch::request(0x02, USB_REQUEST_CLEAR_FEATURE),
                         devices::UsbFault::neverCompletes());
    client_.emplace(openPort());
    machine().runUntilIdle();
    ASSERT_EQ(transfersOut(), 1u);
    EXPECT_TRUE(portContext()->ReceiveInFlight);
    EXPECT_EQ(client().close(), STATUS_SUCCESS);
    EXPECT_EQ(transfersOut(), 0u);
    EXPECT_FALSE(portContext()->ReceiveInFlight);
    auto resets = hc_->transfers(port_, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    ASSERT_FALSE(resets.empty());
    EXPECT_EQ(resets.back().endpoint, kBulkIn);
    EXPECT_EQ(resets.back().usbdStatus, USBD_STATUS_CANCELED);

    client_.emplace(openPort());
    push({1, 2, 3});
    EXPECT_EQ(drain(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(ReceiveTest, ReopenedPortReceivesAgain)
{
    openDataPort();
    push({1});
    ASSERT_EQ(client().close(), STATUS_SUCCESS);
    EXPECT_EQ(transfersOut(), 0u);
    EXPECT_EQ(portContext()->PacketBuffer, nullptr);
    client_.emplace(openPort());
    push({2, 3});
    EXPECT_EQ(drain().back(), 3);
}

TEST_F(ReceiveTest, ZeroMaximumPacketSizeRefusesTheOpen)
{
    ASSERT_TRUE(plug(PortModel::Plain, 0).has_value());
    SerialClient client(*io_);
    EXPECT_FALSE(NT_SUCCESS(client.open(u"\\\\.\\COM3")));
    EXPECT_EQ(transfersOut(), 0u);
}

// Restarts that race each other or a kill send the one receive IRP once,
// and never after the kill looked.
class ReceiveRaceTest : public DataPathTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }

    void restartFromThread(const char *name)
    {
        machine().spawnThread(name, [this] { portContext()->Protocol->RestartReceive(portDevice()); });
    }

    // Runs the body on a thread of its own after that many yields, so that
    // each round of a sweep meets the close at another point.
    void afterYields(const char *name, int yields, std::function<void()> body)
    {
        machine().spawnThread(name, [this, yields, body = std::move(body)] {
            for (int i = 0; i < yields; ++i)
                machine().yield();
            body();
        });
    }

    // The close of a round leaves no transfer out; the next round reopens.
    void closeLeavesNothingOutThenReopen(int round)
    {
        ASSERT_EQ(client().close(), STATUS_SUCCESS);
        machine().runUntilIdle();
        EXPECT_EQ(transfersOut(), 0u) << "round " << round;
        EXPECT_FALSE(portContext()->ReceiveInFlight) << "round " << round;
        EXPECT_EQ(portContext()->PacketBuffer, nullptr);
        device_->clearFaults();
        client_.emplace(openPort());
        machine().runUntilIdle();
        drain();
    }

    void closeAndUnplug()
    {
        client().close();
        unplug();
        expectNothingLeft();
    }
};

TEST_P(ReceiveRaceTest, RestartsWhileATransferIsOutSendNoSecond)
{
    openDataPort(PortModel::SmallRing);
    ASSERT_EQ(transfersOut(), 1u);
    restartFromThread("first restart");
    restartFromThread("second restart");
    machine().runUntilIdle();
    EXPECT_EQ(transfersOut(), 1u);
    std::vector<uint8_t> sent = pattern(300);
    push(sent);
    EXPECT_EQ(drain(), sent);
}

TEST_P(ReceiveRaceTest, RestartRacingAKillSendsNothingAfterIt)
{
    openDataPort(PortModel::SmallRing);
    for (int round = 0; round < 24; ++round) {
        push(pattern(600));
        ASSERT_EQ(transfersOut(), 0u) << "paused";
        afterYields("restart", round * 3, [this] { portContext()->Protocol->RestartReceive(portDevice()); });
        closeLeavesNothingOutThenReopen(round);
    }
    closeAndUnplug();
}

// A stall makes the completion reset the pipe from a worker; a close racing
// that reset cancels it or keeps it from going down, and waits for its end.
TEST_P(ReceiveRaceTest, CloseRacingAPipeResetLeavesNothingOut)
{
    openDataPort(PortModel::SmallRing);
    for (int round = 0; round < 16; ++round) {
        device_->failEndpoint(kBulkIn, devices::UsbFault::stall());
        afterYields("stall", round, [this] { device_->pushIn(kBulkIn, {1}); });
        closeLeavesNothingOutThenReopen(round);
    }
    closeAndUnplug();
}

INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, ReceiveRaceTest,
                         ::testing::Combine(::testing::Values(1u, 2u), ::testing::Range<uint64_t>(0, 12)));

} // namespace
} // namespace tq58::test
