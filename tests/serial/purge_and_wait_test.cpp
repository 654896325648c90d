// IOCTL_SERIAL_PURGE and the wait-mask requests as an application reaches
// them: their buffer lengths and masks, the ring's data under each purge
// heuristic, the aborts of pending writes, the one pending wait, events
// gathered while none waits, SET_WAIT_MASK ending a wait, cancels, surprise
// removal, and a wait cancelled while an event is reported on one and two
// processors.
#include "serial_port_fixture.h"

#include <chrono>

namespace tq58::test {
namespace {

using namespace std::chrono_literals;

// Gives each test a started port and one open client. Tests work from both sides: requests go
// through the client, while the ring, the counters and the pending wait are read or set directly
// in the port context.
class PurgeAndWaitTest : public SerialPortTest {
public:
    void SetUp() override
    {
        SerialPortTest::SetUp();
        ASSERT_TRUE(plug().has_value());
        client_.emplace(openPort());
    }

    SerialClient &client() { return *client_; }

    // Bytes as the receive path would have put them into the ring.
    void fillRing(size_t count)
    {
        // Only the write pointer moves, so no event or read completion follows. The count must
        // stay below the ring size: a full lap would bring the pointer back to the read pointer,
        // and the ring would look empty.
        ReceiveRing *ring = portContext()->Ring;
        for (size_t i = 0; i < count; ++i) {
            *ring->WritePointer = static_cast<uint8_t>(i);
            // End is one past the last byte, so the pointer wraps before it could be written
            // through.
            if (++ring->WritePointer == ring->End)
                ring->WritePointer = ring->Base;
        }
    }

    ULONG ringFill() const { return RingFillOf(portContext()); }

    static ULONG RingFillOf(const PortContext *port)
    {
        const ReceiveRing *ring = port->Ring;
        // Equal pointers mean an empty ring.
        if (ring->WritePointer >= ring->ReadPointer)
            return static_cast<ULONG>(ring->WritePointer - ring->ReadPointer);
        // The data wraps past the end here. With a RingSize of 100, the read pointer at offset 90
        // and the write pointer at 5, the fill is 100 - 85 = 15.
        return port->RingSize - static_cast<ULONG>(ring->ReadPointer - ring->WritePointer);
    }

    // A CTS change as the protocol's GET_MODEMSTATUS reports it.
    void raiseCts()
    {
        // The assignment replaces all lines, so any other line that was up goes down. The port
        // notices nothing until the query below makes it ask the protocol.
        protocolLog()->ModemLines = MODEM_STATUS_CTS;
        client().modemStatus();
    }

    // Optional because the client can only be opened once SetUp has plugged the port, and because
    // some tests must drop it before they end.
    std::optional<SerialClient> client_;
};

struct LengthCase {
    const char *name;
    ULONG code;
    ULONG inputLength;
    ULONG outputLength;
};

// Each request carries one ULONG in one direction, so 3 bytes is one short of the 4 it needs.
const LengthCase kLengthCases[] = {
    {"Purge", IOCTL_SERIAL_PURGE, 3, 0},
    {"SetWaitMask", IOCTL_SERIAL_SET_WAIT_MASK, 3, 0},
    {"GetWaitMask", IOCTL_SERIAL_GET_WAIT_MASK, 0, 3},
    {"WaitOnMask", IOCTL_SERIAL_WAIT_ON_MASK, 0, 3},
};

class ShortBufferTest : public PurgeAndWaitTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ShortBufferTest, BufferOneByteShortIsRefused)
{
    const LengthCase &c = GetParam();
    // A known mask serves two ends: a short SET_WAIT_MASK that got through would change it, and
    // WAIT_ON_MASK cannot be refused merely for having no mask.
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
    auto request = client().call(c.code, std::vector<uint8_t>(c.inputLength, 0x01), c.outputLength);
    EXPECT_EQ(request->status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(client().waitMask(), ULONG(SERIAL_EV_CTS));
    // A refused wait must not stay registered, or it would block the next one.
    EXPECT_EQ(portContext()->CurrentWait, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Requests, ShortBufferTest, ::testing::ValuesIn(kLengthCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PurgeAndWaitTest, PurgeMasksOutsideTheFourBitsAreRefused)
{
    fillRing(10);
    EXPECT_EQ(client().purge(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client().purge(0x10), STATUS_INVALID_PARAMETER);
    // 0x18 joins the valid SERIAL_PURGE_RXCLEAR (0x08) with an undefined bit (0x10). The whole
    // request is refused, so the ten bytes stay even though a valid bit asked to clear them.
    EXPECT_EQ(client().purge(0x18), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ringFill(), 10u);
    // Clearing the transmit side must not touch received data.
    EXPECT_EQ(client().purge(SERIAL_PURGE_TXCLEAR), STATUS_SUCCESS);
    EXPECT_EQ(ringFill(), 10u);
    EXPECT_EQ(client().purge(SERIAL_PURGE_ALL), STATUS_SUCCESS);
    EXPECT_EQ(ringFill(), 0u);
}

struct ClearCase {
    const char *name;
    ULONG heuristics;
    bool commStatusFirst; // a GET_COMMSTATUS saw the bytes before the purge
    bool dropped;
};

// With 0 the data goes even if unseen; with 1 it goes only once a status query has counted it;
// with 2 it stays although seen. In the case with 3 both bits are set and the seen data is
// dropped, so value 1 prevails there.
const ClearCase kClearCases[] = {
    {"AlwaysDrops", 0, false, true}, {"SeenDataDrops", 1, true, true},          {"UnseenDataStays", 1, false, false},
    {"NeverDrops", 2, true, false},  {"SeenBitWithOthersDrops", 3, true, true},
};

class ReceiveClearTest : public PurgeAndWaitTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ReceiveClearTest, RingDataFollowsThePurgeHeuristics)
{
    const ClearCase &c = GetParam();
    portContext()->PurgeHeuristics = c.heuristics;
    fillRing(100);
    // The query must come after the fill, since it has to report all 100 bytes for them to count
    // as seen.
    if (c.commStatusFirst) {
        EXPECT_EQ(client().commStatus().AmountInInQueue, 100u);
    }
    EXPECT_EQ(client().purge(SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
    EXPECT_EQ(ringFill(), c.dropped ? 0u : 100u);
}

INSTANTIATE_TEST_SUITE_P(Heuristics, ReceiveClearTest, ::testing::ValuesIn(kClearCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PurgeAndWaitTest, ReceiveClearLeavesAStoppedReceivePathAlone)
{
    fillRing(10);
    // No read is pending when both bits arrive in one request. The ring is still emptied and the
    // last read count still takes the cancelled mark.
    EXPECT_EQ(client().purge(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
    EXPECT_EQ(ringFill(), 0u);
    EXPECT_EQ(portContext()->CountOnLastRead, READ_COUNT_CANCELLED);
}

TEST_F(PurgeAndWaitTest, TransmitAbortEndsThePendingWrites)
{
    // Holding the OUT endpoint keeps the writes from completing, so the abort finds them pending.
    device_->holdOut(0x02, true);
    auto first = client().write(std::vector<uint8_t>(10, 1));
    auto second = client().write(std::vector<uint8_t>(10, 2));
    // Lets the writes get as far as they can; without this, finding the first one unfinished would
    // prove nothing.
    machine().runUntilIdle();
    EXPECT_FALSE(first->done());
    EXPECT_EQ(client().purge(SERIAL_PURGE_TXABORT), STATUS_SUCCESS);
    ASSERT_TRUE(first->wait());
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(first->status(), STATUS_CANCELLED);
    EXPECT_EQ(first->information(), 0u);
    EXPECT_EQ(second->status(), STATUS_CANCELLED);
    // Bytes left over from the two writes, 20 in all, would show here as a wrong queue count.
    EXPECT_EQ(portContext()->CharactersQueued, 0u);

    device_->holdOut(0x02, false);
    // A write that completes in full shows that the abort left the transmit path usable.
    auto next = client().write(std::vector<uint8_t>(5, 3));
    ASSERT_TRUE(next->wait());
    EXPECT_EQ(next->status(), STATUS_SUCCESS);
    EXPECT_EQ(next->information(), 5u);
}

TEST_F(PurgeAndWaitTest, KillAllDpcEndsThePendingWrites)
{
    device_->holdOut(0x02, true);
    auto write = client().write(std::vector<uint8_t>(10, 1));
    machine().runUntilIdle();
    // As the receive path queues it after an error under SERIAL_ERROR_ABORT.
    KeInsertQueueDpc(&portContext()->KillAllDpc, nullptr, nullptr);
    // Queuing the DPC only schedules it, so the write's status may be read only after this wait.
    ASSERT_TRUE(write->wait());
    EXPECT_EQ(write->status(), STATUS_CANCELLED);
    EXPECT_EQ(portContext()->CharactersQueued, 0u);
}

TEST_F(PurgeAndWaitTest, WaitMaskOfThirteenBitsAtMost)
{
    // Thirteen bits are bits 0 to 12, and 0x2000 is bit 13, the first one outside.
    EXPECT_EQ(client().setWaitMask(0x2000), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client().waitMask(), 0u);
    EXPECT_EQ(client().setWaitMask(SERIAL_EVENT_MASK_ALL), STATUS_SUCCESS);
    EXPECT_EQ(client().waitMask(), SERIAL_EVENT_MASK_ALL);
}

TEST_F(PurgeAndWaitTest, WaitWithoutAMaskIsRefused)
{
    // The mask is still zero after the open, so no event could ever end this wait; it has to fail
    // instead of staying pending.
    auto wait = client().waitOnMask();
    ASSERT_TRUE(wait->wait());
    EXPECT_EQ(wait->status(), STATUS_INVALID_PARAMETER);
}

TEST_F(PurgeAndWaitTest, SecondWaitWhileOneWaitsIsRefused)
{
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
    auto first = client().waitOnMask();
    auto second = client().waitOnMask();
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(second->status(), STATUS_INVALID_PARAMETER);
    // The refusal must leave the first wait in place, still able to receive the CTS event raised
    // next.
    EXPECT_FALSE(first->done());
    raiseCts();
    ASSERT_TRUE(first->wait());
    EXPECT_EQ(first->status(), STATUS_SUCCESS);
    EXPECT_EQ(first->information(), sizeof(ULONG));
    EXPECT_EQ(valueOf<ULONG>(first->output()), ULONG(SERIAL_EV_CTS));
}

TEST_F(PurgeAndWaitTest, NewWaitMaskEndsThePendingWaitWithNoEvents)
{
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
    auto wait = client().waitOnMask();
    machine().runUntilIdle();
    EXPECT_FALSE(wait->done());
    EXPECT_EQ(client().setWaitMask(SERIAL_EV_DSR), STATUS_SUCCESS);
    ASSERT_TRUE(wait->wait());
    EXPECT_EQ(wait->status(), STATUS_SUCCESS);
    EXPECT_EQ(wait->information(), sizeof(ULONG));
    // The wait succeeds with an empty event mask, which tells the application that the mask was
    // replaced and no event occurred.
    EXPECT_EQ(valueOf<ULONG>(wait->output()), 0u);
    EXPECT_EQ(portContext()->CurrentWait, nullptr);
}

TEST_F(PurgeAndWaitTest, EventsWithoutAWaitGatherForTheNextOne)
{
    // TXEMPTY is watched but nothing is written, so only CTS can be gathered.
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_CTS | SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
    raiseCts();
    // A DSR change is not watched and is not gathered.
    protocolLog()->ModemLines = MODEM_STATUS_CTS | MODEM_STATUS_DSR;
    // CTS is already up, so DSR is the only line that changes in this query.
    client().modemStatus();
    auto wait = client().waitOnMask();
    ASSERT_TRUE(wait->wait());
    EXPECT_EQ(wait->status(), STATUS_SUCCESS);
    EXPECT_EQ(valueOf<ULONG>(wait->output()), ULONG(SERIAL_EV_CTS));
    // Delivering the gathered events also takes them, otherwise the next wait would report the
    // same change again.
    EXPECT_EQ(portContext()->EventsFound, 0u);
}

TEST_F(PurgeAndWaitTest, NewWaitMaskKeepsOnlyTheEventsItWatches)
{
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_CTS | SERIAL_EV_DSR), STATUS_SUCCESS);
    // Both lines change in one query while both are watched, so two events are gathered before the
    // mask narrows to DSR.
    protocolLog()->ModemLines = MODEM_STATUS_CTS | MODEM_STATUS_DSR;
    client().modemStatus();
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_DSR), STATUS_SUCCESS);
    auto wait = client().waitOnMask();
    ASSERT_TRUE(wait->wait());
    EXPECT_EQ(valueOf<ULONG>(wait->output()), ULONG(SERIAL_EV_DSR));
}

TEST_F(PurgeAndWaitTest, CancelledWaitEndsWithNoData)
{
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
    auto wait = client().waitOnMask();
    // The wait must be parked in the port before the cancel, so that the cancel path for a pending
    // wait is the one tested.
    machine().runUntilIdle();
    EXPECT_TRUE(wait->cancel());
    ASSERT_TRUE(wait->wait());
    EXPECT_EQ(wait->status(), STATUS_CANCELLED);
    EXPECT_EQ(wait->information(), 0u);
    // No event target may outlive the cancelled wait.
    EXPECT_EQ(portContext()->EventTarget, nullptr);

    // The next wait is served as the first was.
    auto next = client().waitOnMask();
    raiseCts();
    ASSERT_TRUE(next->wait());
    EXPECT_EQ(next->status(), STATUS_SUCCESS);
}

TEST_F(PurgeAndWaitTest, CloseEndsThePendingWait)
{
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
    auto wait = client().waitOnMask();
    machine().runUntilIdle();
    EXPECT_EQ(client().close(), STATUS_SUCCESS);
    ASSERT_TRUE(wait->wait());
    // Unlike a new mask, which ends the wait with success and no events, a close cancels it.
    EXPECT_EQ(wait->status(), STATUS_CANCELLED);
    client_.reset();

    // The next opener starts with no mask.
    SerialClient again = openPort();
    EXPECT_EQ(again.waitMask(), 0u);
}

TEST_F(PurgeAndWaitTest, SurpriseRemovalEndsTheWaitAndLeavesNothing)
{
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_RLSD), STATUS_SUCCESS);
    auto wait = client().waitOnMask();
    machine().runUntilIdle();
    unplug();
    ASSERT_TRUE(wait->wait());
    // Either end is valid: the removal may cancel the wait, or an event may reach it first, since
    // going offline drops the carrier line that SERIAL_EV_RLSD watches.
    EXPECT_TRUE(wait->status() == STATUS_CANCELLED || wait->status() == STATUS_SUCCESS) << std::hex << wait->status();
    EXPECT_EQ(client().close(), STATUS_SUCCESS);
    // The test lets go of what it still holds before checking that nothing is left.
    client_.reset();
    info_.reset();
    EXPECT_TRUE(pnp_->waitUntilIdle());
    expectNothingLeft();
}

// A wait cancelled while its event is being reported ends once, with the
// event or cancelled.
class WaitCancelRaceTest : public SerialPortTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    // The parameter chooses the number of processors and the seed of the simulated machine, and so
    // varies how the cancel and the event interleave.
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }
};

TEST_P(WaitCancelRaceTest, CancelRacingTheEventEndsTheWaitOnce)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    ASSERT_EQ(client.setWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
    for (int round = 0; round < 6; ++round) {
        auto wait = client.waitOnMask();
        machine().runUntilIdle();
        // Only a change of the line raises the event, so the level alternates: up in round 0, down
        // in round 1, and so on.
        protocolLog()->ModemLines = (round % 2 == 0) ? MODEM_STATUS_CTS : 0;
        // The query is sent without waiting for it, so the cancel on the next line can overlap the
        // port's handling of the CTS change.
        auto poll = client.ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
        wait->cancel();
        ASSERT_TRUE(wait->wait());
        ASSERT_TRUE(poll->wait());
        // Either side may win, but the result must be whole: success with exactly the CTS event,
        // or cancelled with no data.
        if (wait->status() == STATUS_SUCCESS) {
            EXPECT_EQ(valueOf<ULONG>(wait->output()), ULONG(SERIAL_EV_CTS));
        } else {
            EXPECT_EQ(wait->status(), STATUS_CANCELLED);
            EXPECT_EQ(wait->information(), 0u);
        }
        // Work still queued by the losing side has to run before the port is checked for a
        // leftover wait.
        machine().runUntilIdle();
        EXPECT_EQ(portContext()->CurrentWait, nullptr);
        // An event the cancelled wait did not take waits for the next one.
        portContext()->EventsFound = 0;
    }
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
}

// Two processor counts and six seeds give 12 runs of six rounds each.
INSTANTIATE_TEST_SUITE_P(Seeds, WaitCancelRaceTest,
                         ::testing::Combine(::testing::Values(1u, 2u), ::testing::Values(0u, 1u, 2u, 3u, 5u, 8u)));

} // namespace
} // namespace tq58::test
