// The host controller's bus timing: with it on for a port, a bulk transfer
// completes at the end of the (micro)frame that carried its last packet, the
// device's transfers sharing the frames' packet slots in the order they go.
#include "usb_test_support.h"

namespace tq58::test {
namespace {

struct SpeedCase {
    const char *name;
    usb::UsbSpeed speed;
    uint16_t packetSize;
    uint32_t slots; // bulk packets per (micro)frame
    Duration frame;
};

constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x02;

class BusTimingTest : public UsbHostTest, public ::testing::WithParamInterface<SpeedCase> {
protected:
    void SetUp() override
    {
        UsbHostTest::SetUp();
        device_ = std::make_shared<ScriptableDevice>(
            TestDeviceDescriptor(0), std::vector<std::vector<uint8_t>>{TestConfiguration(GetParam().packetSize)});
        maximumTransferSize_ = 0x10000;
        plug();
        ASSERT_EQ(selectConfiguration(), STATUS_SUCCESS);
        hc().setBusTiming(port_, GetParam().speed);
    }

    uint32_t slots() const { return GetParam().slots; }
    uint32_t packetBytes() const { return GetParam().packetSize; }
    Duration frame() const { return GetParam().frame; }

    // Lets time reach the start of the next (micro)frame and returns it.
    Duration startOfNextFrame()
    {
        const Duration now = machine().now();
        const Duration start = (now / frame() + 1) * frame();
        machine().advanceTime(start - now);
        EXPECT_EQ(machine().now(), start);
        return start;
    }

    // A transfer of the given length on a pipe, sent now; its buffer lives
    // as long as the test.
    SentRequest &send(uint8_t endpoint, ULONG length, ULONG flags = 0)
    {
        buffers_.push_back(std::vector<uint8_t>(length, 0x5A));
        urbs_.push_back(std::make_unique<UrbBuffer>());
        const ULONG direction = endpoint & 0x80 ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
        BuildBulk(urbs_.back()->get(), pipe(endpoint), length ? buffers_.back().data() : nullptr, length,
                  direction | flags);
        return submit(urbs_.back()->get());
    }

    PURB lastUrb() { return urbs_.back()->get(); }

    // Expects the request to be still out just before `due` and done at it.
    void expectCompletesAt(SentRequest &sent, Duration due)
    {
        const Duration tick(1);
        ASSERT_LT(machine().now(), due);
        machine().advanceTime(due - tick - machine().now());
        EXPECT_FALSE(sent.done) << "done before " << due.count();
        machine().advanceTime(tick);
        ASSERT_TRUE(sent.done) << "not done at " << due.count();
        EXPECT_EQ(sent.completedAt, due);
    }

    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<std::unique_ptr<UrbBuffer>> urbs_;
};

TEST_P(BusTimingTest, FullPacketsTakeTheFramesTheyNeed)
{
    for (uint32_t packets : {1u, slots(), slots() + 1, 3 * slots()}) {
        SCOPED_TRACE(packets);
        const Duration start = startOfNextFrame();
        SentRequest &sent = send(kOut, packets * packetBytes());
        const Duration due = start + frame() * ((packets + slots() - 1) / slots());
        expectCompletesAt(sent, due);
        EXPECT_EQ(sent.status, STATUS_SUCCESS);
        EXPECT_EQ(lastUrb()->UrbBulkOrInterruptTransfer.TransferBufferLength, packets * packetBytes());
        EXPECT_EQ(hc().transferLog().back().completedAt, due);
    }
}

TEST_P(BusTimingTest, AMidFrameTransferGetsTheSlotsLeftInTheFrame)
{
    // Half a frame in, the slots that start at or after now are left.
    const uint32_t left = slots() - (slots() + 1) / 2;
    Duration start = startOfNextFrame();
    machine().advanceTime(frame() / 2);
    SentRequest &fits = send(kOut, left * packetBytes());
    expectCompletesAt(fits, start + frame());

    start = startOfNextFrame();
    machine().advanceTime(frame() / 2);
    SentRequest &spills = send(kOut, (left + 1) * packetBytes());
    expectCompletesAt(spills, start + 2 * frame());
}

TEST_P(BusTimingTest, AShortLastPacketTakesASlotOfItsOwn)
{
    Duration start = startOfNextFrame();
    SentRequest &oneFrame = send(kOut, slots() * packetBytes() - 1);
    expectCompletesAt(oneFrame, start + frame());

    start = startOfNextFrame();
    SentRequest &twoFrames = send(kOut, slots() * packetBytes() + 1);
    expectCompletesAt(twoFrames, start + 2 * frame());

    // IN: the device's short packet ends the transfer and counts.
    device().pushIn(kIn, std::vector<uint8_t>(slots() * packetBytes() + 10, 0x33));
    start = startOfNextFrame();
    SentRequest &in = send(kIn, 0x10000, USBD_SHORT_TRANSFER_OK);
    expectCompletesAt(in, start + 2 * frame());
    EXPECT_EQ(in.status, STATUS_SUCCESS);
    EXPECT_EQ(lastUrb()->UrbBulkOrInterruptTransfer.TransferBufferLength, slots() * packetBytes() + 10);
}

TEST_P(BusTimingTest, AZeroLengthPacketTakesASlotAndQueuedTransfersShareFrames)
{
    const Duration start = startOfNextFrame();
    SentRequest &most = send(kOut, (slots() - 1) * packetBytes());
    SentRequest &lastSlot = send(kOut, 0);
    SentRequest &nextFrame = send(kOut, 0);
    machine().runUntilIdle();
    EXPECT_EQ(hc().pendingRequests(port_), 3u);
    expectCompletesAt(lastSlot, start + frame());
    EXPECT_TRUE(most.done);
    EXPECT_EQ(most.completedAt, start + frame());
    expectCompletesAt(nextFrame, start + 2 * frame());
    EXPECT_EQ(device().receivedTransfers(kOut).size(), 3u);
}

TEST_P(BusTimingTest, INAndOUTShareTheFramesOfTheirDevice)
{
    device().loopBack(kOut, kIn);
    const Duration start = startOfNextFrame();
    SentRequest &in = send(kIn, slots() * packetBytes() / 2 + 1, USBD_SHORT_TRANSFER_OK);
    SentRequest &out = send(kOut, slots() * packetBytes() / 2 + 1);
    // The OUT's packets fill the frame as far as they go; the IN's, taking
    // the looped-back bytes, come after them and spill into the next frame.
    expectCompletesAt(out, start + frame());
    expectCompletesAt(in, start + 2 * frame());
    EXPECT_EQ(urbs_[0]->get()->UrbBulkOrInterruptTransfer.TransferBufferLength, slots() * packetBytes() / 2 + 1);
}

TEST_P(BusTimingTest, ATransferOnTheBusCompletesAsItWentWhenCancelled)
{
    const Duration start = startOfNextFrame();
    SentRequest &sent = send(kOut, 2 * slots() * packetBytes());
    machine().runUntilIdle();
    EXPECT_FALSE(IoCancelIrp(sent.irp));
    expectCompletesAt(sent, start + 2 * frame());
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
    EXPECT_EQ(device().received(kOut).size(), 2 * slots() * packetBytes());
}

TEST_P(BusTimingTest, UntimedAgainTransfersTakeNoBusTime)
{
    hc().setBusTiming(port_, usb::UsbSpeed::Untimed);
    EXPECT_EQ(hc().busTiming(port_), usb::UsbSpeed::Untimed);
    startOfNextFrame();
    const Duration start = machine().now();
    SentRequest &sent = send(kOut, 3 * slots() * packetBytes());
    machine().runUntilIdle();
    ASSERT_TRUE(sent.done);
    EXPECT_EQ(sent.completedAt, start);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, BusTimingTest,
    ::testing::Values(SpeedCase{"FullSpeed", usb::UsbSpeed::FullSpeed, 64, 19, std::chrono::milliseconds(1)},
                      SpeedCase{"HighSpeed", usb::UsbSpeed::HighSpeed, 512, 13, std::chrono::microseconds(125)}),
    [](const ::testing::TestParamInfo<SpeedCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test
