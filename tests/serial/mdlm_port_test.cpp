// tq58hsp and tq58diag on a handset plugged in straight (no bus driver): each
// build binds its own MDLM function of the handset, in the handset's
// layouts, and an application opens the port, sets it up, loops data
// through it and closes it again.
#include "data_path_fixture.h"
#include "handset/handset_device.h"

#include "cdc_class_object.h"

namespace tq58::test {
namespace {

using devices::HandsetDevice;
using devices::HandsetOptions;
using devices::MdlmVariant;

// Each value is used as the product ID of the plugged device, so a test chooses the build and its
// driver key settings by choosing a model here.
enum class MdlmModel : uint16_t {
    HighSpeed = 0x5E30,
    Diagnostic = 0x5E31,
    HighSpeedUnmasked = 0x5E32, // SuppressDataMasking
    HighSpeedIdentity = 0x5E33, // EnableCR1146
};

// Tests call plugHandset first, check started() when the start matters, and only then open the
// port or use classObject().
class MdlmPortTest : public SerialPortTest {
protected:
    // The base set-up runs first because pnp_ is used right after it. The INF has to be installed
    // before a test plugs anything in.
    void SetUp() override
    {
        SerialPortTest::SetUp();
        ASSERT_EQ(pnp_->installInf(std::filesystem::path(TQ58_SERIAL_TEST_INF_DIR) / "mdlmtest.inf"), STATUS_SUCCESS);
    }

    // Connects the handset, lets PnP settle and stores what it knows of the new device in info_. A
    // handset that was found but did not start still gives a value, so callers check has_value()
    // and started() separately.
    std::optional<sim::PnpDeviceInfo> plugHandset(MdlmModel model, MdlmVariant variant = MdlmVariant::Standard)
    {
        HandsetOptions options;
        options.productId = static_cast<uint16_t>(model);
        options.mdlmVariant = variant;
        handset_ = std::make_shared<HandsetDevice>(options);
        // Both pointers name the same handset: device_ belongs to the base fixture, handset_ gives
        // the tests the handset's own calls.
        device_ = handset_;
        port_ = hc_->connect(handset_);
        EXPECT_TRUE(pnp_->waitUntilIdle());
        info_ = pnp_->deviceByPdo(hc_->pdo(port_));
        return info_;
    }

    // Reads the info_ stored when the device was plugged in and does not ask PnP again. An empty
    // info_ counts as not started.
    bool started() const { return info_.has_value() && info_->state == sim::PnpDeviceState::Started; }
    // Follows the port's device extension to its class object. The casts are unchecked, so call it
    // only once the device has started.
    CdcClassObject *classObject() const
    {
        return static_cast<CdcClassObject *>(static_cast<DeviceContext *>(portDevice()->DeviceExtension)->ClassObject);
    }

    // Writes the bytes and reads them back from the handset's loop, with
    // 8-bit characters.
    void loopThrough(SerialClient &client, const std::vector<uint8_t> &bytes)
    {
        // Eight bits give a DataMask of 0xFF, so bytes above 0x7F come back whole. A failed ASSERT
        // here leaves only this helper; the calling test runs on.
        ASSERT_EQ(client.setLineControl(8, NO_PARITY, STOP_BIT_1), STATUS_SUCCESS);
        // Only the constant part of the read timeout is set: a read that stays short ends after
        // 1000 ms instead of hanging, and the status check below then fails. Writes have no
        // timeout.
        SERIAL_TIMEOUTS timeouts{0, 0, 1000, 0, 0};
        ASSERT_EQ(client.setTimeouts(timeouts), STATUS_SUCCESS);
        // The write is finished before the read is issued, so the looped bytes have to be held
        // somewhere along the path until the read asks for them.
        auto write = client.write(bytes);
        ASSERT_TRUE(write->wait());
        ASSERT_EQ(write->status(), STATUS_SUCCESS);
        EXPECT_EQ(write->information(), bytes.size());
        auto read = io_->read(client.handle(), static_cast<ULONG>(bytes.size()));
        ASSERT_TRUE(read->wait());
        ASSERT_EQ(read->status(), STATUS_SUCCESS);
        // The sizes must match before the loop indexes the output by the length of the input.
        ASSERT_EQ(read->output().size(), bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(read->output()[i], bytes[i]) << "byte " << i;
    }

    // Null until plugHandset runs. A test that plugs in its own configuration with plug() leaves
    // it null and must not use it.
    std::shared_ptr<HandsetDevice> handset_;
};

// ---------------------------------------------------------------------------
// Each build binds its own function of the handset.

struct BuildCase {
    const char *name;
    MdlmModel model;
    uint8_t controlInterface;
    uint8_t dataInterface;
    // Endpoint address of the bulk OUT pipe, and the key under which the handset reports the bytes
    // it received.
    uint8_t out;
    uint8_t in;
};

// googletest finds this overload through the type's namespace and prints the case name in failure
// messages instead of a dump of the raw bytes.
void PrintTo(const BuildCase &c, std::ostream *os)
{
    *os << c.name;
}

// For HighSpeed the class object must hold interface 2 with 3 as its one subordinate; for
// Diagnostic, 4 with 5.
const BuildCase kBuildCases[] = {
    {"HighSpeed", MdlmModel::HighSpeed, 2, 3, 0x02, 0x83},
    {"Diagnostic", MdlmModel::Diagnostic, 4, 5, 0x03, 0x84},
};

// The parameter is added in a derived class so that the plain TEST_F tests on MdlmPortTest stay
// free of parameters.
class MdlmBuildTest : public MdlmPortTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(MdlmBuildTest, BindsItsOwnFunctionAndLoopsDataThroughIt)
{
    const BuildCase &c = GetParam();
    ASSERT_TRUE(plugHandset(c.model).has_value());
    ASSERT_TRUE(started());
    CdcClassObject *object = classObject();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->CommunicationInterface->InterfaceNumber, c.controlInterface);
    // Fatal on a mismatch, because the next line reads the first subordinate.
    ASSERT_EQ(object->SubordinateCount, 1u);
    EXPECT_EQ(object->Subordinates[0]->InterfaceNumber, c.dataInterface);

    SerialClient client = openPort();
    loopThrough(client, pattern(200, 7));
    EXPECT_EQ(handset_->received(c.out), pattern(200, 7));
    // The other build's OUT endpoint, 0x03 for HighSpeed and 0x02 for Diagnostic, must have seen
    // nothing; otherwise data went through the wrong function.
    EXPECT_TRUE(handset_->received(c.out == 0x02 ? 0x03 : 0x02).empty());
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
}

// The case name becomes part of the test name. googletest accepts only letters, digits and
// underscores there, and each name must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Builds, MdlmBuildTest, ::testing::ValuesIn(kBuildCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A device whose only MDLM function carries the other build's GUID does not
// start with this build.
struct RefusalCase {
    const char *name;
    MdlmModel model;
    // Copied into the descriptor byte for byte, so it is held in the order in which it goes over
    // the bus.
    std::array<uint8_t, 16> guid;
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

const RefusalCase kRefusalCases[] = {
    {"HighSpeedRefusesTheDiagnosticFunction", MdlmModel::HighSpeed, devices::kDiagnosticMdlmGuid},
    {"DiagnosticRefusesTheHighSpeedFunction", MdlmModel::Diagnostic, devices::kHighSpeedSerialMdlmGuid},
};

class MdlmRefusalTest : public MdlmPortTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MdlmRefusalTest, OtherBuildsFunctionDoesNotStart)
{
    const RefusalCase &c = GetParam();
    // The first byte is the descriptor's length: 5 bytes written here plus the 16 of the GUID make
    // 21. A GUID of another size would need another length.
    std::vector<uint8_t> mdlm{21, 0x24, 0x12, 0x00, 0x01};
    mdlm.insert(mdlm.end(), c.guid.begin(), c.guid.end());
    ConfigurationBuilder configuration(1, 0x80);
    // The rest of the function is complete: a 1.10 header, a Union that names interface 0 as
    // control and 1 as subordinate, and a data interface with both bulk pipes. That leaves the
    // GUID as the point under test.
    configuration.interface(0, 0, 0, 0x02, 0x0A, 0x00)
        .raw({0x05, 0x24, 0x00, 0x10, 0x01})
        .raw(mdlm)
        .raw({0x05, 0x24, 0x06, 0x00, 0x01});
    configuration.interface(1, 0, 2, 0x0A).bulkIn(0x81).bulkOut(0x02);
    ASSERT_TRUE(plug(static_cast<PortModel>(c.model), configuration.build()).has_value());
    // The device has to be known to PnP, which the line above asserts, yet not be started, and no
    // COM port interface may appear for it.
    EXPECT_NE(info_->state, sim::PnpDeviceState::Started);
    EXPECT_EQ(comPortInterfaces(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Builds, MdlmRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The handset's MDLM layouts.

struct VariantCase {
    const char *name;
    MdlmVariant variant;
    bool starts;
    // Looked at only when starts is true; a layout that does not start has no port to open.
    bool opens;
    // The number of subordinates the class object keeps, which can be lower than the number the
    // Union lists.
    ULONG subordinates;
};

void PrintTo(const VariantCase &c, std::ostream *os)
{
    *os << c.name;
}

// The counts show how the layout is resolved. Without a Union there are 0 subordinates, yet the
// port opens because the MDLM interface has the pipes itself. Of ten listed subordinates, 8 are
// kept.
const VariantCase kVariantCases[] = {
    {"Standard", MdlmVariant::Standard, true, true, 1},
    {"NoUnionPipesOnTheMdlmInterface", MdlmVariant::NoUnion, true, true, 0},
    {"BulkPipesOnSettingOne", MdlmVariant::AlternateData, true, true, 1},
    {"TruncatedMdlmDescriptor", MdlmVariant::TruncatedMdlm, false, false, 0},
    {"TruncatedHeader", MdlmVariant::TruncatedHeader, false, false, 0},
    {"HeaderBelowVersion1", MdlmVariant::OldHeader, false, false, 0},
    // The Union names nothing: the MDLM interface itself, without pipes, is
    // the data interface.
    {"EmptyUnion", MdlmVariant::EmptyUnion, true, false, 0},
    {"UnionOfTen", MdlmVariant::TenSubordinates, true, true, 8},
};

class MdlmVariantTest : public MdlmPortTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(MdlmVariantTest, StartsAndOpensAsTheLayoutAllows)
{
    const VariantCase &c = GetParam();
    ASSERT_TRUE(plugHandset(MdlmModel::HighSpeed, c.variant).has_value());
    ASSERT_EQ(started(), c.starts);
    // A refused layout ends here: classObject() and the open below need a started device.
    if (!c.starts) {
        EXPECT_EQ(comPortInterfaces(), 0u);
        return;
    }
    EXPECT_EQ(classObject()->SubordinateCount, c.subordinates);
    // Opened by name rather than through openPort(), because for some layouts the failing status
    // of the open is the expected result.
    SerialClient client(*io_);
    NTSTATUS status = client.open(u"\\\\.\\COM3");
    if (!c.opens) {
        EXPECT_FALSE(NT_SUCCESS(status));
        return;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    loopThrough(client, pattern(130, 0x40));
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    // Open again: the port comes back the same way.
    ASSERT_EQ(client.open(u"\\\\.\\COM3"), STATUS_SUCCESS);
    loopThrough(client, pattern(50, 0x90));
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MdlmVariantTest, ::testing::ValuesIn(kVariantCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The application's session end to end.

TEST_F(MdlmPortTest, SessionSetsTheLineLoopsDataReadsFixedLinesAndClosesToSettingZero)
{
    // In this layout the bulk pipes are on setting 1 of the data interface, so opening and closing
    // the port can be seen from the device as a change of setting: 0 after start, 1 while open, 0
    // after close.
    ASSERT_TRUE(plugHandset(MdlmModel::HighSpeed, MdlmVariant::AlternateData).has_value());
    ASSERT_TRUE(started());
    const uint8_t data = handset_->layout().highSpeedDataInterface;
    EXPECT_EQ(handset_->alternateSetting(data), 0);
    // Requests up to this point belong to enumeration and start; the check near the end looks only
    // at those that come later.
    size_t controlBefore = handset_->controlRequests().size();

    SerialClient client = openPort();
    EXPECT_EQ(handset_->alternateSetting(data), 1);
    ASSERT_EQ(client.setLineControl(8, NO_PARITY, STOP_BIT_1), STATUS_SUCCESS);
    ASSERT_EQ(client.setBaudRate(921600), STATUS_SUCCESS);
    EXPECT_EQ(client.baudRate(), 921600u);
    SERIAL_LINE_CONTROL line = client.lineControl();
    EXPECT_EQ(line.WordLength, 8);
    EXPECT_EQ(line.Parity, NO_PARITY);
    EXPECT_EQ(line.StopBits, STOP_BIT_1);
    EXPECT_EQ(portContext()->DataMask, 0xFF);

    // 37 is odd, so the sequence 11, 48, 85 and so on takes all 256 byte values before it repeats.
    // Neighbours differ, so a lost or doubled byte shows up as a mismatch.
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((i * 37 + 11) & 0xFF);
    loopThrough(client, bytes);

    // CTS and DSR are on from the start; the first read reports their rise.
    ASSERT_EQ(client.call(IOCTL_SERIAL_SET_DTR)->status(), STATUS_SUCCESS);
    ASSERT_EQ(client.call(IOCTL_SERIAL_SET_RTS)->status(), STATUS_SUCCESS);
    // 0x33 is CTS (0x10) and DSR (0x20) with their delta bits 0x01 and 0x02. Reading the status
    // clears the deltas, so the next read gives 0x30.
    EXPECT_EQ(client.modemStatus(), 0x33u);
    EXPECT_EQ(client.modemStatus(), 0x30u);
    ASSERT_EQ(client.call(IOCTL_SERIAL_CLR_RTS)->status(), STATUS_SUCCESS);
    // Dropping RTS, and DTR below, neither lowers CTS or DSR nor sets a delta bit.
    EXPECT_EQ(client.modemStatus(), 0x30u);
    ASSERT_EQ(client.call(IOCTL_SERIAL_CLR_DTR)->status(), STATUS_SUCCESS);
    EXPECT_EQ(client.modemStatus(), 0x30u);
    EXPECT_EQ(client.dtrRts(), 0u);

    // Line settings stay in the port: only the selections reached the device.
    for (size_t i = controlBefore; i < handset_->controlRequests().size(); ++i) {
        const auto &setup = handset_->controlRequests()[i];
        // Bits 0x60 hold the request type and are 0 for standard requests. SET_INTERFACE, 0x01,
        // passes; a class request such as SET_LINE_CODING, 0x21, would leave 0x20 and fail.
        EXPECT_EQ(setup.bmRequestType & 0x60, 0) << "request " << int(setup.bRequest);
    }
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    EXPECT_EQ(handset_->alternateSetting(data), 0);
}

// The port's modem lines do not follow DTR and RTS, whatever their state at
// start.
TEST_F(MdlmPortTest, ModemStatusKeepsItsDeltaBitsForChangesOnly)
{
    ASSERT_TRUE(plugHandset(MdlmModel::Diagnostic).has_value());
    SerialClient client = openPort();
    EXPECT_EQ(client.modemStatus(), 0x33u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.modemStatus(), 0x30u) << i;
    ASSERT_EQ(client.call(IOCTL_SERIAL_SET_DTR)->status(), STATUS_SUCCESS);
    EXPECT_EQ(client.modemStatus(), 0x30u);
    // The status is a 4-byte ULONG, so a 3-byte output buffer is one byte short.
    EXPECT_EQ(client.call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 3)->status(), STATUS_BUFFER_TOO_SMALL);
}

// The port identity requests are answered only when the driver key asks for
// them.
TEST_F(MdlmPortTest, PortIdentityFollowsTheDriverKey)
{
    ASSERT_TRUE(plugHandset(MdlmModel::HighSpeedIdentity).has_value());
    SerialClient client = openPort();
    auto request = client.call(IOCTL_PORT_GET_IDENTITY, {}, 64);
    ASSERT_EQ(request->status(), STATUS_SUCCESS);
    // The buffer offered is 64 bytes, but only the name's length may come back. The string built
    // below stops at the first zero byte, so the name has to be terminated within the output.
    ASSERT_EQ(request->output().size(), PORT_IDENTITY_NAME_LENGTH);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(request->output().data())),
              "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DATA");
}

TEST_F(MdlmPortTest, PortIdentityIsOffByDefault)
{
    ASSERT_TRUE(plugHandset(MdlmModel::HighSpeed).has_value());
    SerialClient client = openPort();
    // With the key absent the request is turned down as one the port does not support, whatever
    // the buffer size.
    EXPECT_EQ(client.call(IOCTL_PORT_GET_IDENTITY, {}, 64)->status(), STATUS_INVALID_DEVICE_REQUEST);
}

// ---------------------------------------------------------------------------
// Line control and baud rate.

struct LineCase {
    const char *name;
    // Raw bytes in the order of the structure, which is the reverse of the arguments of
    // setLineControl(): word length, parity, stop bits.
    std::vector<uint8_t> input; // StopBits, Parity, WordLength
    NTSTATUS status;
    // The low WordLength bits set: 5 gives 0x1F, 7 gives 0x7F. Not compared for refused cases.
    uint8_t mask;
};

void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.name;
}

// The refused values sit just outside the valid ranges: word lengths 4 and 9 around 5 to 8, stop
// bits 3 after 2, parity 5 after SPACE_PARITY, which is 4.
const LineCase kLineCases[] = {
    {"EightNoneOne", {STOP_BIT_1, NO_PARITY, 8}, STATUS_SUCCESS, 0xFF},
    {"SevenEvenTwo", {STOP_BITS_2, EVEN_PARITY, 7}, STATUS_SUCCESS, 0x7F},
    {"FiveSpaceOneAndAHalf", {STOP_BITS_1_5, SPACE_PARITY, 5}, STATUS_SUCCESS, 0x1F},
    {"NineBitsRefused", {STOP_BIT_1, NO_PARITY, 9}, STATUS_INVALID_PARAMETER, 0},
    {"FourBitsRefused", {STOP_BIT_1, NO_PARITY, 4}, STATUS_INVALID_PARAMETER, 0},
    {"StopBitsThreeRefused", {3, NO_PARITY, 8}, STATUS_INVALID_PARAMETER, 0},
    {"ParityFiveRefused", {STOP_BIT_1, 5, 8}, STATUS_INVALID_PARAMETER, 0},
    {"ShortBuffer", {STOP_BIT_1, NO_PARITY}, STATUS_BUFFER_TOO_SMALL, 0},
};

class MdlmLineControlTest : public MdlmPortTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(MdlmLineControlTest, StoresValidSettingsAndChangesNothingOtherwise)
{
    const LineCase &c = GetParam();
    ASSERT_TRUE(plugHandset(MdlmModel::HighSpeed).has_value());
    SerialClient client = openPort();
    // A starting state that no case in the table asks for, with a mask of 0x3F that no case
    // expects, so a setting that was not stored cannot pass for one that was.
    ASSERT_EQ(client.setLineControl(6, ODD_PARITY, STOP_BITS_2), STATUS_SUCCESS);
    EXPECT_EQ(portContext()->DataMask, 0x3F);
    EXPECT_EQ(client.call(IOCTL_SERIAL_SET_LINE_CONTROL, c.input)->status(), c.status);
    SERIAL_LINE_CONTROL line = client.lineControl();
    if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(line.StopBits, c.input[0]);
        EXPECT_EQ(line.Parity, c.input[1]);
        EXPECT_EQ(line.WordLength, c.input[2]);
        EXPECT_EQ(portContext()->DataMask, c.mask);
    } else {
        // A refused request must leave all four values alone, so the input has to be checked in
        // full before any of it is stored. ParityFiveRefused carries a valid word length of 8;
        // storing it early would show here.
        EXPECT_EQ(line.StopBits, STOP_BITS_2);
        EXPECT_EQ(line.Parity, ODD_PARITY);
        EXPECT_EQ(line.WordLength, 6);
        EXPECT_EQ(portContext()->DataMask, 0x3F);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MdlmLineControlTest, ::testing::ValuesIn(kLineCases),
                         [](const auto &info) { return std::string(info.param.name); });

// With data masking off, 7-bit characters keep their eighth bit.
TEST_F(MdlmPortTest, DataMaskingOffKeepsEveryBit)
{
    ASSERT_TRUE(plugHandset(MdlmModel::HighSpeedUnmasked).has_value());
    SerialClient client = openPort();
    ASSERT_EQ(client.setLineControl(7, NO_PARITY, STOP_BIT_1), STATUS_SUCCESS);
    // With masking on, seven bits would give 0x7F, as in the SevenEvenTwo case.
    EXPECT_EQ(portContext()->DataMask, 0xFF);
}

TEST_F(MdlmPortTest, BaudRateIsStoredWithoutARequest)
{
    ASSERT_TRUE(plugHandset(MdlmModel::HighSpeed).has_value());
    SerialClient client = openPort();
    ASSERT_EQ(client.setBaudRate(921600), STATUS_SUCCESS);
    EXPECT_EQ(client.setBaudRate(0), STATUS_INVALID_PARAMETER);
    // Three bytes where a 4-byte rate is needed. Neither this request nor the zero rate may
    // disturb the 921600 stored before.
    EXPECT_EQ(client.call(IOCTL_SERIAL_SET_BAUD_RATE, {0x00, 0x96, 0x00})->status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(client.baudRate(), 921600u);
    // Not one of the usual rates: it is kept as given, without rounding to a neighbour.
    ASSERT_EQ(client.setBaudRate(12345), STATUS_SUCCESS);
    EXPECT_EQ(client.baudRate(), 12345u);
}

TEST_F(MdlmPortTest, PropertiesAreTheFirst64BytesOfTheTemplate)
{
    ASSERT_TRUE(plugHandset(MdlmModel::Diagnostic).has_value());
    SerialClient client = openPort();
    // The buffer has room for 100 bytes, yet exactly 64 come back, while PacketLength inside them
    // still says 100.
    auto request = client.call(IOCTL_SERIAL_GET_PROPERTIES, {}, 100);
    ASSERT_EQ(request->status(), STATUS_SUCCESS);
    ASSERT_EQ(request->output().size(), 64u);
    auto properties = valueOf<SERIAL_COMMPROP>(request->output());
    EXPECT_EQ(properties.PacketLength, 100);
    EXPECT_EQ(properties.PacketVersion, 2);
    EXPECT_EQ(properties.MaxTxQueue, 4096u);
    EXPECT_EQ(properties.MaxBaud, SERIAL_BAUD_USER);
    EXPECT_EQ(properties.SettableBaud, 0x1007FFFFu);
    // One bit for each choice: 0x000F covers 5 to 8 data bits. In the next value, 0x07 covers the
    // three stop bit settings and 0x1F00 the five parities.
    EXPECT_EQ(properties.SettableData, 0x000F);
    EXPECT_EQ(properties.SettableStopParity, 0x1F07);
    EXPECT_EQ(properties.CurrentRxQueue, 4096u);
    // The provider name starts at offset 60 in 16-bit characters, so the 64 bytes end after its
    // first two, at 60 and 62.
    EXPECT_EQ(request->output()[60], 'V');
    EXPECT_EQ(request->output()[62], 'O');
    // One byte less than the 64 is refused outright instead of being answered in part.
    EXPECT_EQ(client.call(IOCTL_SERIAL_GET_PROPERTIES, {}, 63)->status(), STATUS_BUFFER_TOO_SMALL);
}

// ---------------------------------------------------------------------------
// Immediate characters.

TEST_F(MdlmPortTest, ImmediateCharacterIsOneBulkByteOneAtATime)
{
    ASSERT_TRUE(plugHandset(MdlmModel::HighSpeed).has_value());
    SerialClient client = openPort();
    const uint8_t out = handset_->layout().highSpeedOut;
    ULONG sentBefore = client.stats().TransmittedCount;

    auto first = client.call(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x5A});
    EXPECT_EQ(first->status(), STATUS_SUCCESS);
    // The character travels as a bulk transfer of its own.
    ASSERT_EQ(handset_->receivedTransfers(out).size(), 1u);
    EXPECT_EQ(handset_->receivedTransfers(out)[0], std::vector<uint8_t>{0x5A});
    EXPECT_EQ(client.stats().TransmittedCount, sentBefore + 1);

    // While one is held by the device, a second is refused.
    handset_->holdOut(out, true);
    // Issued without waiting for the end, since the device holds the transfer. Running the machine
    // until idle brings the request as far as it can go before the second one is tried.
    auto held = client.ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x01}, 0);
    machine().runUntilIdle();
    EXPECT_FALSE(held->done());
    auto second = client.call(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x02});
    EXPECT_EQ(second->status(), STATUS_INVALID_PARAMETER);
    handset_->holdOut(out, false);
    ASSERT_TRUE(held->wait());
    EXPECT_EQ(held->status(), STATUS_SUCCESS);
    // The refused 0x02 never reaches the device, and the transmit count below rises by two, not
    // three.
    EXPECT_EQ(handset_->received(out), (std::vector<uint8_t>{0x5A, 0x01}));
    EXPECT_EQ(client.stats().TransmittedCount, sentBefore + 2);

    // The record is clear again.
    EXPECT_EQ(client.call(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x03})->status(), STATUS_SUCCESS);
    EXPECT_EQ(client.call(IOCTL_SERIAL_IMMEDIATE_CHAR, {})->status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
}

} // namespace
} // namespace tq58::test

namespace tq58::test {
namespace {

// Two immediate characters issued at the same moment (overlapped I/O on
// the one handle): each that passes sends its byte, the other is refused,
// and nothing is left behind.
class MdlmImmediateRaceTest : public MdlmPortTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    // The processor count and seed of the case shape the simulated machine, so each case runs the
    // same race under different conditions.
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }
};

TEST_P(MdlmImmediateRaceTest, OnlyCharactersThatPassAreSent)
{
    ASSERT_TRUE(plugHandset(MdlmModel::HighSpeed).has_value());
    SerialClient client = openPort();
    const uint8_t out = handset_->layout().highSpeedOut;
    size_t sent = 0;
    for (uint8_t round = 0; round < 8; ++round) {
        auto first = client.ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {uint8_t(2 * round)}, 0);
        // Issued without waiting for the first, so the two can overlap. Every character has its
        // own value: round 3 sends 6 and 7.
        auto second = client.ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {uint8_t(2 * round + 1)}, 0);
        ASSERT_TRUE(first->wait());
        ASSERT_TRUE(second->wait());
        for (const auto &request : {first, second}) {
            if (request->status() == STATUS_SUCCESS)
                ++sent;
            else
                EXPECT_EQ(request->status(), STATUS_INVALID_PARAMETER);
        }
        machine().runUntilIdle();
        // The total since the port was opened, so a refused character that was sent anyway shows
        // up in this round or a later one.
        EXPECT_EQ(handset_->receivedTransfers(out).size(), sent);
        EXPECT_EQ(portContext()->PendingImmediateIrp, nullptr);
    }
    // At least one character per round on average: the 8 rounds issue 16, and a refusal is
    // expected only while another one is pending.
    EXPECT_GE(sent, 8u);
    EXPECT_EQ(client.stats().TransmittedCount, sent);
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    unplug();
    // Checked after the close and the unplug, when the driver must have given back every pool
    // block it owned.
    EXPECT_EQ(machine().pool().usageByOwner("tq58hsp").liveBlocks, 0u) << machine().pool().leakReport("tq58hsp");
}

// One and two processors with six seeds each make 12 runs.
INSTANTIATE_TEST_SUITE_P(Seeds, MdlmImmediateRaceTest,
                         ::testing::Combine(::testing::Values(1u, 2u), ::testing::Values(0u, 1u, 2u, 3u, 5u, 8u)));

} // namespace
} // namespace tq58::test

namespace tq58::test {
namespace {

// A sleep with the port open closes the function down to setting 0 and the
// return to D0 reopens it on the bulk setting: data flows again.
TEST_F(MdlmPortTest, OpenPortCarriesDataAgainAfterSleep)
{
    ASSERT_TRUE(plugHandset(MdlmModel::HighSpeed, MdlmVariant::AlternateData).has_value());
    const uint8_t data = handset_->layout().highSpeedDataInterface;
    SerialClient client = openPort();
    loopThrough(client, pattern(100, 3));
    // Starts empty, so if the callback never runs the comparison with 0 below fails instead of
    // passing by chance.
    std::optional<uint8_t> settingWhileAsleep;
    pnp_->requestSystemPower(
        {PowerSystemSleeping3, PowerActionSleep, [&] { settingWhileAsleep = handset_->alternateSetting(data); }});
    ASSERT_TRUE(pnp_->waitUntilIdle());
    ASSERT_EQ(pnp_->lastRequestOutcome(), sim::PnpRequestOutcome::Done);
    EXPECT_EQ(settingWhileAsleep, 0);
    // The client did nothing in between: the same open handle is used on, and the return to D0
    // alone must have selected setting 1 again.
    EXPECT_EQ(handset_->alternateSetting(data), 1);
    // loopThrough sets line control and timeouts anew, so this shows that data flows, not that
    // those settings outlived the sleep.
    loopThrough(client, pattern(100, 0x80));
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    EXPECT_EQ(handset_->alternateSetting(data), 0);
}

} // namespace
} // namespace tq58::test
