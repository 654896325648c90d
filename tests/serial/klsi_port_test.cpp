// The KLSI converter as a COM port: tq58mdm installed from its own INF binds
// the converter's vendor interface, programs the chip at start, sets the line
// at each open, and frames and unframes the data in the chip's 64-byte
// packets. The chip's answers are outside input: a count that does not fit
// its packet, an empty packet, a short modem-status reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "kernel/io_manager.h"
#include "kernel/pnp_manager.h"
#include "kernel/registry_store.h"
#include "klsi/klsi_device.h"
#include "support/support_settings.h"
#include "usb/host_controller.h"
#include "usb/pnp_attachment.h"

#include "serial_port_fixture.h"

namespace tq58::test {
namespace {

using devices::KlsiDevice;
using devices::KlsiOptions;
using Bytes = std::vector<uint8_t>;

// Places in the chip's rate table, which starts with 115200 at 0; the rates array of the
// generation test lists it in full.
constexpr uint8_t kIndex9600 = 6;
constexpr uint8_t kIndex19200 = 4;

// The values run 1, 8, 15 and so on, modulo 256. As 7 and 256 share no factor, a value returns
// only after 256 bytes, so data shifted by a packet's 62 or 64 bytes does not compare equal.
Bytes countingBytes(size_t length)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

// Reads the count at the head of one 64-byte packet, low byte first: for packet 1 it takes bytes
// 64 and 65. The transfer must reach that far, as nothing checks it here.
uint16_t countOf(const Bytes &transfer, size_t packet)
{
    return static_cast<uint16_t>(transfer[packet * 64] | (transfer[packet * 64 + 1] << 8));
}

// A test first sets driverKeyValues_ if it needs any, then calls plug, then one of the open
// helpers. The helpers leave their handle in client_, which readAll and drain use, so these two
// need an earlier open.
class KlsiPortTest : public SerialPortTest {
protected:
    sim::MachineOptions machineOptions() override { return withHalfMillisecondTicks(testMachineOptions()); }

    void SetUp() override
    {
        SerialPortTest::SetUp();
        ASSERT_EQ(pnp_->installInf(std::filesystem::path(TQ58_INF_DIR) / "tq58mdm.inf"), STATUS_SUCCESS);
        // The callback reads driverKeyValues_ when it runs and not when it is set, so values that
        // a test assigns after SetUp but before plug still reach the driver key.
        pnp_->setDriverKeyPreset([this](const std::u16string &service, const std::u16string &driverKey) {
            if (service != u"tq58mdm")
                return;
            for (const auto &[name, value] : driverKeyValues_)
                registry_->writeDword(driverKey, name, value);
        });
    }

    // Plugs the converter in; prepare scripts the device before it is connected.
    bool plug(KlsiOptions options = {}, const std::function<void(KlsiDevice &)> &prepare = {})
    {
        chip_ = std::make_shared<KlsiDevice>(options);
        // Faults must be scripted before the connection, because the driver sends its register
        // requests while it starts.
        if (prepare)
            prepare(*chip_);
        port_ = hc_->connect(chip_);
        EXPECT_TRUE(pnp_->waitUntilIdle());
        info_ = pnp_->deviceByPdo(hc_->pdo(port_));
        // False when no driver attached to the device object. The tests of refused interfaces
        // ignore this result and look at the chip's register reads instead.
        return info_.has_value() && info_->pdo->AttachedDevice != nullptr;
    }

    // An open port on a chip of the given generation.
    SerialClient &openChip(uint8_t protocol)
    {
        KlsiOptions options;
        options.protocol = protocol;
        EXPECT_TRUE(plug(options));
        return open();
    }

    // The port's name: a COM name where the system gives one, else the
    // driver's own link name.
    std::u16string portPath() const
    {
        return support_->settings.osVersionCode >= 4 ? u"\\\\.\\COM3" : u"\\\\.\\tq58mdm1";
    }

    SerialClient &open()
    {
        EXPECT_EQ(tryOpen(), STATUS_SUCCESS);
        machine().runUntilIdle();
        return *client_;
    }

    // Returns the status unchecked for the tests in which the open has to fail. The previous
    // client object is replaced each time.
    NTSTATUS tryOpen()
    {
        client_.emplace(*io_);
        return client_->open(portPath());
    }

    // Writes the data, expects all of them taken, and returns the chip's
    // bulk-OUT transfers.
    const std::vector<Bytes> &writeAll(SerialClient &client, const Bytes &data)
    {
        auto write = client.write(data);
        EXPECT_TRUE(write->wait());
        EXPECT_EQ(write->status(), STATUS_SUCCESS);
        EXPECT_EQ(write->information(), data.size());
        // This is the chip's running record and not this write's share of it: a test that counts
        // entries has to allow for earlier transfers.
        return chip_->receivedTransfers(devices::kKlsiBulkOut);
    }

    // An open port with 8-bit characters, as a data application sets it.
    SerialClient &openForData()
    {
        SerialClient &client = open();
        // The port's DataMask follows the word length. Eight bits give 0xFF, so the values above
        // 0x7F that countingBytes produces come through whole.
        EXPECT_EQ(client.setLineControl(8, NO_PARITY, STOP_BIT_1), STATUS_SUCCESS);
        return client;
    }

    Bytes readAll(ULONG length)
    {
        // A total time-out of 1000 ms whatever the length, with no interval time-out. If data are
        // lost, the read ends with what has arrived and the comparison fails, where an unlimited
        // read would hang the test.
        SERIAL_TIMEOUTS timeouts{0, 0, 1000, 0, 0};
        EXPECT_EQ(client_->setTimeouts(timeouts), STATUS_SUCCESS);
        auto request = io_->read(client_->handle(), length);
        EXPECT_TRUE(request->wait());
        return request->output();
    }

    // What the ring holds now, by a read that returns at once.
    Bytes drain()
    {
        SERIAL_TIMEOUTS timeouts{MAXULONG, 0, 0, 0, 0};
        EXPECT_EQ(client_->setTimeouts(timeouts), STATUS_SUCCESS);
        auto request = io_->read(client_->handle(), 0x10000);
        EXPECT_TRUE(request->wait());
        return request->output();
    }

    std::vector<std::pair<std::u16string, uint32_t>> driverKeyValues_;
    std::shared_ptr<KlsiDevice> chip_;
    std::optional<SerialClient> client_;
};

// ---------------------------------------------------------------------------
// Binding and start.

TEST_F(KlsiPortTest, StartProgramsTheChipRegistersOnce)
{
    // Each register is read once, and the port registers are then written with their reset value
    // plus 0x2000, so the bits the chip came up with have to survive.
    ASSERT_TRUE(plug());
    EXPECT_EQ(info_->service, u"tq58mdm");
    EXPECT_EQ(chip_->registerReads(), (std::vector<uint16_t>{0x046A, 0xC024, 0xC028}));
    const auto &writes = chip_->registerWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].address, 0x046A);
    EXPECT_EQ(writes[0].value, 0xC024DFFFu);
    EXPECT_EQ(writes[1].address, 0xC024);
    EXPECT_EQ(writes[1].value, devices::kKlsiPortAReset | 0x2000u);
    EXPECT_EQ(writes[2].address, 0xC028);
    EXPECT_EQ(writes[2].value, devices::kKlsiPortBReset | 0x2000u);
}

TEST_F(KlsiPortTest, ProgrammedChipIsLeftAloneAndAFailedReadStillStarts)
{
    // A chip whose control register no longer has its reset value.
    ASSERT_TRUE(plug({}, [](KlsiDevice &device) {
        // 0xC1 is a vendor request from the device to the host, addressed to an interface: the
        // register read. With it stalled the driver has no value to go by and must write nothing.
        device.failControl(devices::ControlMatch::request(0xC1, devices::kKlsiRegister), devices::UsbFault::stall(-1));
    }));
    EXPECT_TRUE(chip_->registerWrites().empty());
    open();
    // The failed read did not fail the start, since the port opens and still sends its line
    // settings.
    EXPECT_FALSE(chip_->lineSettings().empty());
}

struct ShapeCase {
    const char *name;
    uint8_t interfaceClass;
    uint8_t subClass;
    bool interruptFirst;
    bool binds;
};

class KlsiShapeTest : public KlsiPortTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(KlsiShapeTest, VendorOrUnclassedInterfaceWithThreeEndpointsBinds)
{
    const ShapeCase &c = GetParam();
    KlsiOptions options;
    options.interfaceClass = c.interfaceClass;
    options.interfaceSubClass = c.subClass;
    options.interruptInFirst = c.interruptFirst;
    plug(options);
    // A bound driver reads the chip's registers at start, so any read at all tells that the
    // interface was taken.
    EXPECT_EQ(!chip_->registerReads().empty(), c.binds);
    if (!c.binds)
        return;
    SerialClient &client = openForData();
    auto write = client.write({'h', 'i'});
    ASSERT_TRUE(write->wait());
    EXPECT_EQ(write->status(), STATUS_SUCCESS);
    // The loopback returns the two bytes only if both bulk pipes were found, also where the
    // interrupt endpoint is listed ahead of them.
    EXPECT_EQ(readAll(2), (Bytes{'h', 'i'}));
}

// Class 0xFF or 0x00 binds, with subclass 0x00 or 0xFF. The refused rows each change one part: the
// class to CDC data, or the subclass to 0x01.
const ShapeCase kShapes[] = {
    {"VendorClass", 0xFF, 0x00, false, true},           {"NoClass", 0x00, 0xFF, false, true},
    {"InterruptInListedFirst", 0xFF, 0xFF, true, true}, {"CdcDataClassRefused", 0x0A, 0x00, false, false},
    {"OtherSubclassRefused", 0xFF, 0x01, false, false},
};
INSTANTIATE_TEST_SUITE_P(Shapes, KlsiShapeTest, ::testing::ValuesIn(kShapes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KlsiPortTest, KlsiProtocolValueOtherThanOneLeavesTheInterfaceUnbound)
{
    driverKeyValues_ = {{u"KlsiProtocol", 2}};
    plug();
    EXPECT_TRUE(chip_->registerReads().empty());
}

// ---------------------------------------------------------------------------
// The generations.

struct GenerationCase {
    // The rates member counts how many leading entries of the rate list the chip takes: 12 stops
    // before 230400, and 13 includes it.
    const char *name;
    uint8_t protocol;
    ULONG maxBaud;
    USHORT settableData;
    USHORT settableStopParity;
    char16_t generation; // the digit of "V1.0", "V2.0", "V3.0"
    size_t rates;
};

class KlsiGenerationTest : public KlsiPortTest, public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(KlsiGenerationTest, PropertiesComeFromTheChipGeneration)
{
    const GenerationCase &c = GetParam();
    support_->settings.osVersionCode = 2; // MaxBaud as the table has it
    SerialClient &client = openChip(c.protocol);
    // The buffer is larger than the 64-byte structure. Only 64 bytes come back, though
    // PacketLength is expected to say 100.
    auto request = client.call(IOCTL_SERIAL_GET_PROPERTIES, {}, 100);
    ASSERT_EQ(request->status(), STATUS_SUCCESS);
    ASSERT_EQ(request->output().size(), 64u);
    auto props = valueOf<SERIAL_COMMPROP>(request->output());
    EXPECT_EQ(props.PacketLength, 100);
    EXPECT_EQ(props.PacketVersion, 0x0100);
    EXPECT_EQ(props.MaxBaud, c.maxBaud);
    EXPECT_EQ(props.SettableBaud, 0x10067F60u);
    EXPECT_EQ(props.SettableData, c.settableData);
    EXPECT_EQ(props.SettableStopParity, c.settableStopParity);
    EXPECT_EQ(props.ProvCapabilities, 0xC7u);
    EXPECT_EQ(props.MaxTxQueue, 4096u);
    EXPECT_EQ(props.ProvChar[0], u'K');
    // One byte less than the structure must be refused and not answered in part.
    EXPECT_EQ(client.call(IOCTL_SERIAL_GET_PROPERTIES, {}, 63)->status(), STATUS_BUFFER_TOO_SMALL);
    (void)c.generation;
}

TEST_P(KlsiGenerationTest, EachListedRateIsSentAsItsIndexAndOthersAreRefused)
{
    const GenerationCase &c = GetParam();
    SerialClient &client = openChip(c.protocol);
    // The order is that of the chip's table, so the loop counter is also the index expected in the
    // request. 230400 comes last, at 12, because only V3 has it.
    const ULONG rates[] = {115200, 57600, 38400, 28800, 19200, 14400, 9600, 7200, 4800, 2400, 1200, 600, 230400};
    for (size_t index = 0; index < std::size(rates); ++index) {
        // The open has already sent line settings, so the checks compare with the count before
        // each call.
        size_t sent = chip_->lineSettings().size();
        NTSTATUS status = client.setBaudRate(rates[index]);
        if (index < c.rates) {
            EXPECT_EQ(status, STATUS_SUCCESS) << rates[index];
            ASSERT_EQ(chip_->lineSettings().size(), sent + 1);
            EXPECT_EQ(chip_->lineSettings().back()[1], index);
            EXPECT_EQ(client.baudRate(), rates[index]);
        } else {
            // A refusal has to happen in the driver: the chip must not see a request for a rate it
            // does not list.
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << rates[index];
            EXPECT_EQ(chip_->lineSettings().size(), sent);
        }
    }
    size_t sent = chip_->lineSettings().size();
    EXPECT_EQ(client.setBaudRate(300), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client.setBaudRate(921600), STATUS_INVALID_PARAMETER);
    // The three bytes are the start of 0x2580, the listed rate 9600. The call is therefore refused
    // for its length and not for its rate.
    EXPECT_EQ(client.call(IOCTL_SERIAL_SET_BAUD_RATE, {0x80, 0x25, 0})->status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(chip_->lineSettings().size(), sent);
}

// Protocol value 4 is V3, and the unassigned 3 is treated as V1. The masks agree with the line
// cases further down: 0x0008 is 8 data bits alone and 0x0101 is one stop bit without parity, while
// 0x0F05 lacks the bits for one and a half stop bits and for space parity.
const GenerationCase kGenerations[] = {
    {"V1", 1, 0x00020000, 0x0008, 0x0101, u'1', 12},
    {"UnknownProtocolIsV1", 3, 0x00020000, 0x0008, 0x0101, u'1', 12},
    {"V2", 2, 0x00020000, 0x000F, 0x0F05, u'2', 12},
    {"V3", 4, 0x10038400, 0x000F, 0x0F05, u'3', 13},
};
INSTANTIATE_TEST_SUITE_P(Generations, KlsiGenerationTest, ::testing::ValuesIn(kGenerations),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KlsiPortTest, MaxBaudOfV3ReadsAsUserRateOnNtSystems)
{
    // With version code 2 the generation test sees the table's own value, 0x10038400. From the
    // same kind of chip this system is to get the plain user-rate flag.
    support_->settings.osVersionCode = 5;
    ASSERT_TRUE(plug());
    SerialClient &client = open();
    EXPECT_EQ(client.properties().MaxBaud, ULONG(SERIAL_BAUD_USER));
}

TEST_F(KlsiPortTest, ProviderTextNamesTheGeneration)
{
    SerialClient &client = openChip(2);
    auto bytes = client.call(IOCTL_SERIAL_GET_PROPERTIES, {}, 64)->output();
    ASSERT_EQ(bytes.size(), 64u);
    // ProvChar starts at offset 60 and holds 16-bit characters, so the letters lie at 60 and 62
    // with a zero high byte after each. A buffer of 64 bytes has room for these two only.
    EXPECT_EQ(bytes[60], 'K');
    EXPECT_EQ(bytes[62], 'L');
}

struct LineCase {
    const char *name;
    uint8_t protocol;
    UCHAR wordLength;
    UCHAR parity;
    UCHAR stopBits;
    bool accepted;
};

class KlsiLineControlTest : public KlsiPortTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(KlsiLineControlTest, LineSettingsTheChipCannotTakeAreRefusedUnsent)
{
    const LineCase &c = GetParam();
    SerialClient &client = openChip(c.protocol);
    // Taken after the open, whose own line settings would otherwise be counted.
    size_t sent = chip_->lineSettings().size();
    NTSTATUS status = client.setLineControl(c.wordLength, c.parity, c.stopBits);
    if (!c.accepted) {
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(chip_->lineSettings().size(), sent);
        return;
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(chip_->lineSettings().size(), sent + 1);
    const auto &block = chip_->lineSettings().back();
    // The block is five bytes long and its first byte says so. The rate index stays that of 9600,
    // because changing the line format must carry the current rate along.
    EXPECT_EQ(block[0], 5);
    EXPECT_EQ(block[1], kIndex9600);
    EXPECT_EQ(block[2], c.wordLength);
    EXPECT_EQ(block[3], c.parity);
    EXPECT_EQ(block[4], c.stopBits);
    // Seven data bits give 0x7F and eight give 0xFF, so the mask shows that the port took over the
    // new word length along with the chip.
    EXPECT_EQ(portContext()->DataMask, UCHAR((1u << c.wordLength) - 1));
}

// Most refused rows differ in a single setting from one that the same generation takes, which ties
// the refusal to that setting.
const LineCase kLines[] = {
    {"V1Takes8N1", 1, 8, NO_PARITY, STOP_BIT_1, true},
    {"V1Refuses7Bits", 1, 7, NO_PARITY, STOP_BIT_1, false},
    {"V1RefusesParity", 1, 8, EVEN_PARITY, STOP_BIT_1, false},
    {"V1RefusesTwoStopBits", 1, 8, NO_PARITY, STOP_BITS_2, false},
    {"V2Takes7E2", 2, 7, EVEN_PARITY, STOP_BITS_2, true},
    {"V2RefusesOneAndAHalfStopBits", 2, 7, EVEN_PARITY, STOP_BITS_1_5, false},
    {"V2RefusesSpaceParity", 2, 8, SPACE_PARITY, STOP_BIT_1, false},
    {"V3RefusesNineBits", 4, 9, NO_PARITY, STOP_BIT_1, false},
};
INSTANTIATE_TEST_SUITE_P(Lines, KlsiLineControlTest, ::testing::ValuesIn(kLines),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Open and close.

TEST_F(KlsiPortTest, OpenSetsTheLineAtTheNeighbouringRateThenAtThePortsRate)
{
    ASSERT_TRUE(plug());
    SerialClient &client = open();
    // The default initial rate of 1200 becomes 9600.
    const auto &lines = chip_->lineSettings();
    // Index 4 is sent first and index 6 last, so the chip ends at the rate that the port reports.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0][1], kIndex19200);
    EXPECT_EQ(lines[1][1], kIndex9600);
    EXPECT_EQ(client.baudRate(), 9600u);
    // V3.0 raises DTR at open and drops it at close.
    ASSERT_FALSE(chip_->controlLines().empty());
    // Bit 0 is DTR. The mask leaves RTS out of the check, as its state does not matter here.
    EXPECT_EQ(chip_->controlLines().back() & 0x1, 0x1);
    ASSERT_EQ(client.close(), STATUS_SUCCESS);
    EXPECT_EQ(chip_->controlLines().back() & 0x1, 0x0);
}

TEST_F(KlsiPortTest, UnlistedInitialRateIsNeverSentAsAnIndexPastTheTable)
{
    // 300 is not in the chip's table. With 13 entries the last valid index is 12, and the port has
    // to fall back to 9600 both in what it sends and in what it reports.
    driverKeyValues_ = {{u"InitialBaudRate", 300}};
    ASSERT_TRUE(plug());
    SerialClient &client = open();
    for (const auto &line : chip_->lineSettings())
        EXPECT_LT(line[1], 13);
    EXPECT_EQ(chip_->lineSettings().back()[1], kIndex9600);
    EXPECT_EQ(client.baudRate(), 9600u);
}

TEST_F(KlsiPortTest, V1ChipHasNoDtrRequestAtOpen)
{
    SerialClient &client = openChip(1);
    // Neither the open nor the close may send the request to this generation, so the record stays
    // empty throughout.
    EXPECT_TRUE(chip_->controlLines().empty());
    ASSERT_EQ(client.close(), STATUS_SUCCESS);
    EXPECT_TRUE(chip_->controlLines().empty());
}

// A failed open leaves neither the poller running nor the port at the
// neighbouring rate; the next open works.
TEST_F(KlsiPortTest, FailedOpenStopsThePollerAndKeepsThePortsRate)
{
    ASSERT_TRUE(plug());
    // 0x41 is a vendor request to the interface. The single stall hits the first line setting of
    // the open, the one at 19200, and is used up when the second open comes.
    chip_->failControl(devices::ControlMatch::request(0x41, devices::kKlsiSetLine), devices::UsbFault::stall(1));
    EXPECT_NE(tryOpen(), STATUS_SUCCESS);
    machine().runUntilIdle();
    EXPECT_FALSE(portContext()->Poller.Running);
    EXPECT_FALSE(portContext()->Poller.Started);
    // The temporary rate must not stay behind as the port's own: 9600 and not 19200.
    EXPECT_EQ(portContext()->BaudRate, 9600u);

    SerialClient &client = open();
    EXPECT_TRUE(portContext()->Poller.Running);
    EXPECT_EQ(client.baudRate(), 9600u);
    // The first wait lets the poller run with the old lines, and the second gives it time to
    // notice the change. No IOCTL asks for the status in between, so DCD can only have come from a
    // poll.
    machine().advanceTime(60ms);
    chip_->setModemLines(0x80);
    machine().advanceTime(60ms);
    EXPECT_EQ(portContext()->ModemStatus & MODEM_STATUS_LINES, ULONG(MODEM_STATUS_DCD));
}

// ---------------------------------------------------------------------------
// Requests of the IOCTLs.

TEST_F(KlsiPortTest, StalledLineRequestFailsTheIoctlAsInvalidParameter)
{
    ASSERT_TRUE(plug());
    SerialClient &client = open();
    chip_->failControl(devices::ControlMatch::request(0x41, devices::kKlsiSetLine), devices::UsbFault::stall(1));
    EXPECT_EQ(client.setBaudRate(57600), STATUS_INVALID_PARAMETER);
    // The stall is spent, so the same rate goes through at the second attempt; the failure left
    // nothing that blocks it.
    EXPECT_EQ(client.setBaudRate(57600), STATUS_SUCCESS);
}

TEST_F(KlsiPortTest, DtrAndRtsAreSentAsControlLines)
{
    ASSERT_TRUE(plug());
    SerialClient &client = open();
    EXPECT_EQ(client.call(IOCTL_SERIAL_SET_RTS)->status(), STATUS_SUCCESS);
    // The open has already raised DTR, bit 0. Setting RTS adds bit 1 for 0x3, and clearing DTR
    // then leaves 0x2.
    EXPECT_EQ(chip_->controlLines().back(), 0x3);
    EXPECT_EQ(client.call(IOCTL_SERIAL_CLR_DTR)->status(), STATUS_SUCCESS);
    EXPECT_EQ(chip_->controlLines().back(), 0x2);
    EXPECT_EQ(client.dtrRts(), ULONG(SERIAL_RTS_STATE));
}

TEST_F(KlsiPortTest, HandflowSendsTheFlowModeUnlessStrictRefusesIt)
{
    ASSERT_TRUE(plug());
    SerialClient &client = open();
    // Without the strict setting, automatic transmit flow control is accepted, and the chip is
    // sent mode 0. CTS handshake gives mode 1 and DTR handshake mode 2.
    SERIAL_HANDFLOW handflow{SERIAL_DTR_CONTROL, SERIAL_AUTO_TRANSMIT | SERIAL_RTS_CONTROL, 100, 100};
    EXPECT_EQ(client.setHandflow(handflow), STATUS_SUCCESS);
    ASSERT_EQ(chip_->flowControls().size(), 1u);
    EXPECT_EQ(chip_->flowControls().back(), 0);
    handflow.ControlHandShake = SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE;
    EXPECT_EQ(client.setHandflow(handflow), STATUS_SUCCESS);
    EXPECT_EQ(chip_->flowControls().back(), 1);
    handflow.ControlHandShake = SERIAL_DTR_HANDSHAKE;
    handflow.FlowReplace = SERIAL_RTS_CONTROL;
    EXPECT_EQ(client.setHandflow(handflow), STATUS_SUCCESS);
    EXPECT_EQ(chip_->flowControls().back(), 2);
}

TEST_F(KlsiPortTest, StrictHandflowRefusesAutomaticXonXoff)
{
    driverKeyValues_ = {{u"StrictSetHandflow", 1}};
    ASSERT_TRUE(plug());
    SerialClient &client = open();
    SERIAL_HANDFLOW handflow{SERIAL_DTR_CONTROL, SERIAL_AUTO_TRANSMIT | SERIAL_RTS_CONTROL, 100, 100};
    EXPECT_EQ(client.setHandflow(handflow), STATUS_INVALID_PARAMETER);
    // Nothing was sent for the refused request, and the empty record also shows that an open sends
    // no flow mode by itself.
    EXPECT_TRUE(chip_->flowControls().empty());
}

TEST_F(KlsiPortTest, ModemStatusReplyIsCheckedBeforeItIsRead)
{
    support_->settings.osVersionCode = 2; // no poller: each read asks the chip
    ASSERT_TRUE(plug());
    SerialClient &client = open();
    // The chip reports 0x3F. Only 0x10 for CTS and 0x20 for DSR may be seen as lines.
    chip_->setModemLines(0x30 | 0x0F); // the low nibble is not the lines
    auto request = client.call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(valueOf<ULONG>(request->output()) & MODEM_STATUS_LINES, ULONG(MODEM_STATUS_CTS | MODEM_STATUS_DSR));
    // One byte is enough to hold the lines, so this shorter reply is valid.
    chip_->setModemStatusReplyLength(1);
    chip_->setModemLines(0x10);
    request = client.call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(valueOf<ULONG>(request->output()) & MODEM_STATUS_LINES, ULONG(MODEM_STATUS_CTS));
    chip_->setModemStatusReplyLength(0);
    // An empty reply must fail and not repeat the CTS of the request before it.
    EXPECT_EQ(client.call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4)->status(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(client.call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 3)->status(), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(KlsiPortTest, ImmediateCharacterGoesOutAsOneFramedPacket)
{
    ASSERT_TRUE(plug());
    SerialClient &client = open();
    // With the loopback on, the character would also come back as received data.
    chip_->setLoopBack(false);
    size_t before = chip_->receivedTransfers(devices::kKlsiBulkOut).size();
    EXPECT_EQ(client.call(IOCTL_SERIAL_IMMEDIATE_CHAR, {'Z'})->status(), STATUS_SUCCESS);
    const auto &transfers = chip_->receivedTransfers(devices::kKlsiBulkOut);
    ASSERT_EQ(transfers.size(), before + 1);
    // The count 1 lies in the first two bytes, the character follows at offset 2, and zeros fill
    // the packet up to 64 bytes.
    Bytes expected(64, 0);
    expected[0] = 1;
    expected[2] = 'Z';
    EXPECT_EQ(transfers.back(), expected);
    // The statistics count the character and not the 64 bytes of its packet.
    EXPECT_EQ(client.stats().TransmittedCount, 1u);
    EXPECT_EQ(chip_->dataReceived(), Bytes{'Z'});
}

TEST_F(KlsiPortTest, SecondImmediateCharacterWhileOneIsOutIsRefused)
{
    ASSERT_TRUE(plug());
    SerialClient &client = open();
    // Holding the endpoint keeps the first character's transfer pending, so the second request
    // arrives while it is still out. The first goes through ioctl, which does not wait for it.
    chip_->holdOut(devices::kKlsiBulkOut, true);
    auto first = client.ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {'a'}, 0);
    machine().runUntilIdle();
    EXPECT_EQ(client.call(IOCTL_SERIAL_IMMEDIATE_CHAR, {'b'})->status(), STATUS_INVALID_PARAMETER);
    chip_->holdOut(devices::kKlsiBulkOut, false);
    ASSERT_TRUE(first->wait());
    EXPECT_EQ(first->status(), STATUS_SUCCESS);
    // Once the first character has completed, the port must accept another.
    EXPECT_EQ(client.call(IOCTL_SERIAL_IMMEDIATE_CHAR, {'c'})->status(), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Data.

TEST_F(KlsiPortTest, HundredByteWriteGoesOutAsTwoPacketsAndComesBack)
{
    ASSERT_TRUE(plug());
    SerialClient &client = openForData();
    Bytes data = countingBytes(100);
    const auto &transfers = writeAll(client, data);
    ASSERT_EQ(transfers.size(), 1u);
    // A packet carries 62 data bytes behind its count, so 100 bytes make 62 + 38. The second
    // packet is padded, and both go out in one transfer of 128 bytes.
    ASSERT_EQ(transfers[0].size(), 128u);
    EXPECT_EQ(countOf(transfers[0], 0), 62);
    EXPECT_EQ(countOf(transfers[0], 1), 38);
    EXPECT_EQ(chip_->dataReceived(), data);
    EXPECT_EQ(readAll(100), data);
}

TEST_F(KlsiPortTest, FourThousandByteWriteFillsOneFullTransferAndAShortOne)
{
    ASSERT_TRUE(plug());
    SerialClient &client = openForData();
    Bytes data = countingBytes(4000);
    const auto &transfers = writeAll(client, data);
    // A full transfer of 4096 bytes is 64 packets with 64 * 62 = 3968 data bytes. The remaining 32
    // go out in a single packet of their own.
    ASSERT_EQ(transfers.size(), 2u);
    ASSERT_EQ(transfers[0].size(), 4096u);
    for (size_t packet = 0; packet < 64; ++packet)
        EXPECT_EQ(countOf(transfers[0], packet), 62);
    ASSERT_EQ(transfers[1].size(), 64u);
    EXPECT_EQ(countOf(transfers[1], 0), 32);
    EXPECT_EQ(chip_->badPacketsReceived(), 0);
    EXPECT_EQ(chip_->dataReceived(), data);
    EXPECT_EQ(readAll(4000), data);
    EXPECT_EQ(client.stats().TransmittedCount, 4000u);
}

// A transfer cut short counts the data of its last, partial packet only as
// far as they came; the rest goes in the next transfer.
TEST_F(KlsiPortTest, ShortTransferCountsOnlyTheDataBytesThatWentOut)
{
    ASSERT_TRUE(plug());
    SerialClient &client = openForData();
    chip_->setLoopBack(false);
    // The write makes a transfer of 128 bytes, of which 100 go out: the whole first packet and 36
    // bytes of the second, two of them its count.
    chip_->failEndpoint(devices::kKlsiBulkOut, devices::UsbFault::shortReply(100));
    Bytes data = countingBytes(100);
    const auto &transfers = writeAll(client, data);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].size(), 100u);
    // 62 bytes in the first packet, 34 of the second's 38: four are left.
    ASSERT_EQ(transfers[1].size(), 64u);
    EXPECT_EQ(countOf(transfers[1], 0), 4);
    EXPECT_EQ(Bytes(transfers[1].begin() + 2, transfers[1].begin() + 6), Bytes(data.begin() + 96, data.end()));
    // 96 data bytes in the first transfer and 4 in the second. Had the driver taken the 100 raw
    // bytes for data, it would have ended the write after the first transfer and lost the last
    // four.
    EXPECT_EQ(client.stats().TransmittedCount, 100u);
}

TEST_F(KlsiPortTest, ReceivedPacketDeliversItsCountedBytes)
{
    ASSERT_TRUE(plug());
    openForData();
    chip_->sendRawPacket({0x03, 0x00, 'A', 'B', 'C'});
    machine().runUntilIdle();
    EXPECT_EQ(drain(), (Bytes{'A', 'B', 'C'}));
}

// Each 64-byte packet of a transfer carries its own count.
TEST_F(KlsiPortTest, TwoFramedPacketsInOneTransferDeliverBothPayloads)
{
    ASSERT_TRUE(plug());
    openForData();
    Bytes full(64, 0);
    // The packet is full, so the bulk transfer does not end with it; the short packet sent next
    // ends it. The second count then lies at offset 64 and its data at 66.
    full[0] = 62;
    std::iota(full.begin() + 2, full.end(), uint8_t{1});
    chip_->sendRawPacket(full);
    chip_->sendRawPacket({0x02, 0x00, 'x', 'y'});
    machine().runUntilIdle();
    Bytes expected(full.begin() + 2, full.end());
    expected.insert(expected.end(), {'x', 'y'});
    EXPECT_EQ(drain(), expected);

    // A packet padded to 64 bytes behind a short count.
    Bytes padded(64, 0xEE);
    // The 0xEE filler must not reach the reader, and the next count must be looked for at offset
    // 64, not straight after the three counted bytes.
    padded[0] = 3;
    padded[1] = 0;
    padded[2] = 'p';
    padded[3] = 'q';
    padded[4] = 'r';
    chip_->sendRawPacket(padded);
    chip_->sendRawPacket({0x01, 0x00, 's'});
    machine().runUntilIdle();
    EXPECT_EQ(drain(), (Bytes{'p', 'q', 'r', 's'}));
}

struct BadPacketCase {
    const char *name;
    Bytes packet;
};

class KlsiBadPacketTest : public KlsiPortTest, public ::testing::WithParamInterface<BadPacketCase> {};

TEST_P(KlsiBadPacketTest, CountThatDoesNotFitItsPacketDeliversNothing)
{
    ASSERT_TRUE(plug());
    open();
    chip_->sendRawPacket(GetParam().packet);
    machine().runUntilIdle();
    // The packet is dropped whole: the data bytes that did arrive are not delivered in part.
    EXPECT_TRUE(drain().empty());
}

// Builds a full packet whose count is written over the first two bytes, low byte first, which
// leaves 62 bytes of 'd' behind it. A count of 63 is thus the smallest that cannot fit.
Bytes fullPacketWithCount(uint16_t count)
{
    Bytes packet(64, 'd');
    packet[0] = static_cast<uint8_t>(count);
    packet[1] = static_cast<uint8_t>(count >> 8);
    return packet;
}

// The first row announces five bytes but brings two, and the second ends before the count is
// complete. The other two have a full packet and a count beyond its 62 data bytes.
const BadPacketCase kBadPackets[] = {
    {"CountAboveBytesReceived", {0x05, 0x00, 'A', 'B'}},
    {"OneByte", {0x01}},
    {"CountAboveSixtyTwo", fullPacketWithCount(63)},
    {"HugeCount", fullPacketWithCount(0xFFFF)},
};
INSTANTIATE_TEST_SUITE_P(BadPackets, KlsiBadPacketTest, ::testing::ValuesIn(kBadPackets),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KlsiPortTest, CountAboveSixtyTwoInTheFirstPacketIsNotReadIntoTheNext)
{
    ASSERT_TRUE(plug());
    open();
    // A count of 100 would take the second packet's count bytes as data.
    chip_->sendRawPacket(fullPacketWithCount(100));
    // This packet is sound by itself, but it is not delivered either: the bad count ahead of it
    // discards the rest.
    chip_->sendRawPacket({0x02, 0x00, 'x', 'y'});
    machine().runUntilIdle();
    EXPECT_TRUE(drain().empty());
}

TEST_F(KlsiPortTest, ZeroLengthPacketIsDroppedAndReceptionGoesOn)
{
    ASSERT_TRUE(plug());
    openForData();
    // The packet lacks even the two count bytes, so there is nothing to unframe. The data sent
    // afterwards arrive only if the driver has issued its read again.
    chip_->sendZeroLengthPacket();
    machine().runUntilIdle();
    chip_->sendData({'o', 'k'});
    machine().runUntilIdle();
    EXPECT_EQ(drain(), (Bytes{'o', 'k'}));
}

TEST_F(KlsiPortTest, UnplugWhileOpenLeavesNothingBehind)
{
    ASSERT_TRUE(plug());
    SerialClient &client = open();
    auto write = client.write(countingBytes(200));
    // The write is over before the unplug, so the device goes away with the handle still open but
    // no write in progress.
    ASSERT_TRUE(write->wait());
    hc_->disconnect(port_);
    EXPECT_TRUE(pnp_->waitUntilIdle());
    // The handle outlives the device, and its close must still succeed. The pool is checked only
    // after the second wait, when the removal that the open handle held up has had time to finish.
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    EXPECT_TRUE(pnp_->waitUntilIdle());
    EXPECT_EQ(machine().pool().usageByOwner("tq58mdm").liveBlocks, 0u) << machine().pool().leakReport("tq58mdm");
}

} // namespace
} // namespace tq58::test

namespace tq58::test {
namespace {

// Open (its line requests beside the first modem-status poll), an exchange
// through the loopback with the chip slow to answer, and close, on one or
// several processors: every run ends with the data intact and nothing left.
class KlsiSweepTest : public KlsiPortTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    sim::MachineOptions machineOptions() override { return withHalfMillisecondTicks(testMachineOptions(GetParam())); }
};

TEST_P(KlsiSweepTest, OpenExchangeAndCloseLeaveNothingBehind)
{
    ASSERT_TRUE(plug());
    // The slow answers stretch the line requests and the transfers, so that the poller's requests
    // can overlap them in different ways from run to run.
    hc_->setLatency(3ms);
    for (int cycle = 0; cycle < 3; ++cycle) {
        SerialClient &client = openForData();
        // 150, 350 and 550 bytes, which take 3, 6 and 9 packets. The last one is partly filled in
        // every cycle.
        Bytes data = countingBytes(150 + cycle * 200);
        writeAll(client, data);
        EXPECT_EQ(readAll(static_cast<ULONG>(data.size())), data);
        EXPECT_EQ(client.close(), STATUS_SUCCESS);
        // Checked in each cycle, because a poller left over from one open would run into the next.
        EXPECT_FALSE(portContext()->Poller.Running);
    }
    removeDevice();
    EXPECT_EQ(machine().pool().usageByOwner("tq58mdm").liveBlocks, 0u) << machine().pool().leakReport("tq58mdm");
}

// Each processor count runs with each of the four seeds.
INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, KlsiSweepTest,
                         ::testing::Combine(kProcessorCounts, ::testing::Values(0u, 1u, 7u, 42u)));

} // namespace
} // namespace tq58::test
