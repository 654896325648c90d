// The vendor USB-UART adapter's modem lines, handshake, break, flow
// characters, immediate characters, comm status and data, and the reduced
// treatment of one vendor's early devices.
#include "vendor_uart_fixture.h"

namespace tq58::test {
namespace {

// This is simulated time: it passes only when handed to machine().advanceTime(), so the poller's
// work lands at a known point in each test.
constexpr auto kPolls = 120ms; // a few modem-status polls

TEST_F(VendorUartTest, ModemLinesComeFromTheAdapterWithoutItsOwnOutputs)
{
    // Leaving DTR set and RTS cleared puts just one output bit into the adapter's status byte,
    // which the check of modemStatusByte() below relies on. The wait goes in before the input
    // lines change, so that the drop of CTS is what completes it.
    plugAndOpen();
    ASSERT_EQ(client().call(IOCTL_SERIAL_SET_DTR)->status(), STATUS_SUCCESS);
    ASSERT_EQ(client().call(IOCTL_SERIAL_CLR_RTS)->status(), STATUS_SUCCESS);
    ASSERT_EQ(client().setWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
    auto wait = client().waitOnMask();

    // CTS drops; the poller hears of it and reports the event.
    device().setInputLines(uart::kDsr);
    machine().advanceTime(kPolls);
    ASSERT_TRUE(wait->wait());
    EXPECT_EQ(valueOf<ULONG>(wait->output()), ULONG(SERIAL_EV_CTS));

    // The adapter's byte now reads DSR and its own DTR output, which sits
    // where the port keeps its delta bits: the answer holds the lines only,
    // with no change that was already reported.
    ASSERT_EQ(device().modemStatusByte(), uart::kDsr | uart::kDtr);
    EXPECT_EQ(client().modemStatus(), ULONG(MODEM_STATUS_DSR));
    // The second read repeats the first to show that reading neither adds a change bit nor uses up
    // a line.
    EXPECT_EQ(client().modemStatus(), ULONG(MODEM_STATUS_DSR));
}

TEST_F(VendorUartTest, AlternateMapReordersTheAdaptersBits)
{
    // Driver-key values must be in place before plugAndOpen(): the preset installed by SetUp()
    // copies them into the registry while the device is being installed, and a value set later
    // would not reach this port.
    setDriverKeyValue(u"AltModemStatus", 1);
    plugAndOpen();
    ASSERT_EQ(client().call(IOCTL_SERIAL_SET_RTS)->status(), STATUS_SUCCESS);
    device().setInputLines(0x08);
    // 0x0A is the input 0x08 together with 0x02, the RTS output switched on above.
    ASSERT_EQ(device().modemStatusByte(), 0x0A);
    machine().advanceTime(kPolls);
    EXPECT_EQ(client().modemStatus(), ULONG(MODEM_STATUS_CTS | MODEM_STATUS_DSR));
}

TEST_F(VendorUartTest, HeuristicsReportCarrierAndDataSetReady)
{
    setDriverKeyValue(u"EnableMdmStatusHeuristics", 3);
    plugAndOpen();
    // With every input low, neither carrier nor data set ready can come from the adapter, so both
    // bits in the answer are supplied by the setting.
    device().setInputLines(0);
    machine().advanceTime(kPolls);
    EXPECT_EQ(client().modemStatus(), ULONG(MODEM_STATUS_DCD | MODEM_STATUS_DSR));
}

TEST_F(VendorUartTest, ShortOrEmptyModemStatusReplyIsADataError)
{
    plugAndOpen();
    device().setModemStatusReplyLength(0);
    auto request = client().call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
    EXPECT_EQ(request->status(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(request->information(), 0u);
    // The poller, the open and the call above all send this same request, so the count is taken
    // here and compared, not expected to be a fixed number. A three-byte buffer cannot hold the
    // ULONG answer and is refused before the adapter is asked.
    size_t asked = countOf(uart::kGetMdmSts);
    EXPECT_EQ(client().call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 3)->status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(countOf(uart::kGetMdmSts), asked);
}

TEST_F(VendorUartTest, DtrAndRtsGoToTheAdapterWithTheirWriteMask)
{
    plugAndOpen();
    ULONG lines = client().dtrRts();
    ASSERT_EQ(client().call(IOCTL_SERIAL_SET_DTR)->status(), STATUS_SUCCESS);
    ASSERT_EQ(client().call(IOCTL_SERIAL_SET_RTS)->status(), STATUS_SUCCESS);
    EXPECT_TRUE(device().dtr());
    EXPECT_TRUE(device().rts());
    // Clearing DTR has to leave RTS on. The adapter changes just the lines named in the write
    // mask, so one line can be switched without knowing the state of the other.
    ASSERT_EQ(client().call(IOCTL_SERIAL_CLR_DTR)->status(), STATUS_SUCCESS);
    EXPECT_FALSE(device().dtr());
    EXPECT_TRUE(device().rts());
    ASSERT_EQ(client().call(IOCTL_SERIAL_CLR_RTS)->status(), STATUS_SUCCESS);
    EXPECT_FALSE(device().rts());
    std::vector<uint16_t> words;
    for (const auto &setup : requestsOf(uart::kSetMhs))
        words.push_back(setup.wValue);
    // The high byte selects the line and the low byte gives its new state, with bit 0 for DTR and
    // bit 1 for RTS. Thus 0x0101 is DTR on, 0x0202 is RTS on, 0x0100 is DTR off and 0x0200 is RTS
    // off.
    EXPECT_EQ(words, (std::vector<uint16_t>{0x0101, 0x0202, 0x0100, 0x0200}));
    // The port's own record of the lines is not changed.
    EXPECT_EQ(client().dtrRts(), lines);
}

TEST_F(VendorUartTest, HandshakeKeepsTheLinesFromTheApplication)
{
    plugAndOpen();
    // The first field holds the DTR mode and the second the RTS mode, so each structure below
    // takes one line away from the application while the other stays under plain control.
    SERIAL_HANDFLOW dtrHandshake{SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, 100, 100};
    ASSERT_EQ(client().setHandflow(dtrHandshake), STATUS_SUCCESS);
    // Entry 0 is the neutral flow control sent by the open, which makes this handshake entry 1.
    // The structure travels as its 16 bytes, unchanged.
    ASSERT_EQ(device().flows().size(), 2u);
    EXPECT_EQ(device().flows()[1], (valueOf<std::array<uint8_t, 16>>(bytesOf(dtrHandshake))));
    EXPECT_EQ(client().call(IOCTL_SERIAL_SET_DTR)->status(), STATUS_INVALID_PARAMETER);

    SERIAL_HANDFLOW rtsHandshake{SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 100, 100};
    ASSERT_EQ(client().setHandflow(rtsHandshake), STATUS_SUCCESS);
    EXPECT_EQ(client().call(IOCTL_SERIAL_SET_RTS)->status(), STATUS_INVALID_PARAMETER);
    SERIAL_HANDFLOW toggle{SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE, 100, 100};
    ASSERT_EQ(client().setHandflow(toggle), STATUS_SUCCESS);
    EXPECT_EQ(client().call(IOCTL_SERIAL_CLR_RTS)->status(), STATUS_INVALID_PARAMETER);
    // The refusals are decided in the port, before a request is built. The count also shows that
    // neither the open nor a new handshake switches lines through this request.
    EXPECT_EQ(countOf(uart::kSetMhs), 0u);
}

// Flow control and reset failures on the adapter count as done: the port's
// settings stand.
TEST_F(VendorUartTest, RefusedFlowControlAndResetStillSucceed)
{
    plugAndOpen();
    // The fault is armed after the open because the open sends a flow-control request of its own,
    // which would otherwise meet the stall first.
    device().failControl(devices::ControlMatch::request(0x41, uart::kSetFlow), devices::UsbFault::stall());
    SERIAL_HANDFLOW handflow{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_RECEIVE, 200, 300};
    EXPECT_EQ(client().setHandflow(handflow), STATUS_SUCCESS);
    EXPECT_EQ(client().handflow().XoffLimit, 300);

    device().failControl(devices::ControlMatch::request(0x41, uart::kReset), devices::UsbFault::stall());
    EXPECT_EQ(client().call(IOCTL_SERIAL_RESET_DEVICE)->status(), STATUS_SUCCESS);
    // A stalled request is still counted, so this proves the reset was attempted and its failure
    // ignored, not that it was skipped.
    EXPECT_EQ(countOf(uart::kReset), 2u); // the open's and this one

    // A handshake the port refuses never reaches the adapter.
    SERIAL_HANDFLOW invalid{SERIAL_DTR_MASK, 0, 0, 0};
    // SERIAL_DTR_MASK sets the control and handshake bits together, which is no valid DTR mode.
    // The count already includes the open's request and the stalled one, hence the comparison with
    // a saved value.
    size_t flows = countOf(uart::kSetFlow);
    EXPECT_EQ(client().setHandflow(invalid), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(countOf(uart::kSetFlow), flows);
}

TEST_F(VendorUartTest, BreakAndFlowCharactersAreRequests)
{
    plugAndOpen();
    ASSERT_EQ(client().call(IOCTL_SERIAL_SET_BREAK_ON)->status(), STATUS_SUCCESS);
    EXPECT_TRUE(device().breakOn());
    ASSERT_EQ(client().call(IOCTL_SERIAL_SET_BREAK_OFF)->status(), STATUS_SUCCESS);
    EXPECT_FALSE(device().breakOn());
    ASSERT_EQ(client().call(IOCTL_SERIAL_SET_XOFF)->status(), STATUS_SUCCESS);
    ASSERT_EQ(client().call(IOCTL_SERIAL_SET_XON)->status(), STATUS_SUCCESS);
    EXPECT_EQ(countOf(uart::kSetXoff), 1u);
    EXPECT_EQ(countOf(uart::kSetXon), 1u);

    // Unlike flow control and reset, a stalled break request is reported to the caller, since the
    // port has no setting that could stand in for it.
    device().failControl(devices::ControlMatch::request(0x41, uart::kSetBreak), devices::UsbFault::stall());
    EXPECT_EQ(client().call(IOCTL_SERIAL_SET_BREAK_ON)->status(), STATUS_INVALID_PARAMETER);
}

TEST_F(VendorUartTest, SpecialCharactersAreTheAdaptersOnceItTakesThem)
{
    plugAndOpen();
    SERIAL_CHARS chars{0x1A, 0x3F, 0x00, 0x7E, 0x11, 0x13};
    ASSERT_EQ(client().call(IOCTL_SERIAL_SET_CHARS, bytesOf(chars))->status(), STATUS_SUCCESS);
    ASSERT_EQ(device().chars().size(), 1u);
    EXPECT_EQ(device().chars()[0], (valueOf<std::array<uint8_t, 6>>(bytesOf(chars))));
    EXPECT_EQ(client().call(IOCTL_SERIAL_GET_CHARS, {}, 6)->output(), bytesOf(chars));

    device().failControl(devices::ControlMatch::request(0x41, uart::kSetChars), devices::UsbFault::stall());
    SERIAL_CHARS other{0, 0, 0, 0, 0x12, 0x14};
    EXPECT_EQ(client().call(IOCTL_SERIAL_SET_CHARS, bytesOf(other))->status(), STATUS_INVALID_PARAMETER);
    // The port's copy is replaced only after the adapter accepts the new characters. Storing them
    // first would make this read return 0x12 and 0x14 for characters the adapter never took.
    EXPECT_EQ(client().call(IOCTL_SERIAL_GET_CHARS, {}, 6)->output(), bytesOf(chars));
    EXPECT_EQ(client().call(IOCTL_SERIAL_SET_CHARS, std::vector<uint8_t>(5))->status(), STATUS_BUFFER_TOO_SMALL);
}

// The adapter inserts line and modem status itself: the port's escape
// character stays unset, so it neither escapes received data nor refuses
// that character as a flow character.
TEST_F(VendorUartTest, EventInsertionIsTheAdaptersAlone)
{
    plugAndOpen();
    ASSERT_EQ(client().call(IOCTL_SERIAL_LSRMST_INSERT, {0xFF})->status(), STATUS_SUCCESS);
    EXPECT_EQ(device().embedEvents(), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(portContext()->EscapeChar, 0);
    // The fifth byte is the Xon character, given the same 0xFF that was just used for insertion.
    SERIAL_CHARS chars{0, 0, 0, 0, 0xFF, 0x13};
    EXPECT_EQ(client().call(IOCTL_SERIAL_SET_CHARS, bytesOf(chars))->status(), STATUS_SUCCESS);
    EXPECT_EQ(client().call(IOCTL_SERIAL_LSRMST_INSERT, {})->status(), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(VendorUartTest, CommStatusMergesTheAdaptersWhenAsked)
{
    setDriverKeyValue(u"SendRequestForCommStatus", 1);
    plugAndOpen();
    devices::VendorUartCommStatus status;
    status.errors = SERIAL_ERROR_FRAMING;
    status.holdReasons = SERIAL_TX_WAITING_FOR_CTS;
    status.inQueue = 7;
    status.outQueue = 100;
    status.eofReceived = 1;
    device().setCommStatus(status);
    SERIAL_STATUS answer = client().commStatus();
    EXPECT_EQ(answer.Errors, ULONG(SERIAL_ERROR_FRAMING));
    EXPECT_EQ(answer.HoldReasons, ULONG(SERIAL_TX_WAITING_FOR_CTS));
    // The adapter's inQueue of 7 is left out: received bytes are counted from the port's own
    // queue, which is empty here, while the output count of 100 does come from the adapter.
    EXPECT_EQ(answer.AmountInInQueue, 0u);
    EXPECT_EQ(answer.AmountInOutQueue, 100u);
    EXPECT_TRUE(answer.EofReceived);
    EXPECT_FALSE(answer.WaitForImmediate);

    // A reply of another length is not read: the port's answer stands.
    device().setCommStatusReplyLength(18);
    auto request = client().call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    answer = valueOf<SERIAL_STATUS>(request->output());
    // The adapter still holds the framing error, and the earlier answer carried it, yet the port
    // reports none: merged values go into one answer and are not kept in the port.
    EXPECT_EQ(answer.Errors, 0u);
    EXPECT_EQ(answer.AmountInOutQueue, 0u);
    EXPECT_FALSE(answer.EofReceived);
    EXPECT_EQ(countOf(uart::kGetCommStatus), 2u);
}

TEST_F(VendorUartTest, CommStatusIsThePortsAloneByDefault)
{
    plugAndOpen();
    devices::VendorUartCommStatus status;
    status.errors = SERIAL_ERROR_FRAMING;
    device().setCommStatus(status);
    EXPECT_EQ(client().commStatus().Errors, 0u);
    EXPECT_EQ(countOf(uart::kGetCommStatus), 0u);
}

TEST_F(VendorUartTest, DataAndImmediateCharactersPassUnframed)
{
    devices::VendorUartOptions options;
    options.loopback = true;
    plugAndOpen(options);
    ASSERT_EQ(client().setLineControl(8, NO_PARITY, STOP_BIT_1), STATUS_SUCCESS);
    std::vector<uint8_t> data(100);
    // Multiplying by 7 and keeping the low byte gives 100 different values, for example 37 * 7 =
    // 259 becomes 3, so a lost, repeated or swapped byte cannot go unnoticed.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    auto write = client().write(data);
    ASSERT_TRUE(write->wait());
    EXPECT_EQ(write->status(), STATUS_SUCCESS);
    EXPECT_EQ(write->information(), data.size());
    EXPECT_EQ(device().received(devices::kVendorUartBulkOut), data);

    ASSERT_EQ(client().call(IOCTL_SERIAL_IMMEDIATE_CHAR, {'A'})->status(), STATUS_SUCCESS);
    // The immediate character travels as a control request, apart from the bulk data, and the
    // in-flight count must be back to zero once the call has completed.
    EXPECT_EQ(device().immediateChars(), std::vector<uint8_t>{'A'});
    EXPECT_EQ(portContext()->ImmediateCharsInFlight, 0);

    // The third field is the constant part of the total read timeout, in milliseconds. The read
    // asks for exactly the 100 looped bytes plus the immediate character, so a missing byte ends
    // it after a second instead of leaving it pending.
    SERIAL_TIMEOUTS timeouts{0, 0, 1000, 0, 0};
    ASSERT_EQ(client().setTimeouts(timeouts), STATUS_SUCCESS);
    auto read = io_->read(client().handle(), 101);
    ASSERT_TRUE(read->wait());
    EXPECT_EQ(read->status(), STATUS_SUCCESS);
    std::vector<uint8_t> expected = data;
    expected.push_back('A');
    EXPECT_EQ(read->output(), expected);
}

struct ReducedCase {
    const char *name;
    uint16_t vendorId;
    uint16_t bcdDevice;
    // The expected outcome, not an input to the adapter.
    bool reduced;
};

class VendorUartReducedTest : public VendorUartTest, public ::testing::WithParamInterface<ReducedCase> {};

// Devices of one vendor up to release 1.00 are not reset, not asked for
// their modem status, and keep their line settings in the port alone.
TEST_P(VendorUartReducedTest, ReducedTreatmentFollowsTheVendorAndRelease)
{
    const ReducedCase &variant = GetParam();
    devices::VendorUartOptions options;
    options.vendorId = variant.vendorId;
    options.bcdDevice = variant.bcdDevice;
    plugAndOpen(options);
    // Time has to pass before the poll count is checked, or a count of zero would not show that
    // the poller is absent.
    machine().advanceTime(kPolls);
    EXPECT_EQ(device().resets(), variant.reduced ? 0 : 1);
    EXPECT_EQ(countOf(uart::kGetMdmSts) == 0, variant.reduced);
    EXPECT_TRUE(device().enabled());

    auto status = client().call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
    EXPECT_EQ(status->status(), STATUS_SUCCESS);
    // The reduced case succeeds with no bytes returned, so a caller has to look at the length
    // before using the output.
    EXPECT_EQ(status->information(), variant.reduced ? 0u : 4u);

    ASSERT_EQ(client().setLineControl(7, ODD_PARITY, STOP_BITS_2), STATUS_SUCCESS);
    EXPECT_EQ(countOf(uart::kSetLineCtl), variant.reduced ? 0u : 1u);
    EXPECT_EQ(client().lineControl().Parity, ODD_PARITY);
    // Seven data bits give (1 << 7) - 1 = 0x7F. The mask follows the new word length even where no
    // line request was sent.
    EXPECT_EQ(portContext()->DataMask, 0x7F);

    EXPECT_EQ(client().call(IOCTL_SERIAL_RESET_DEVICE)->status(), STATUS_SUCCESS);
    // An ordinary adapter has now been reset twice, by the open and by this call; for a reduced
    // one the call succeeds without sending anything.
    EXPECT_EQ(device().resets(), variant.reduced ? 0 : 2);
}

// The release is binary-coded decimal, so 0x0100 is 1.00 and still reduced, while 0x0101 is the
// first value past the limit. The other vendor at 0x0100 shows that the release alone is not
// enough. Names must be unique and alphanumeric, since they become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    Variants, VendorUartReducedTest,
    ::testing::Values(ReducedCase{"ReducedVendorFirstRelease", devices::kReducedVendorUartVendorId, 0x0100, true},
                      ReducedCase{"ReducedVendorEarlyRelease", devices::kReducedVendorUartVendorId, 0x0001, true},
                      ReducedCase{"ReducedVendorLaterRelease", devices::kReducedVendorUartVendorId, 0x0101, false},
                      ReducedCase{"OtherVendor", devices::kVendorUartVendorId, 0x0100, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test
