// Reads of a port on virtual time: every SERIAL_TIMEOUTS mode, reads served
// partly from the ring and partly by the receive path, cancels and
// time-outs, and the races of a cancel or time-out with arriving data.
#include "data_path_fixture.h"

namespace tq58::test {
namespace {

using ReadTest = DataPathTest;

TEST_F(ReadTest, ReturnWhatIsPresentTakesTheRingAsItIs)
{
    openDataPort();
    setReadTimeouts(MAXULONG, 0, 0);
    auto empty = read(10);
    ASSERT_TRUE(empty->wait(1ms));
    EXPECT_EQ(empty->status(), STATUS_SUCCESS);
    EXPECT_EQ(empty->information(), 0u);

    push({1, 2, 3});
    auto some = read(10);
    ASSERT_TRUE(some->wait(1ms));
    EXPECT_EQ(some->status(), STATUS_SUCCESS);
    EXPECT_EQ(some->output(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(ReadTest, ZeroLengthReadSucceedsAtOnce)
{
    openDataPort();
    auto request = read(0);
    ASSERT_TRUE(request->wait(1ms));
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
}

TEST_F(ReadTest, MultiplierMaxulongCutsTheReadToOneByte)
{
    openDataPort();
    setReadTimeouts(MAXULONG, MAXULONG, 500);
    auto one = read(10);
    machine().advanceTime(100ms);
    EXPECT_FALSE(one->done());
    push({7, 8, 9});
    ASSERT_TRUE(one->wait(1ms));
    EXPECT_EQ(one->status(), STATUS_SUCCESS);
    EXPECT_EQ(one->output(), (std::vector<uint8_t>{7}));
    EXPECT_EQ(drain(), (std::vector<uint8_t>{8, 9}));

    setReadTimeouts(MAXULONG, MAXULONG, 500);
    auto none = read(10);
    machine().advanceTime(480ms);
    EXPECT_FALSE(none->done());
    ASSERT_TRUE(none->wait(50ms));
    EXPECT_EQ(none->status(), STATUS_TIMEOUT);
    EXPECT_EQ(none->information(), 0u);
}

TEST_F(ReadTest, AnyByteModeReturnsAtOnceWhenTheRingHoldsOne)
{
    openDataPort();
    push({5});
    setReadTimeouts(MAXULONG, 10, 100);
    auto request = read(10);
    ASSERT_TRUE(request->wait(1ms));
    EXPECT_EQ(request->output(), (std::vector<uint8_t>{5}));
}

TEST_F(ReadTest, IntervalTimeoutStartsWithTheFirstByte)
{
    openDataPort();
    setReadTimeouts(50, 0, 0);
    auto request = read(10);
    machine().advanceTime(2s);
    EXPECT_FALSE(request->done()) << "no limit before the first byte";
    push({1, 2, 3});
    machine().advanceTime(30ms);
    EXPECT_FALSE(request->done());
    push({4});
    machine().advanceTime(40ms);
    EXPECT_FALSE(request->done()) << "each byte restarts the interval";
    ASSERT_TRUE(request->wait(60ms));
    EXPECT_EQ(request->status(), STATUS_TIMEOUT);
    EXPECT_EQ(request->output(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(ReadTest, IntervalReadSucceedsWhenFilledFirst)
{
    openDataPort();
    setReadTimeouts(50, 0, 0);
    auto request = read(10);
    push(pattern(12));
    ASSERT_TRUE(request->wait(1ms));
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->output(), pattern(10));
    EXPECT_EQ(drain(), (std::vector<uint8_t>{10, 11}));
}

struct PollCase {
    ULONG interval;
    bool longPoll;
};

class IntervalPollTest : public DataPathTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(IntervalPollTest, PollPeriodFollowsTheCutOver)
{
    openDataPort();
    setReadTimeouts(GetParam().interval, 0, 0);
    auto request = read(10);
    machine().runUntilIdle();
    PortContext *port = portContext();
    EXPECT_EQ(port->IntervalTime, LONGLONG(GetParam().interval) * 10000);
    EXPECT_EQ(port->PollAmountInUse, GetParam().longPoll ? &port->LongPollAmount : &port->ShortPollAmount);
    request->cancel();
    ASSERT_TRUE(request->wait(1ms));
}

INSTANTIATE_TEST_SUITE_P(CutOver, IntervalPollTest,
                         ::testing::Values(PollCase{19999, false}, PollCase{20000, true}, PollCase{25000, true},
                                           PollCase{1, false}));

TEST_F(ReadTest, TotalTimeoutIsLengthTimesMultiplierPlusConstant)
{
    openDataPort();
    setReadTimeouts(0, 10, 100);
    auto request = read(50);
    push({1, 2});
    machine().advanceTime(570ms);
    EXPECT_FALSE(request->done());
    ASSERT_TRUE(request->wait(60ms));
    EXPECT_EQ(request->status(), STATUS_TIMEOUT);
    EXPECT_EQ(request->output(), (std::vector<uint8_t>{1, 2}));
}

// 0x10000 x 0x10000 ms wraps to 0 in 32 bits: the read must wait its
// 49 days, not a millisecond.
TEST_F(ReadTest, TotalTimeoutDoesNotWrapInThirtyTwoBits)
{
    openDataPort();
    setReadTimeouts(0, 0x10000, 1);
    auto request = read(0x10000);
    machine().advanceTime(10s);
    EXPECT_FALSE(request->done());
    request->cancel();
    ASSERT_TRUE(request->wait(1ms));
    EXPECT_EQ(request->status(), STATUS_CANCELLED);
}

// 500 s x 10,000 wraps to about 70 s in 32 bits.
TEST_F(ReadTest, IntervalTimeDoesNotWrapInThirtyTwoBits)
{
    openDataPort();
    setReadTimeouts(500000, 0, 0);
    auto request = read(10);
    push({1});
    machine().advanceTime(100s);
    EXPECT_FALSE(request->done());
    ASSERT_TRUE(request->wait(410s));
    EXPECT_EQ(request->status(), STATUS_TIMEOUT);
    EXPECT_EQ(request->output(), (std::vector<uint8_t>{1}));
}

TEST_F(ReadTest, ReadFilledFromTheRingAndByTheReceivePathHoldsBoth)
{
    openDataPort();
    push(pattern(4));
    auto request = read(10);
    machine().runUntilIdle();
    EXPECT_FALSE(request->done());
    push(pattern(3, 4));
    EXPECT_FALSE(request->done());
    push(pattern(5, 7));
    ASSERT_TRUE(request->wait(1ms));
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->information(), 10u);
    EXPECT_EQ(request->output(), pattern(10));
    EXPECT_EQ(drain(), (std::vector<uint8_t>{10, 11}));
}

TEST_F(ReadTest, QueuedReadsAreServedInOrder)
{
    openDataPort();
    auto first = read(3);
    auto second = read(3);
    push(pattern(5));
    ASSERT_TRUE(first->wait(1ms));
    EXPECT_EQ(first->output(), pattern(3));
    EXPECT_FALSE(second->done());
    push({5, 6});
    ASSERT_TRUE(second->wait(1ms));
    EXPECT_EQ(second->output(), (std::vector<uint8_t>{3, 4, 5}));
}

// A cancelled read returns nothing to the application; the bytes it had
// taken from the ring are not lost but go to the next read.
TEST_F(ReadTest, CancelledReadHandsItsBytesToTheNextRead)
{
    openDataPort();
    setReadTimeouts(0, 0, 0);
    push(pattern(3));
    auto request = read(10);
    push(pattern(2, 3));
    EXPECT_FALSE(request->done());
    request->cancel();
    ASSERT_TRUE(request->wait(1ms));
    EXPECT_EQ(request->status(), STATUS_CANCELLED);
    EXPECT_EQ(request->information(), 0u);
    push(pattern(2, 5));
    EXPECT_EQ(drain(), pattern(7));
}

TEST_F(ReadTest, TimedOutReadKeepsItsBytes)
{
    openDataPort();
    setReadTimeouts(0, 0, 100);
    push(pattern(3));
    auto request = read(10);
    ASSERT_TRUE(request->wait(200ms));
    EXPECT_EQ(request->status(), STATUS_TIMEOUT);
    EXPECT_EQ(request->output(), pattern(3));
}

TEST_F(ReadTest, ReadFromAFullRingReportsItEightyPercentFull)
{
    openDataPort(PortModel::SmallRing);
    push(pattern(600)); // 448 bytes in the ring, at least 13/16 of it
    portContext()->WaitMask = SERIAL_EV_RX80FULL;
    portContext()->EventsFound = 0;
    setReadTimeouts(MAXULONG, 0, 0);
    auto request = read(10);
    ASSERT_TRUE(request->wait(1ms));
    EXPECT_EQ(request->output(), pattern(10));
    EXPECT_EQ(portContext()->EventsFound, ULONG(SERIAL_EV_RX80FULL));
}

TEST_F(ReadTest, CloseCancelsAPendingRead)
{
    openDataPort();
    auto request = read(10);
    machine().runUntilIdle();
    EXPECT_EQ(client().close(), STATUS_SUCCESS);
    ASSERT_TRUE(request->wait(1ms));
    EXPECT_EQ(request->status(), STATUS_CANCELLED);
    EXPECT_EQ(transfersOut(), 0u);
}

TEST_F(ReadTest, SurpriseRemovalEndsAPendingReadAndLeavesNothing)
{
    openDataPort();
    setReadTimeouts(10, 0, 0);
    auto request = read(10);
    machine().runUntilIdle();
    unplug();
    ASSERT_TRUE(request->wait(1s));
    EXPECT_TRUE(request->status() == STATUS_CANCELLED || request->status() == STATUS_DELETE_PENDING)
        << std::hex << request->status();
    auto late = read(10);
    ASSERT_TRUE(late->wait(1s));
    EXPECT_TRUE(NT_ERROR(late->status()));
    client().close();
    EXPECT_TRUE(pnp_->waitUntilIdle());
    expectNothingLeft();
}

class ReadLengthTest : public DataPathTest, public ::testing::WithParamInterface<ULONG> {};

// Reads of every size the ring bounds, with the data arriving in pieces that
// straddle packets and the ring's end.
TEST_P(ReadLengthTest, EveryByteArrivesOnceAndInOrder)
{
    openDataPort(PortModel::SmallRing);
    ULONG length = GetParam();
    std::vector<uint8_t> sent = pattern(length, 0x30);
    auto request = read(length);
    for (size_t at = 0; at < sent.size(); at += 97) {
        std::vector<uint8_t> piece(sent.begin() + at, sent.begin() + std::min(sent.size(), at + 97));
        push(piece);
        // A piece that ends on a packet boundary ends the transfer with a
        // zero-length packet.
        if (piece.size() % 64 == 0)
            push({});
    }
    ASSERT_TRUE(request->wait(1s));
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->output(), sent);
    EXPECT_EQ(portContext()->Statistics.BufferOverrunErrorCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReadLengthTest, ::testing::Values(1u, 63u, 64u, 65u, 511u, 512u, 513u, 4096u, 65537u));

// A cancel or a total time-out racing data that arrives for the read: the
// read ends one way or the other, the close does not hang, and every byte
// reaches the application once.
class ReadRaceTest : public DataPathTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }
};

TEST_P(ReadRaceTest, CancelRacingDataLosesAndDuplicatesNothing)
{
    openDataPort();
    std::vector<uint8_t> delivered;
    for (int round = 0; round < 24; ++round) {
        setReadTimeouts(0, 0, 0);
        auto request = read(40);
        machine().runUntilIdle();
        // The cancel comes from a thread of its own while the transfer
        // completes.
        machine().spawnThread("canceller", [this, request, round] {
            for (int i = 0; i < round; ++i)
                machine().yield();
            request->cancel();
        });
        device_->pushIn(kBulkIn, pattern(30, uint8_t(round * 30)));
        ASSERT_TRUE(request->wait(1s)) << "round " << round;
        if (request->status() == STATUS_SUCCESS)
            delivered = concat(delivered, request->output());
        else
            EXPECT_EQ(request->status(), STATUS_CANCELLED);
        machine().runUntilIdle();
        delivered = concat(delivered, drain());
    }
    EXPECT_EQ(delivered, pattern(24 * 30));
    EXPECT_EQ(client().close(), STATUS_SUCCESS);
}

TEST_P(ReadRaceTest, TotalTimeoutRacingDataLosesNothing)
{
    openDataPort();
    std::vector<uint8_t> delivered;
    for (int round = 0; round < 4; ++round) {
        setReadTimeouts(0, 0, 20);
        auto request = read(40);
        machine().advanceTime(std::chrono::milliseconds(10 + round * 3));
        push(pattern(30, uint8_t(round * 30)));
        ASSERT_TRUE(request->wait(1s)) << "round " << round;
        EXPECT_EQ(request->status(), STATUS_TIMEOUT);
        delivered = concat(delivered, request->output());
        delivered = concat(delivered, drain());
    }
    EXPECT_EQ(delivered, pattern(120));
}

// Bytes that arrive while a read hands itself to the receive path are
// served by the one side or the other, never left in the ring for a read
// that waits without a time-out.
TEST_P(ReadRaceTest, ReadStartingAsDataArrivesIsNotLeftWaiting)
{
    openDataPort();
    setReadTimeouts(0, 0, 0);
    for (int round = 0; round < 24; ++round) {
        std::vector<uint8_t> first = pattern(5, uint8_t(round * 10));
        std::vector<uint8_t> second = pattern(5, uint8_t(round * 10 + 5));
        // The read starts on a thread of its own while the transfers
        // complete.
        device_->pushIn(kBulkIn, first);
        sim::Request request;
        machine().spawnThread("reader", [&] { request = read(10); });
        device_->pushIn(kBulkIn, second);
        machine().runUntilIdle();
        ASSERT_TRUE(request != nullptr);
        ASSERT_TRUE(request->wait(1s)) << "round " << round;
        EXPECT_EQ(request->status(), STATUS_SUCCESS);
        EXPECT_EQ(request->output(), concat(first, second));
    }
}

INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, ReadRaceTest,
                         ::testing::Combine(::testing::Values(1u, 2u), ::testing::Range<uint64_t>(0, 12)));

} // namespace
} // namespace tq58::test
