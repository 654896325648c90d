// A serial port under the Plug and Play manager, opened by applications:
// the exclusive open, close, the protocol's open and close hooks in order,
// a failed class open, surprise removal with a handle open, and the port
// manager registration around start and stop.
#include "serial_port_fixture.h"

namespace tq58::test {
namespace {

using Hooks = std::vector<ULONG>;

TEST_F(SerialPortTest, PortStartsWithItsProtocolAndRegistersWithThePortManager)
{
    auto info = plug();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->state, sim::PnpDeviceState::Started) << pnp_->describeDeviceTree();
    // Starting the device runs only these two hooks. An open hook in this list would mean the
    // protocol was opened before any application asked.
    EXPECT_EQ(hooks(), (Hooks{SERIAL_TEST_HOOK_START, SERIAL_TEST_HOOK_PIPES}));
    auto adds = support_->portManagerCalls(sim::PortManagerCall::Kind::Add);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].portDevice, portDevice());
    EXPECT_EQ(adds[0].pdo, info->pdo);
    // Masking with both flags and comparing with both makes the check fail if either one is
    // missing. DO_EXCLUSIVE is what the refused second open in the next test rests on.
    EXPECT_EQ(portDevice()->Flags & (DO_BUFFERED_IO | DO_EXCLUSIVE), ULONG(DO_BUFFERED_IO | DO_EXCLUSIVE));

    removeDevice();
    // The single Add from the start must be matched by a single Remove, so both the number of
    // calls and the live registrations are checked.
    EXPECT_EQ(support_->portManagerCalls(sim::PortManagerCall::Kind::Remove).size(), 1u);
    EXPECT_EQ(support_->liveRegistrations(), 0u);
    expectNothingLeft();
}

TEST_F(SerialPortTest, OpenIsExclusiveAndCloseRunsTheProtocolCloseHooks)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient first = openPort();
    EXPECT_EQ(portContext()->Opens, 1u);
    EXPECT_EQ(portContext()->ClassOpens, 1);

    SerialClient second(*io_);
    // The refusal must come without touching the first opener's state, which the baud rate round
    // trip on the first handle then shows.
    EXPECT_EQ(second.open(u"\\\\.\\COM3"), STATUS_ACCESS_DENIED);
    // The first handle is unaffected.
    EXPECT_EQ(first.setBaudRate(9600), STATUS_SUCCESS);
    EXPECT_EQ(first.baudRate(), 9600u);

    EXPECT_EQ(first.close(), STATUS_SUCCESS);
    EXPECT_EQ(portContext()->Opens, 0u);
    EXPECT_EQ(portContext()->ClassOpens, 0);
    // One PRE_OPEN and one CLASS_OPEN for two open attempts: the refused one ran no protocol hook.
    // Closing mirrors opening, so reception stops before the class close.
    EXPECT_EQ(hooks(), (Hooks{SERIAL_TEST_HOOK_START, SERIAL_TEST_HOOK_PIPES, SERIAL_TEST_HOOK_PRE_OPEN,
                              SERIAL_TEST_HOOK_CLASS_OPEN, SERIAL_TEST_HOOK_START_RECEIVE,
                              SERIAL_TEST_HOOK_STOP_RECEIVE, SERIAL_TEST_HOOK_CLASS_CLOSE}));
}

TEST_F(SerialPortTest, FiftyOpenCloseCyclesLeaveThePortClosedAndNothingBehind)
{
    ASSERT_TRUE(plug().has_value());
    for (int cycle = 0; cycle < 50; ++cycle) {
        SerialClient client = openPort();
        ASSERT_EQ(client.close(), STATUS_SUCCESS) << "cycle " << cycle;
    }
    // A count leaked on each cycle would stand at 50 here, where a single open and close might
    // hide it among other causes.
    EXPECT_EQ(portContext()->Opens, 0u);
    EXPECT_EQ(portContext()->ClassOpens, 0);
    EXPECT_EQ(io_->openHandleCount(), 0u);
    removeDevice();
    expectNothingLeft();
}

TEST_F(SerialPortTest, OpenResetsWhatThePreviousOpenerLeft)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    // These two requests leave state behind in the port: one transmitted character in the
    // statistics and 0x7E as the escape character.
    ASSERT_EQ(client.call(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x41})->status(), STATUS_SUCCESS);
    ASSERT_EQ(client.call(IOCTL_SERIAL_LSRMST_INSERT, {0x7E})->status(), STATUS_SUCCESS);
    // The count has to be 1 before the close, otherwise the zero after the next open would prove
    // nothing.
    EXPECT_EQ(client.stats().TransmittedCount, 1u);
    client.close();

    client = openPort();
    EXPECT_EQ(client.stats().TransmittedCount, 0u);
    EXPECT_EQ(portContext()->EscapeChar, 0);
    // No client changed the flow control, so this is the limit an open sets by itself: 0xE000 / 2
    // = 28672.
    EXPECT_EQ(client.handflow().XonLimit, LONG(0xE000 / 2));
}

TEST_F(SerialPortTest, DirectoryOpenIsRefused)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client(*io_);
    EXPECT_EQ(client.open(u"\\\\.\\COM3", FILE_DIRECTORY_FILE), STATUS_NOT_A_DIRECTORY);
    // A refused open must give its count back.
    EXPECT_EQ(portContext()->Opens, 0u);
    // The port can still be opened.
    SerialClient good = openPort();
    EXPECT_TRUE(good.isOpen());
}

TEST_F(SerialPortTest, FailedClassOpenUndoesReceptionAndLeavesThePortClosed)
{
    ASSERT_TRUE(plug(PortModel::ReceiveFirst).has_value());
    // TestFailHooks holds one bit per hook number. It is written after the start, so the START and
    // PIPES hooks have already passed and only the open meets the failure.
    registry_->writeDword(driverKeyPath(), u"TestFailHooks", 1u << SERIAL_TEST_HOOK_CLASS_OPEN);
    SerialClient client(*io_);
    EXPECT_EQ(client.open(u"\\\\.\\COM3"), STATUS_NO_SUCH_DEVICE);
    // This model starts reception before the class open, so the failure has something to undo. The
    // failing hook is still logged, STOP_RECEIVE follows it, and CLASS_CLOSE is absent because the
    // class open never succeeded.
    EXPECT_EQ(hooks(),
              (Hooks{SERIAL_TEST_HOOK_START, SERIAL_TEST_HOOK_PIPES, SERIAL_TEST_HOOK_PRE_OPEN,
                     SERIAL_TEST_HOOK_START_RECEIVE, SERIAL_TEST_HOOK_CLASS_OPEN, SERIAL_TEST_HOOK_STOP_RECEIVE}));
    EXPECT_EQ(portContext()->Opens, 0u);
    EXPECT_EQ(portContext()->ClassOpens, 0);

    // Clearing the mask takes effect without restarting the device, so the same port must now open
    // normally.
    registry_->writeDword(driverKeyPath(), u"TestFailHooks", 0);
    SerialClient good = openPort();
    EXPECT_TRUE(good.isOpen());
    good.close();
    removeDevice();
    expectNothingLeft();
}

TEST_F(SerialPortTest, SurpriseRemovalWithAHandleOpenTakesThePortOfflineAndCloseFinishesIt)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    unplug();
    // The open handle holds off the final removal, which is why the port context can still be read
    // after the unplug.
    EXPECT_TRUE(portContext()->Offline);
    // Serial requests fail (the framework's gate refuses them before the
    // port sees them).
    EXPECT_FALSE(NT_SUCCESS(client.call(IOCTL_SERIAL_GET_PROPERTIES, {}, 64)->status()));
    EXPECT_FALSE(NT_SUCCESS(client.call(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4)->status()));
    // The COM name and interface went at once.
    SerialClient other(*io_);
    EXPECT_EQ(other.open(u"\\\\.\\COM3"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(comPortInterfaces(), 0u);
    EXPECT_EQ(support_->liveRegistrations(), 0u);

    // Closing the last handle lets the removal finish, and the checks for leftovers are only
    // meaningful after that and once Plug and Play is idle.
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    EXPECT_TRUE(pnp_->waitUntilIdle());
    EXPECT_FALSE(valueExists(kSerialCommKey, u"\\Device\\sertest0"));
    expectNothingLeft();
}

TEST_F(SerialPortTest, SurpriseRemovalDropsDtrRtsAndTheCarrierLines)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    protocolLog()->ModemLines = MODEM_STATUS_CTS | MODEM_STATUS_DSR | MODEM_STATUS_RI | MODEM_STATUS_DCD;
    // Querying through the client brings all four lines into the port's own ModemStatus. The drop
    // at removal is measured against this state, and without it there would be no change to mark.
    ASSERT_EQ(client.modemStatus(), ULONG(SERIAL_CTS_STATE | SERIAL_DSR_STATE | SERIAL_RI_STATE | SERIAL_DCD_STATE));
    PortContext *port = portContext();
    unplug();
    EXPECT_EQ(port->ModemControl & (SERIAL_DTR_STATE | SERIAL_RTS_STATE), 0u);
    // Only RI is left; the dropped lines carry their delta bits.
    EXPECT_EQ(port->ModemStatus,
              ULONG(MODEM_STATUS_RI | MODEM_STATUS_DELTA_CTS | MODEM_STATUS_DELTA_DSR | MODEM_STATUS_DELTA_DCD));
    client.close();
    EXPECT_TRUE(pnp_->waitUntilIdle());
    expectNothingLeft();
}

TEST_F(SerialPortTest, FailedProtocolStartLeavesTheDeviceUnstarted)
{
    ASSERT_TRUE(plug().has_value());
    // The first start has to succeed before the failure is armed, so that the restart is what
    // fails, in pipe discovery and not in the START hook.
    registry_->writeDword(driverKeyPath(), u"TestFailHooks", 1u << SERIAL_TEST_HOOK_PIPES);
    pnp_->requestStopAndRestart(info_->instancePath);
    // The stop and restart are only requested above; the device state is settled once the manager
    // is idle.
    ASSERT_TRUE(pnp_->waitUntilIdle());
    EXPECT_NE(pnp_->deviceByPdo(info_->pdo)->state, sim::PnpDeviceState::Started);
    // The failed pipe discovery ran the protocol's stop hook; the port
    // manager registration of the first start went at the stop.
    EXPECT_EQ(support_->liveRegistrations(), 0u);
}

} // namespace
} // namespace tq58::test
