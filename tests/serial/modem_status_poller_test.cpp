// The modem-status poller on virtual time: a protocol without an interrupt
// endpoint starts it at the class open, it asks the protocol's own
// GET_MODEMSTATUS handler every 50 ms, and a close, a failed poll or the
// port going offline ends it.
#include "serial_port_fixture.h"

namespace tq58::test {
namespace {

LONG pollsOf(const SerialTestProtocolLog *log)
{
    return log->ModemStatusPolls;
}

class ModemStatusPollerTest : public SerialPortTest {
protected:
    sim::MachineOptions machineOptions() override { return withHalfMillisecondTicks(testMachineOptions()); }
};

// One re-poll period and the tick it may take to expire.
constexpr auto kPeriod = 60ms;

TEST_F(ModemStatusPollerTest, PollerAsksTheProtocolEveryFiftyMillisecondsWhileOpen)
{
    ASSERT_TRUE(plug(PortModel::Poller).has_value());
    SerialClient client = openPort();
    EXPECT_EQ(protocolLog()->PollerStartStatus, STATUS_SUCCESS);
    EXPECT_TRUE(portContext()->Poller.Started);
    EXPECT_EQ(pollsOf(protocolLog()), 1);
    machine().advanceTime(kPeriod);
    EXPECT_EQ(pollsOf(protocolLog()), 2);
    machine().advanceTime(200ms);
    EXPECT_EQ(pollsOf(protocolLog()), 6);

    // A line change reaches the port at the next poll, without an
    // application asking.
    protocolLog()->ModemLines = MODEM_STATUS_DSR;
    machine().advanceTime(kPeriod);
    EXPECT_EQ(portContext()->ModemStatus & MODEM_STATUS_LINES, ULONG(MODEM_STATUS_DSR));
}

TEST_F(ModemStatusPollerTest, CloseStopsThePollerWithinOnePeriod)
{
    ASSERT_TRUE(plug(PortModel::Poller).has_value());
    SerialClient client = openPort();
    machine().advanceTime(120ms);
    ASSERT_EQ(client.close(), STATUS_SUCCESS);
    LONG polls = pollsOf(protocolLog());
    EXPECT_FALSE(portContext()->Poller.Running);
    EXPECT_FALSE(portContext()->Poller.Started);
    machine().advanceTime(500ms);
    EXPECT_EQ(pollsOf(protocolLog()), polls);

    // The next open starts it again.
    client = openPort();
    machine().advanceTime(kPeriod);
    EXPECT_EQ(pollsOf(protocolLog()), polls + 2);
}

TEST_F(ModemStatusPollerTest, FailedPollEndsTheCycleAndCloseReturnsAtOnce)
{
    ASSERT_TRUE(plug(PortModel::Poller).has_value());
    SerialClient client = openPort();
    protocolLog()->PollFailure = STATUS_UNSUCCESSFUL;
    machine().advanceTime(kPeriod);
    LONG polls = pollsOf(protocolLog());
    EXPECT_EQ(polls, 2);
    machine().advanceTime(200ms);
    EXPECT_EQ(pollsOf(protocolLog()), polls);
    EXPECT_FALSE(portContext()->Poller.Running);
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    EXPECT_FALSE(portContext()->Poller.Started);
}

TEST_F(ModemStatusPollerTest, PortGoingOfflineEndsThePolling)
{
    ASSERT_TRUE(plug(PortModel::Poller).has_value());
    SerialClient client = openPort();
    machine().advanceTime(60ms);
    unplug();
    PortContext *port = portContext();
    EXPECT_FALSE(port->Poller.Running);
    LONG polls = pollsOf(protocolLog());
    machine().advanceTime(200ms);
    EXPECT_EQ(pollsOf(protocolLog()), polls);
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    EXPECT_TRUE(pnp_->waitUntilIdle());
    expectNothingLeft();
}

TEST_F(ModemStatusPollerTest, PollerIsNotStartedOnSystemsOutsideItsRange)
{
    support_->settings.osVersionCode = 2;
    ASSERT_TRUE(plug(PortModel::Poller).has_value());
    EXPECT_EQ(portContext()->Poller.Irp, nullptr);
}

} // namespace
} // namespace tq58::test
