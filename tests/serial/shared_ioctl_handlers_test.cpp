// The shared IOCTL_SERIAL_* handlers through the dispatch table, as an
// application reaches them: every handler with its buffers one byte short
// (refused, nothing changed) and long enough, the codes outside the table,
// and the handlers' own rules.
#include "serial_port_fixture.h"

namespace tq58::test {
namespace {

// Each row serves two tests, one with a buffer a byte short and one with exactly the least length.
// At least one of the two lengths must be nonzero: the short test takes a byte from the input when
// inputLength is set and from the output otherwise.
struct LengthCase {
    const char *name;
    ULONG code;
    ULONG inputLength;  // the least input the handler needs
    ULONG outputLength; // the least output
    // Sent uncut by the passing test, so it must hold at least inputLength bytes and values the
    // handler accepts.
    std::vector<uint8_t> input;
};

// Bytes beyond the ones passed in become zero, and a vector longer than size would be cut to it.
std::vector<uint8_t> padded(std::vector<uint8_t> bytes, size_t size)
{
    bytes.resize(size, 0);
    return bytes;
}

// The values obey the handlers' own rules, since the same input must succeed at full length. The
// XOFF counter is 5, for example, because a counter of 0 is refused in
// PropertiesStatusAndStatistics. Each row gets its own machine, so the settings one row leaves do
// not reach the next.
const LengthCase kLengthCases[] = {
    {"SetBaudRate", IOCTL_SERIAL_SET_BAUD_RATE, 4, 0, bytesOf(SERIAL_BAUD_RATE{4800})},
    {"SetQueueSize", IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0, bytesOf(SERIAL_QUEUE_SIZE{1024, 1024})},
    {"SetLineControl", IOCTL_SERIAL_SET_LINE_CONTROL, 3, 0, bytesOf(SERIAL_LINE_CONTROL{STOP_BITS_2, EVEN_PARITY, 8})},
    {"ImmediateChar", IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, {0x41}},
    {"SetTimeouts", IOCTL_SERIAL_SET_TIMEOUTS, 20, 0, bytesOf(SERIAL_TIMEOUTS{1, 2, 3, 4, 5})},
    {"GetTimeouts", IOCTL_SERIAL_GET_TIMEOUTS, 0, 20, {}},
    {"GetBaudRate", IOCTL_SERIAL_GET_BAUD_RATE, 0, 4, {}},
    {"GetLineControl", IOCTL_SERIAL_GET_LINE_CONTROL, 0, 3, {}},
    {"GetChars", IOCTL_SERIAL_GET_CHARS, 0, 6, {}},
    {"SetChars", IOCTL_SERIAL_SET_CHARS, 6, 0, bytesOf(SERIAL_CHARS{0x1A, 0, 0, 0x0D, 0x11, 0x13})},
    {"GetHandflow", IOCTL_SERIAL_GET_HANDFLOW, 0, 16, {}},
    {"SetHandflow", IOCTL_SERIAL_SET_HANDFLOW, 16, 0, bytesOf(SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, 0, 100, 100})},
    {"GetModemStatus", IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4, {}},
    {"GetCommStatus", IOCTL_SERIAL_GET_COMMSTATUS, 0, 20, {}},
    {"XoffCounter", IOCTL_SERIAL_XOFF_COUNTER, 12, 0, padded(bytesOf(SERIAL_XOFF_COUNTER{10, 5, 0x13}), 12)},
    {"GetProperties", IOCTL_SERIAL_GET_PROPERTIES, 0, 64, {}},
    {"GetDtrRts", IOCTL_SERIAL_GET_DTRRTS, 0, 4, {}},
    {"LsrMstInsert", IOCTL_SERIAL_LSRMST_INSERT, 1, 0, {0x7E}},
    {"ConfigSize", IOCTL_SERIAL_CONFIG_SIZE, 0, 4, {}},
    {"GetStats", IOCTL_SERIAL_GET_STATS, 0, 24, {}},
};

// Joins the port fixture with a table row, so that each row has its own driver installation and
// device.
class SharedIoctlTest : public SerialPortTest, public ::testing::WithParamInterface<LengthCase> {};

// The port's settings as one snapshot, to see that a refused request
// changed nothing.
std::vector<uint8_t> settingsOf(const PortContext *port)
{
    std::vector<uint8_t> bytes;
    // Appends the raw bytes of a field, so that two snapshots can be compared as plain vectors.
    auto append = [&](const void *data, size_t size) {
        auto *p = static_cast<const uint8_t *>(data);
        bytes.insert(bytes.end(), p, p + size);
    };
    append(&port->BaudRate, sizeof(port->BaudRate));
    append(&port->Timeouts, sizeof(port->Timeouts));
    append(&port->SpecialChars, sizeof(port->SpecialChars));
    append(&port->Handflow, sizeof(port->Handflow));
    append(&port->Statistics, sizeof(port->Statistics));
    // Three bytes are read from WordLength on, so the two bytes that follow it in PortContext
    // belong to the snapshot. Moving those fields changes what is compared.
    append(&port->WordLength, 3);
    append(&port->ModemControl, sizeof(port->ModemControl));
    append(&port->EscapeChar, 1);
    append(&port->DataMask, 1);
    append(&port->ErrorWord, sizeof(port->ErrorWord));
    return bytes;
}

// The length check has to come before any effect of the handler. The snapshot includes the
// statistics, so a refused request that still counted something would show up as well.
TEST_P(SharedIoctlTest, ShortBufferIsRefusedAndChangesNothing)
{
    const LengthCase &c = GetParam();
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    // Taken after the open, so that whatever opening the port changes is already in it.
    auto before = settingsOf(portContext());
    std::vector<uint8_t> input = c.input;
    ULONG outputLength = c.outputLength;
    if (c.inputLength != 0) {
        // SetTimeouts sends 19 of its 20 bytes here, and ImmediateChar, which needs one byte,
        // sends an empty buffer.
        input.resize(c.inputLength - 1);
    } else {
        // A request without input is shortened on the output side: GetCommStatus offers 19 bytes
        // for its 20.
        outputLength -= 1;
    }
    auto request = client.call(c.code, input, outputLength);
    EXPECT_EQ(request->status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(request->information(), 0u);
    EXPECT_EQ(settingsOf(portContext()), before);
}

// Uses exactly the least lengths, so a handler that asked for one byte more than the table says
// would fail here.
TEST_P(SharedIoctlTest, LongEnoughBufferIsAnswered)
{
    const LengthCase &c = GetParam();
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    auto request = client.call(c.code, c.input, c.outputLength);
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    // Information counts the bytes returned: the whole structure for a query, and 0 for the
    // setters, whose outputLength is 0.
    EXPECT_EQ(request->information(), c.outputLength);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(EveryHandlerWithABuffer, SharedIoctlTest, ::testing::ValuesIn(kLengthCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SerialPortTest, CodesOutsideTheTableAreInvalidDeviceRequests)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    // The 64 bytes of output keep a short buffer from being the reason for the refusal.
    for (ULONG code : {0x1B0000u, 0x1B0094u, 0x1B4004u, 0x1BFFFCu, 0x220000u, IOCTL_PORT_GET_IDENTITY}) {
        EXPECT_EQ(client.call(code, {}, 64)->status(), STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
    }
    // A code the port knows but does not offer is answered with a different status than an unknown
    // one.
    EXPECT_EQ(client.call(IOCTL_SERIAL_GET_COMMCONFIG, {}, 64)->status(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(client.call(IOCTL_SERIAL_RESET_DEVICE)->status(), STATUS_SUCCESS);
}

TEST_F(SerialPortTest, LineSettingsDefaultsAndTheirRules)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    EXPECT_EQ(client.baudRate(), 1200u);
    SERIAL_LINE_CONTROL line = client.lineControl();
    EXPECT_EQ(line.WordLength, 7);
    EXPECT_EQ(line.Parity, NO_PARITY);
    EXPECT_EQ(line.StopBits, STOP_BIT_1);
    // The mask has one bit for each data bit: seven bits give 0x7F, and the six bits set below
    // give 0x3F.
    EXPECT_EQ(portContext()->DataMask, 0x7F);

    EXPECT_EQ(client.setBaudRate(0), STATUS_INVALID_PARAMETER);
    // A rate that is not one of the customary ones is accepted and read back as it was given; zero
    // is the value refused.
    EXPECT_EQ(client.setBaudRate(12345), STATUS_SUCCESS);
    EXPECT_EQ(client.baudRate(), 12345u);

    // One field is wrong in each of these calls: the word length in the first two, then the
    // parity, then the stop bits.
    EXPECT_EQ(client.setLineControl(4, NO_PARITY, STOP_BIT_1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.setLineControl(16, NO_PARITY, STOP_BIT_1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.setLineControl(8, 5, STOP_BIT_1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.setLineControl(8, NO_PARITY, 3), STATUS_INVALID_PARAMETER);
    // The last two refused calls carried a word length of 8, so a 7 here shows that the handler
    // checks every field before it stores one.
    EXPECT_EQ(client.lineControl().WordLength, 7);
    EXPECT_EQ(client.setLineControl(6, ODD_PARITY, STOP_BITS_1_5), STATUS_SUCCESS);
    EXPECT_EQ(portContext()->DataMask, 0x3F);
    line = client.lineControl();
    EXPECT_EQ(line.WordLength, 6);
    EXPECT_EQ(line.Parity, ODD_PARITY);
    EXPECT_EQ(line.StopBits, STOP_BITS_1_5);
}

TEST_F(SerialPortTest, TimeoutsAllMaximumAreRefused)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    // The first three values are the read interval, the read multiplier and the read constant.
    // Together at the maximum they are refused, while a constant of 500 is enough to make the same
    // request valid.
    EXPECT_EQ(client.setTimeouts({MAXULONG, MAXULONG, MAXULONG, 0, 0}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.setTimeouts({MAXULONG, MAXULONG, 500, 7, 9}), STATUS_SUCCESS);
    SERIAL_TIMEOUTS timeouts = client.timeouts();
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 500u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 9u);
}

TEST_F(SerialPortTest, HandflowLimitsDtrAndRtsRules)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    SERIAL_HANDFLOW defaults = client.handflow();
    EXPECT_EQ(defaults.ControlHandShake, ULONG(SERIAL_DTR_CONTROL));
    EXPECT_EQ(defaults.FlowReplace, ULONG(SERIAL_RTS_CONTROL));
    // The default limits are fractions of the 0xE000 byte receive queue: half of it is 0x7000 and
    // an eighth is 0x1C00.
    EXPECT_EQ(defaults.XonLimit, 0x7000);
    EXPECT_EQ(defaults.XoffLimit, 0x1C00);

    // A limit may equal the queue size but not exceed it: 0xE001 is refused here and 0xE000
    // accepted below. Negative limits, both DTR mode bits at once and the unaccepted bit 0x100 are
    // refused too.
    EXPECT_EQ(client.setHandflow({SERIAL_DTR_CONTROL, 0, 0xE001, 10}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.setHandflow({SERIAL_DTR_CONTROL, 0, -1, 10}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.setHandflow({SERIAL_DTR_MASK, 0, 10, 10}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.setHandflow({0x100, 0, 10, 10}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.handflow().XonLimit, 0x7000);

    EXPECT_EQ(client.setHandflow({SERIAL_DTR_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 0xE000, 0}), STATUS_SUCCESS);
    // In handshake mode the driver owns the lines, so clearing them by hand is refused and both
    // stay raised.
    EXPECT_EQ(client.call(IOCTL_SERIAL_CLR_DTR)->status(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.call(IOCTL_SERIAL_CLR_RTS)->status(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.dtrRts(), ULONG(SERIAL_DTR_STATE | SERIAL_RTS_STATE));

    // With neither control nor handshake chosen both lines drop, yet DTR can still be raised by
    // request, because just the handshake mode blocks that.
    EXPECT_EQ(client.setHandflow({0, 0, 10, 10}), STATUS_SUCCESS);
    EXPECT_EQ(client.dtrRts(), 0u);
    EXPECT_EQ(client.call(IOCTL_SERIAL_SET_DTR)->status(), STATUS_SUCCESS);
    EXPECT_EQ(client.dtrRts(), ULONG(SERIAL_DTR_STATE));
}

TEST_F(SerialPortTest, SpecialCharactersMustNotCollideWithTheEscapeCharacter)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    // Makes 0x11 the escape character, which is also the XON character of the set sent next.
    ASSERT_EQ(client.call(IOCTL_SERIAL_LSRMST_INSERT, {0x11})->status(), STATUS_SUCCESS);
    EXPECT_EQ(client.call(IOCTL_SERIAL_SET_CHARS, bytesOf(SERIAL_CHARS{0, 0, 0, 0, 0x11, 0x13}))->status(),
              STATUS_INVALID_PARAMETER);
    // Error character replacement is refused as well while an escape character is set.
    EXPECT_EQ(client.setHandflow({SERIAL_DTR_CONTROL, SERIAL_ERROR_CHAR, 10, 10}), STATUS_INVALID_PARAMETER);
    // An escape character of 0 turns the insertion off. The same special characters are then
    // accepted, although four of them are 0 themselves.
    ASSERT_EQ(client.call(IOCTL_SERIAL_LSRMST_INSERT, {0})->status(), STATUS_SUCCESS);
    EXPECT_EQ(client.call(IOCTL_SERIAL_SET_CHARS, bytesOf(SERIAL_CHARS{0, 0, 0, 0, 0x11, 0x13}))->status(),
              STATUS_SUCCESS);
}

TEST_F(SerialPortTest, PropertiesStatusAndStatistics)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    SERIAL_COMMPROP properties = client.properties();
    EXPECT_EQ(properties.PacketLength, 64);
    EXPECT_EQ(properties.SettableBaud, 0x1007FFFFu);
    EXPECT_EQ(properties.SettableStopParity, 0x1F07);
    EXPECT_EQ(properties.CurrentRxQueue, 0xE000u);

    ASSERT_EQ(client.call(IOCTL_SERIAL_SET_BREAK_ON)->status(), STATUS_SUCCESS);
    ASSERT_EQ(client.call(IOCTL_SERIAL_SET_XOFF)->status(), STATUS_SUCCESS);
    // Break and XOFF are separate reasons to hold transmission; each is lifted by its own
    // counterpart, so both must be undone before the value returns to 0.
    EXPECT_EQ(client.commStatus().HoldReasons, ULONG(SERIAL_TX_WAITING_ON_BREAK | SERIAL_TX_WAITING_FOR_XON));
    ASSERT_EQ(client.call(IOCTL_SERIAL_SET_BREAK_OFF)->status(), STATUS_SUCCESS);
    ASSERT_EQ(client.call(IOCTL_SERIAL_SET_XON)->status(), STATUS_SUCCESS);
    EXPECT_EQ(client.commStatus().HoldReasons, 0u);

    // An error is reported once.
    portContext()->ErrorWord = SERIAL_ERROR_FRAMING;
    EXPECT_EQ(client.commStatus().Errors, ULONG(SERIAL_ERROR_FRAMING));
    EXPECT_EQ(client.commStatus().Errors, 0u);

    ASSERT_EQ(client.call(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x41})->status(), STATUS_SUCCESS);
    EXPECT_EQ(client.stats().TransmittedCount, 1u);
    ASSERT_EQ(client.call(IOCTL_SERIAL_CLEAR_STATS)->status(), STATUS_SUCCESS);
    EXPECT_EQ(client.stats().TransmittedCount, 0u);
    // The second field is the counter, and 0 is refused where the 5 of the length table is
    // accepted.
    EXPECT_EQ(client.call(IOCTL_SERIAL_XOFF_COUNTER, padded(bytesOf(SERIAL_XOFF_COUNTER{10, 0, 0x13}), 12))->status(),
              STATUS_INVALID_PARAMETER);
}

TEST_F(SerialPortTest, ErrorAbortCancelsEverythingButTheCommStatusThatClearsIt)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    ASSERT_EQ(client.setHandflow({SERIAL_DTR_CONTROL | SERIAL_ERROR_ABORT, 0, 10, 10}), STATUS_SUCCESS);
    // Written straight into the port's record in place of an error received from the line.
    portContext()->ErrorWord = SERIAL_ERROR_FRAMING;
    EXPECT_EQ(client.call(IOCTL_SERIAL_GET_STATS, {}, 24)->status(), STATUS_CANCELLED);
    // The abort rule covers file information queries too, not just device control requests.
    auto query = io_->queryInformation(client.handle(), FileStandardInformation, 24);
    query->wait();
    EXPECT_EQ(query->status(), STATUS_CANCELLED);
    // Reading the status passes the abort check and clears the error, which is why the statistics
    // request after it succeeds.
    EXPECT_EQ(client.commStatus().Errors, ULONG(SERIAL_ERROR_FRAMING));
    EXPECT_EQ(client.call(IOCTL_SERIAL_GET_STATS, {}, 24)->status(), STATUS_SUCCESS);
}

TEST_F(SerialPortTest, ModemStatusReportsTheLinesAndClearsTheDeltas)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    // Starts from no lines, so that the lines set next count as a change.
    EXPECT_EQ(client.modemStatus(), 0u);
    // The test protocol reports the device's lines before the shared handler
    // answers: CTS rose, and the answer has the line without its delta.
    protocolLog()->ModemLines = MODEM_STATUS_CTS | MODEM_STATUS_DCD;
    EXPECT_EQ(client.modemStatus(), ULONG(SERIAL_CTS_STATE | SERIAL_DCD_STATE));
    // The port's record keeps the lines but drops the change bits once they have been reported.
    EXPECT_EQ(portContext()->ModemStatus, ULONG(MODEM_STATUS_CTS | MODEM_STATUS_DCD));
}

} // namespace
} // namespace tq58::test
