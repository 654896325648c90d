// The write engine as an application reaches it: writes going out on the
// bulk-OUT pipe in chunks, the packet-boundary options, flushes, time-outs,
// stalls, the padded framing, SERIAL_EV_TXEMPTY, devices that take part of
// a transfer or nothing of it, surprise removal, and the write time-out
// racing the transfer's completion on one and two processors.
#include "serial_port_fixture.h"

#include <algorithm>
#include <chrono>

namespace tq58::test {
namespace {

using namespace std::chrono_literals;

// The direction bit (0x80) is clear, so this addresses OUT endpoint 2. The same value is compared
// with the wIndex of clear-halt requests and with the endpoint of transfer records.
constexpr uint8_t kOut = 0x02;

// Byte i is seed + 7 * i modulo 256: pattern(3, 1) gives 1, 8, 15. As 7 is odd, the sequence
// repeats only after 256 bytes, so lost or repeated bytes show up in a comparison. Different seeds
// tell writes apart.
std::vector<uint8_t> pattern(size_t length, uint8_t seed = 0)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// Empty transfers stay in the list as 0. Comparing the received bytes alone would not show a
// zero-length packet, nor where one transfer ended and the next began.
std::vector<size_t> transferLengths(const std::vector<std::vector<uint8_t>> &transfers)
{
    std::vector<size_t> lengths;
    for (const auto &t : transfers)
        lengths.push_back(t.size());
    return lengths;
}

// The port is plugged in and opened before the test body runs. Tests that need another
// configuration, or want to look at the port before it is opened, use SerialPortTest directly.
class WriteTest : public SerialPortTest {
public:
    void SetUp() override
    {
        SerialPortTest::SetUp();
        // A fatal failure here makes GoogleTest skip the test body, so an empty client_ is never
        // dereferenced there. TearDown still runs, which is why it checks info_ first.
        ASSERT_TRUE(plug().has_value());
        client_.emplace(openPort());
    }

    void TearDown() override
    {
        // The staging buffer of a test that turned the framing on is the
        // test's own.
        if (info_ && portContext() != nullptr) {
            // This has to come before the base class takes the port down, while the context can
            // still be reached. The flag goes off before the pointer is cleared, so framing is
            // never on without a buffer.
            portContext()->FramingOn = 0;
            portContext()->StagingBuffer = nullptr;
        }
        SerialPortTest::TearDown();
    }

    SerialClient &client() { return *client_; }

    // Checks only that the request ends; its status is the caller's to check. EXPECT is used
    // because ASSERT cannot return from a function that has a result.
    sim::Request writeAndWait(std::vector<uint8_t> data)
    {
        auto request = client().write(std::move(data));
        EXPECT_TRUE(request->wait());
        return request;
    }

    // Call this with no write pending. The port context keeps a raw pointer into staging_, so the
    // vector must not be resized while the framing is on; the buffer is in place before the flag
    // is raised.
    void turnFramingOn()
    {
        staging_.assign(TRANSMIT_STAGING_SIZE, 0);
        portContext()->StagingBuffer = staging_.data();
        portContext()->FramingOn = 1;
    }

    // Resets of the bulk-OUT pipe (every open also resets the bulk-IN one).
    size_t pipeResets() const
    {
        auto resets = hc_->transfers(port_, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
        // A reset recorded as a control transfer names its pipe in the setup packet's wIndex, any
        // other record in its endpoint field. Without the filter the bulk-IN resets would be
        // counted too.
        return std::count_if(resets.begin(), resets.end(), [](const usb::UsbTransferRecord &r) {
            return r.control ? r.setup.wIndex == kOut : r.endpoint == kOut;
        });
    }

    // Optional because the port can be opened only once SetUp has plugged the device in, and
    // because a test may have to drop its handle before the end.
    std::optional<SerialClient> client_;
    std::vector<uint8_t> staging_;
};

TEST_F(WriteTest, WriteGoesOutOnTheBulkOutPipe)
{
    auto data = pattern(100);
    auto request = writeAndWait(data);
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->information(), 100u);
    EXPECT_EQ(device_->received(kOut), data);
    EXPECT_EQ(client().stats().TransmittedCount, 100u);
    // Back to zero: the bytes of a completed write no longer count as queued.
    EXPECT_EQ(portContext()->CharactersQueued, 0u);
}

TEST_F(WriteTest, ZeroLengthWriteCompletesAtOnceAndSendsNothing)
{
    auto request = writeAndWait({});
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->information(), 0u);
    EXPECT_TRUE(device_->receivedTransfers(kOut).empty());
}

struct ChunkCase {
    size_t length;
    // Expected transfer lengths, in the order in which the device gets them.
    std::vector<size_t> transfers;
};

class ChunkTest : public WriteTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkTest, WriteGoesOutInChunksOfTheMaximumTransferSize)
{
    const ChunkCase &c = GetParam();
    // Set on the open port's pipe before the write starts, so that every chunk is cut to this
    // limit.
    portContext()->BulkOutPipe->MaximumTransferSize = 4096;
    auto data = pattern(c.length);
    auto request = writeAndWait(data);
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->information(), c.length);
    EXPECT_EQ(transferLengths(device_->receivedTransfers(kOut)), c.transfers);
    EXPECT_EQ(device_->received(kOut), data);
}

// The cases lie around the limit: 4096 bytes fit one transfer with no empty one after it, 4097
// leave a single byte over, and 10000 make 4096 + 4096 + 1808.
INSTANTIATE_TEST_SUITE_P(Lengths, ChunkTest,
                         ::testing::Values(ChunkCase{1, {1}}, ChunkCase{4095, {4095}}, ChunkCase{4096, {4096}},
                                           ChunkCase{4097, {4096, 1}}, ChunkCase{10000, {4096, 4096, 1808}}),
                         [](const auto &info) { return std::to_string(info.param.length); });

TEST_F(WriteTest, CommStatusCountsTheBytesNotYetSent)
{
    // The two faults are used up in order: the first transfer takes 3 bytes, and the one sent for
    // the remaining 7 stays with the device.
    device_->failEndpoint(kOut, devices::UsbFault::shortReply(3));
    device_->failEndpoint(kOut, devices::UsbFault::neverCompletes());
    auto request = client().write(pattern(10));
    machine().advanceTime(1s);
    EXPECT_FALSE(request->done());
    EXPECT_EQ(client().commStatus().AmountInOutQueue, 7u);
    // The second transfer never completes by itself, so only a cancel can end the write. The 7
    // bytes must then leave the count as well.
    EXPECT_TRUE(request->cancel());
    ASSERT_TRUE(request->wait());
    EXPECT_EQ(request->status(), STATUS_CANCELLED);
    EXPECT_EQ(client().commStatus().AmountInOutQueue, 0u);
}

TEST_F(WriteTest, StalledWriteWhosePipeWentAwayStillEnds)
{
    // The transfer is held and the machine run until idle, so that it is certainly out before the
    // pipe pointer is cleared below.
    device_->holdOut(kOut, true);
    auto request = client().write(pattern(10));
    machine().runUntilIdle();
    // As a close clears the pipes while the transfer is out.
    PUSBD_PIPE_INFORMATION pipe = portContext()->BulkOutPipe;
    portContext()->BulkOutPipe = nullptr;
    // The stall is set up while the transfer is still held; releasing it then ends it with that
    // fault, at a moment when the port has no bulk-OUT pipe.
    device_->failEndpoint(kOut, devices::UsbFault::stall());
    device_->holdOut(kOut, false);
    ASSERT_TRUE(request->wait());
    // Put back before the checks and the teardown, which expect a port with its pipe. With no pipe
    // to reset, the write must fail without asking for a reset.
    portContext()->BulkOutPipe = pipe;
    EXPECT_FALSE(NT_SUCCESS(request->status()));
    EXPECT_EQ(pipeResets(), 0u);
}

TEST_F(WriteTest, MegabyteWriteInSmallChunksCompletes)
{
    // Every chunk is sent again from the completion of the one before.
    portContext()->BulkOutPipe->MaximumTransferSize = 64;
    // 1048576 bytes in chunks of 64 are 16384 transfers. If each completion nested inside the one
    // before, the stack would grow with every chunk, so a write this long shows that the depth
    // stays bounded.
    auto data = pattern(1 << 20);
    auto request = writeAndWait(data);
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->information(), data.size());
    EXPECT_EQ(device_->received(kOut), data);
}

struct BoundaryCase {
    const char *name;
    // Bits that may be combined; 0 leaves the transfers as they are.
    ULONG heuristics;
    size_t length;
    std::vector<size_t> transfers;
};

// Packets are 64 bytes here. 128 bytes are two whole packets, so the device sees no short packet
// at the end: the rules add an empty transfer, or hold back the last byte (127 is 64 + 63, then
// 1). 100 bytes end in a 36-byte packet and need neither.
const BoundaryCase kBoundaryCases[] = {
    {"ZeroLengthPacketAfterWholePackets", WRITE_ZERO_LENGTH_PACKET, 128, {128, 0}},
    {"NoZeroLengthPacketAfterAShortOne", WRITE_ZERO_LENGTH_PACKET, 100, {100}},
    {"LastByteAloneAfterWholePackets", WRITE_SPLIT_LAST_PACKET, 128, {127, 1}},
    {"NoSplitOfAShortTransfer", WRITE_SPLIT_LAST_PACKET, 100, {100}},
    {"ZeroLengthPacketWinsOverTheSplit", WRITE_ZERO_LENGTH_PACKET | WRITE_SPLIT_LAST_PACKET, 128, {128, 0}},
    {"NoRuleAsItComes", 0, 128, {128}},
    {"SingleByteIsNeverSplit", WRITE_SPLIT_LAST_PACKET, 1, {1}},
};

class PacketBoundaryTest : public WriteTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(PacketBoundaryTest, LastTransferFollowsTheWriteHeuristics)
{
    const BoundaryCase &c = GetParam();
    portContext()->WriteHeuristics = c.heuristics;
    auto data = pattern(c.length);
    auto request = writeAndWait(data);
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    // Counts the application's bytes only; an empty transfer or a split leaves it unchanged.
    EXPECT_EQ(request->information(), c.length);
    EXPECT_EQ(transferLengths(device_->receivedTransfers(kOut)), c.transfers);
    EXPECT_EQ(device_->received(kOut), data);
}

INSTANTIATE_TEST_SUITE_P(Heuristics, PacketBoundaryTest, ::testing::ValuesIn(kBoundaryCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Built on SerialPortTest because the device needs a configuration of its own, which WriteTest's
// SetUp would not give it.
TEST_F(SerialPortTest, PipeWithoutPacketSizeKeepsNoPacketBoundaries)
{
    ConfigurationBuilder builder(1, 0x80);
    // The bulk-OUT endpoint declares a packet size of 0. No length is a multiple of it, and a
    // remainder taken by it would be a division by zero, so both rules have to stay out of the
    // way.
    builder.interface(0, 0, 2).bulkIn(0x81).endpoint(kOut, 0x02, 0);
    ASSERT_TRUE(plug(PortModel::Plain, builder.build()).has_value());
    SerialClient client = openPort();
    portContext()->WriteHeuristics = WRITE_ZERO_LENGTH_PACKET | WRITE_SPLIT_LAST_PACKET;
    auto request = client.write(pattern(128));
    ASSERT_TRUE(request->wait());
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(transferLengths(device_->receivedTransfers(kOut)), (std::vector<size_t>{128}));
}

TEST_F(SerialPortTest, StartResetsTheTransmitPipeWhenTheDriverKeyAsks)
{
    ASSERT_TRUE(plug(PortModel::InitialTransmitReset).has_value());
    // Taken before the port is opened, because an open resets pipes too and would add to the list.
    auto resets = hc_->transfers(port_, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    ASSERT_EQ(resets.size(), 1u);
    // The device saw its OUT endpoint's halt cleared.
    const auto &requests = device_->controlRequests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto &setup) {
        return setup.bRequest == USB_REQUEST_CLEAR_FEATURE && setup.wIndex == kOut;
    }));
    // Both marks must be down once the start is over. The write below then shows that transmission
    // is not left blocked.
    EXPECT_EQ(portContext()->TransmitResetInProgress, 0);
    EXPECT_EQ(portContext()->TransmitResetWithoutResume, 0);
    SerialClient client = openPort();
    auto request = client.write(pattern(10));
    ASSERT_TRUE(request->wait());
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
}

TEST_F(SerialPortTest, NoTransmitPipeResetAtAPlainStart)
{
    ASSERT_TRUE(plug().has_value());
    EXPECT_TRUE(hc_->transfers(port_, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).empty());
}

TEST_F(WriteTest, FlushOnAnIdlePortCompletesAtOnce)
{
    // With no write pending there is nothing to wait for, so the flush needs no time to pass.
    auto flush = client().flush();
    ASSERT_TRUE(flush->wait());
    EXPECT_EQ(flush->status(), STATUS_SUCCESS);
}

TEST_F(WriteTest, FlushWaitsForTheWritesBeforeIt)
{
    // Holding the endpoint keeps the first write in flight and the second queued behind it, which
    // gives the flush something to wait for.
    device_->holdOut(kOut, true);
    auto first = client().write(pattern(10));
    auto second = client().write(pattern(20, 1));
    auto flush = client().flush();
    machine().advanceTime(1s);
    EXPECT_FALSE(first->done());
    EXPECT_FALSE(flush->done());
    // 10 + 20: both the write in flight and the queued one count.
    EXPECT_EQ(portContext()->CharactersQueued, 30u);
    device_->holdOut(kOut, false);
    ASSERT_TRUE(flush->wait());
    // Checked without waiting: when the flush has completed, both earlier writes must be done
    // already.
    EXPECT_TRUE(first->done());
    EXPECT_TRUE(second->done());
    EXPECT_EQ(flush->status(), STATUS_SUCCESS);
    EXPECT_EQ(second->information(), 20u);
    EXPECT_EQ(portContext()->CharactersQueued, 0u);
}

TEST_F(WriteTest, StalledWriteFailsAfterOnePipeReset)
{
    // The fault hits one transfer. The write is not sent again after the reset; it fails with
    // nothing counted as sent.
    device_->failEndpoint(kOut, devices::UsbFault::stall());
    auto request = writeAndWait(pattern(10));
    EXPECT_FALSE(NT_SUCCESS(request->status()));
    EXPECT_EQ(request->information(), 0u);
    EXPECT_EQ(pipeResets(), 1u);
    EXPECT_FALSE(device_->endpointHalted(kOut));
    EXPECT_EQ(portContext()->TransmitResetInProgress, 0);

    // Shows that the reset left the pipe usable: a halted endpoint would refuse this write as
    // well.
    auto next = writeAndWait(pattern(10));
    EXPECT_EQ(next->status(), STATUS_SUCCESS);
    EXPECT_EQ(next->information(), 10u);
}

TEST_F(WriteTest, StalledWriteWithoutMemoryForTheResetStillEnds)
{
    device_->failEndpoint(kOut, devices::UsbFault::stall());
    // The reset's work record is the only driver allocation on the way.
    int rule = machine().pool().addFaultRule({.tag = SERIAL_POOL_TAG, .owner = "serialtestdrv"});
    auto request = writeAndWait(pattern(10));
    // Removed as soon as the write has ended, so that later allocations, those of the teardown
    // included, succeed again.
    machine().pool().removeFaultRule(rule);
    EXPECT_FALSE(NT_SUCCESS(request->status()));
    EXPECT_EQ(pipeResets(), 0u);
    // A reset that could not be queued must leave neither its mark nor a reference behind.
    EXPECT_EQ(portContext()->TransmitResetInProgress, 0);
    EXPECT_EQ(portContext()->TransmitResetReferences, 0);
}

TEST_F(WriteTest, DeviceGoneFailureGetsNoPipeReset)
{
    // The USB status says stall, but the request's own status says that the device is gone. The
    // latter decides: no reset is tried, and the application gets that status unchanged.
    device_->failEndpoint(kOut, devices::UsbFault::status(USBD_STATUS_STALL_PID, STATUS_DEVICE_NOT_CONNECTED));
    auto request = writeAndWait(pattern(10));
    EXPECT_EQ(request->status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(pipeResets(), 0u);
}

TEST_F(WriteTest, WriteTotalTimeoutEndsAHeldWrite)
{
    // The last two members are the write multiplier (ms per byte) and the write constant (ms); the
    // read time-outs stay off.
    ASSERT_EQ(client().setTimeouts(SERIAL_TIMEOUTS{0, 0, 0, 10, 100}), STATUS_SUCCESS);
    device_->holdOut(kOut, true);
    Duration start = machine().now();
    auto request = client().write(pattern(50));
    ASSERT_TRUE(request->wait());
    EXPECT_EQ(request->status(), STATUS_TIMEOUT);
    EXPECT_EQ(request->information(), 0u);
    // 10 ms x 50 bytes + 100 ms, as the clock's ticks give it.
    EXPECT_GE(machine().now() - start, Duration(600ms));
    // Timers expire on clock ticks, so the end may come up to a tick late: 600 ms are 38.4 ticks
    // of 15.625 ms, which rounds up to 39. The second tick is slack.
    EXPECT_LT(machine().now() - start, Duration(600ms) + 2 * kTick);

    device_->holdOut(kOut, false);
    auto next = writeAndWait(pattern(5));
    EXPECT_EQ(next->status(), STATUS_SUCCESS);
}

TEST_F(WriteTest, WithoutWriteTimeoutsAHeldWriteWaits)
{
    device_->holdOut(kOut, true);
    auto request = client().write(pattern(50));
    // No write time-outs were set, so even a minute must not end the write; only the cancel below
    // does.
    machine().advanceTime(60s);
    EXPECT_FALSE(request->done());
    EXPECT_TRUE(request->cancel());
    ASSERT_TRUE(request->wait());
    EXPECT_EQ(request->status(), STATUS_CANCELLED);
    EXPECT_EQ(request->information(), 0u);
    EXPECT_EQ(portContext()->CharactersQueued, 0u);
}

TEST_F(WriteTest, LargestWriteTimeoutsDoNotOverflow)
{
    // (2^32 - 1) x 4096 + (2^32 - 1) ms is about 1.76e13 ms, or 1.76e17 units of 100 ns. That is
    // far beyond 32 bits but fits a signed 64-bit time; a total that wrapped to something small
    // would end the held write early.
    ASSERT_EQ(client().setTimeouts(SERIAL_TIMEOUTS{0, 0, 0, MAXULONG, MAXULONG}), STATUS_SUCCESS);
    device_->holdOut(kOut, true);
    auto request = client().write(pattern(4096));
    machine().advanceTime(60s);
    EXPECT_FALSE(request->done());
    device_->holdOut(kOut, false);
    ASSERT_TRUE(request->wait());
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
}

TEST_F(WriteTest, DeviceTakingNothingEndsTheWriteInsteadOfResendingForEver)
{
    // A transfer that succeeds with 0 bytes makes no progress, so sending the rest again could go
    // on without end. The write fails after the first such transfer.
    device_->failEndpoint(kOut, devices::UsbFault::shortReply(0, -1));
    auto request = writeAndWait(pattern(10));
    EXPECT_EQ(request->status(), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(request->information(), 0u);
    EXPECT_EQ(device_->receivedTransfers(kOut).size(), 1u);
}

TEST_F(WriteTest, DeviceTakingPartOfATransferGetsTheRestNext)
{
    // The first transfer takes bytes 0 to 2; the next must start at byte 3 and carry the other 7.
    device_->failEndpoint(kOut, devices::UsbFault::shortReply(3));
    auto data = pattern(10);
    auto request = writeAndWait(data);
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->information(), 10u);
    EXPECT_EQ(transferLengths(device_->receivedTransfers(kOut)), (std::vector<size_t>{3, 7}));
    EXPECT_EQ(device_->received(kOut), data);
}

TEST_F(WriteTest, PaddedFramingGroupsTheDataInFours)
{
    turnFramingOn();
    // Each group is two 0xFF pads and up to two data bytes. Five data bytes need three groups, the
    // last cut short without filling: 6 pads + 5 data = 11 bytes.
    auto request = writeAndWait({0xD0, 0xD1, 0xD2, 0xD3, 0xD4});
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->information(), 5u);
    ASSERT_EQ(device_->receivedTransfers(kOut).size(), 1u);
    EXPECT_EQ(device_->receivedTransfers(kOut)[0],
              (std::vector<uint8_t>{0xFF, 0xFF, 0xD0, 0xD1, 0xFF, 0xFF, 0xD2, 0xD3, 0xFF, 0xFF, 0xD4}));
}

TEST_F(WriteTest, PaddedFramingFillsTheStagingBufferAtMost)
{
    turnFramingOn();
    // 5000 data bytes make 2500 groups, or 10000 framed bytes. The first 8192 carry 4096 data
    // bytes, and the remaining 904 make 452 groups, or 1808 bytes.
    auto request = writeAndWait(pattern(5000));
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->information(), 5000u);
    EXPECT_EQ(transferLengths(device_->receivedTransfers(kOut)), (std::vector<size_t>{8192, 1808}));
}

TEST_F(WriteTest, PaddedFramingOfWholePacketsIsFollowedByAZeroLengthPacket)
{
    turnFramingOn();
    // The boundary rule looks at the framed length of each transfer, so the empty packet may come
    // in the middle of a write and not just at its end.
    portContext()->WriteHeuristics = WRITE_ZERO_LENGTH_PACKET;
    auto request = writeAndWait(pattern(5000));
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->information(), 5000u);
    // 8192 framed bytes are whole 64-byte packets; the 1808 after them are not.
    EXPECT_EQ(transferLengths(device_->receivedTransfers(kOut)), (std::vector<size_t>{8192, 0, 1808}));
}

// Data bytes of 0xFF look like pad bytes: the bytes counted as sent come
// from the groups' layout, not from the bytes' values.
TEST_F(WriteTest, PaddedFramingCountsDataBytesOf0xFFRight)
{
    turnFramingOn();
    device_->failEndpoint(kOut, devices::UsbFault::shortReply(5));
    auto request = writeAndWait(std::vector<uint8_t>(5, 0xFF));
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->information(), 5u);
    // 5 of 11 bytes went: pad, pad, d0, d1, pad. The rest is d2 d3 d4.
    EXPECT_EQ(transferLengths(device_->receivedTransfers(kOut)), (std::vector<size_t>{5, 7}));
    // The three bytes left are framed afresh as pad, pad, d2, d3, pad, pad, d4, which makes the 7
    // above. Pads never count as transmitted.
    EXPECT_EQ(client().stats().TransmittedCount, 5u);
}

TEST_F(WriteTest, PaddedFramingTimeoutCountsTheBytesTaken)
{
    turnFramingOn();
    ASSERT_EQ(client().setTimeouts(SERIAL_TIMEOUTS{0, 0, 0, 0, 100}), STATUS_SUCCESS);
    // 8 framed bytes are two whole groups, hence 4 data bytes. The fifth goes out in a transfer
    // that never completes, so the time-out reports 4 of 5.
    device_->failEndpoint(kOut, devices::UsbFault::shortReply(8));
    device_->failEndpoint(kOut, devices::UsbFault::neverCompletes());
    auto request = writeAndWait({0xD0, 0xD1, 0xD2, 0xD3, 0xFF});
    EXPECT_EQ(request->status(), STATUS_TIMEOUT);
    EXPECT_EQ(request->information(), 4u);
}

TEST_F(WriteTest, TransmitEmptyIsReportedOnceAfterTheLastWrite)
{
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
    auto wait = client().waitOnMask();
    machine().runUntilIdle();
    EXPECT_FALSE(wait->done());
    // Held so that both writes are pending together; the event must not come while either has
    // bytes left.
    device_->holdOut(kOut, true);
    auto first = client().write(pattern(10));
    auto second = client().write(pattern(10));
    machine().advanceTime(1s);
    EXPECT_FALSE(wait->done());
    device_->holdOut(kOut, false);
    ASSERT_TRUE(wait->wait());
    EXPECT_EQ(wait->status(), STATUS_SUCCESS);
    EXPECT_EQ(valueOf<ULONG>(wait->output()), ULONG(SERIAL_EV_TXEMPTY));
    // The event belongs to the end of the last write, so the second one is done by the time the
    // wait completes.
    EXPECT_TRUE(second->done());

    // The event was used up by the first wait. With no new write, a second wait has to stay
    // pending.
    auto again = client().waitOnMask();
    machine().advanceTime(1s);
    EXPECT_FALSE(again->done());
    EXPECT_TRUE(again->cancel());
    ASSERT_TRUE(again->wait());
    EXPECT_EQ(again->status(), STATUS_CANCELLED);
}

TEST_F(WriteTest, NoTransmitEmptyWhileAnImmediateCharacterIsInFlight)
{
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
    // The count is set by hand to act as a character still on its way while the write completes.
    portContext()->ImmediateCharsInFlight = 1;
    writeAndWait(pattern(10));
    portContext()->ImmediateCharsInFlight = 0;
    // Started only after the write has ended: had the event been recorded, this wait would
    // complete at once. Clearing the count by hand does not raise it either.
    auto wait = client().waitOnMask();
    machine().advanceTime(1s);
    EXPECT_FALSE(wait->done());
    EXPECT_TRUE(wait->cancel());
    ASSERT_TRUE(wait->wait());
}

TEST_F(WriteTest, SurpriseRemovalEndsThePendingWriteAndWait)
{
    device_->holdOut(kOut, true);
    auto write = client().write(pattern(10));
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
    auto wait = client().waitOnMask();
    // Lets the write reach the device and the wait become pending, so that the removal meets both.
    machine().runUntilIdle();
    unplug();
    ASSERT_TRUE(write->wait());
    ASSERT_TRUE(wait->wait());
    EXPECT_FALSE(NT_SUCCESS(write->status()));
    EXPECT_EQ(write->information(), 0u);
    EXPECT_EQ(wait->status(), STATUS_CANCELLED);
    EXPECT_EQ(client().close(), STATUS_SUCCESS);
    // The handle and the test's hold on the port go before the wait for idle, so that neither
    // stands in the way of the device's end. An empty info_ also makes TearDown leave the port
    // context alone.
    client_.reset();
    info_.reset();
    EXPECT_TRUE(pnp_->waitUntilIdle());
    expectNothingLeft();
}

TEST_F(WriteTest, WriteAfterSurpriseRemovalIsRefused)
{
    unplug();
    auto request = writeAndWait(pattern(10));
    EXPECT_FALSE(NT_SUCCESS(request->status()));
    EXPECT_EQ(request->information(), 0u);
}

// The write total time-out fires just as the device takes the transfer:
// the time-out's cancel must never meet a write already completed.
class WriteTimeoutRaceTest : public SerialPortTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }
};

TEST_P(WriteTimeoutRaceTest, TimeoutRacingTheCompletionEndsTheWriteOnce)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    ASSERT_EQ(client.setTimeouts(SERIAL_TIMEOUTS{0, 0, 0, 0, 100}), STATUS_SUCCESS);
    for (int round = 0; round < 12; ++round) {
        device_->holdOut(kOut, true);
        auto data = pattern(64, static_cast<uint8_t>(round));
        auto request = client.write(data);
        // The write has to be out and its timer running before the due time is worked out from the
        // present.
        machine().runUntilIdle();
        // Released at the clock tick on which the timer expires, or just
        // before or after it.
        Duration due = machine().now() + Duration(100ms);
        // Rounds up to a multiple of the tick; a due time already on a tick stays. With ticks of
        // 156250 units, 1000001 becomes 1156250 / 156250 = 7 ticks, or 1093750.
        Duration expiry = (due + kTick - Duration(1)) / kTick * kTick;
        // Rounds 0, 1, 2 release one unit before the expiry, at it and one unit after, then
        // repeat: four rounds of each in twelve.
        Duration release = expiry + (round % 3 - 1) * Duration(1);
        // From a thread of its own, so that the transfer may complete on
        // one processor while the time-out runs on the other.
        machine().spawnThread("release OUT", [this, release] {
            // Worked out inside the thread, since the delay counts from when the thread runs and
            // not from when it was created.
            LARGE_INTEGER delay = relativeTime(release - machine().now());
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            device_->holdOut(kOut, false);
        });
        ASSERT_TRUE(request->wait());
        // Either side may win, but the result must be whole: all 64 bytes with success, or none
        // with a time-out.
        if (request->status() == STATUS_SUCCESS) {
            EXPECT_EQ(request->information(), 64u);
        } else {
            EXPECT_EQ(request->status(), STATUS_TIMEOUT);
            EXPECT_EQ(request->information(), 0u);
        }
        // Long enough for the releasing thread to finish even when the time-out won; otherwise its
        // release could lift the hold of the next round.
        machine().advanceTime(200ms);
        EXPECT_EQ(portContext()->CurrentWrite, nullptr);
        EXPECT_EQ(portContext()->CharactersQueued, 0u);
    }
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
}

// Two processor counts times six seeds give 12 runs, each of twelve rounds.
INSTANTIATE_TEST_SUITE_P(Seeds, WriteTimeoutRaceTest,
                         ::testing::Combine(::testing::Values(1u, 2u), ::testing::Values(0u, 1u, 2u, 3u, 5u, 8u)));

} // namespace
} // namespace tq58::test
