/*
 * Checks the simulated handset as a USB host sees it: its descriptors, its strings and the
 * behaviour of its serial functions. walk() turns the raw configuration bytes into a Parsed, and
 * find() and classDescriptor() look things up in that. The shape tests compare the result with
 * handsetLayout(), so the descriptor bytes and the layout used for transfers cannot drift apart.
 * The remaining tests talk to a HandsetDevice through control(), outTransfer() and inPacket().
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "handset/handset_device.h"

using namespace tq58::devices;
using tq58::usb::UsbDeviceReply;
using tq58::usb::UsbSetupPacket;

namespace {

// One alternate setting of an interface, so a number can occur more than once in Parsed.
// declaredEndpoints is the count the descriptor claims and endpoints holds the addresses that
// really followed; the shape test compares the two. Keep the member order, as walk() fills the
// struct by position.
struct Interface {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t cls = 0, subClass = 0, protocol = 0;
    uint8_t declaredEndpoints = 0;
    std::vector<uint8_t> endpoints;
    std::vector<std::vector<uint8_t>> classDescriptors;
};

struct Parsed {
    std::vector<Interface> interfaces;
    std::vector<std::vector<uint8_t>> associations;
    // Byte 4 of the configuration header as the device states it, kept apart from what the walk
    // finds so that the two can be compared.
    uint8_t numInterfaces = 0;
};

// Walks a configuration descriptor as a host would, failing the test on any
// descriptor that does not fit.
Parsed walk(const std::vector<uint8_t> &config)
{
    Parsed parsed;
    EXPECT_GE(config.size(), 9u);
    EXPECT_EQ(config[1], 0x02);
    // wTotalLength is little-endian: bytes 0x2E 0x01 would mean 0x012E, or 302 bytes. It has to
    // cover the whole set of descriptors, not just the header.
    EXPECT_EQ(config[2] | (config[3] << 8), static_cast<int>(config.size()));
    parsed.numInterfaces = config[4];
    // The header's own length byte leads to the first descriptor behind it.
    std::size_t pos = config[0];
    while (pos < config.size()) {
        uint8_t length = config[pos];
        EXPECT_GE(length, 2) << "at " << pos;
        // A descriptor needs at least its length and type bytes, and a length of 0 would keep pos
        // where it is for ever. The loop therefore stops after noting the failure; gtest's ASSERT
        // macros cannot be used in a function that returns a value.
        if (length < 2 || pos + length > config.size()) {
            ADD_FAILURE() << "descriptor runs past the end at " << pos;
            break;
        }
        std::vector<uint8_t> descriptor(config.begin() + pos, config.begin() + pos + length);
        switch (descriptor[1]) {
        case 0x04:
            // The endpoint count is byte 4 of the descriptor but comes after class, subclass and
            // protocol (bytes 5 to 7) in the struct, hence the order of the indices.
            parsed.interfaces.push_back(Interface{descriptor[2], descriptor[3], descriptor[5], descriptor[6],
                                                  descriptor[7], descriptor[4], {}, {}});
            break;
        case 0x05:
            EXPECT_FALSE(parsed.interfaces.empty());
            // Endpoints carry no interface number; they belong to the interface descriptor before
            // them. The address includes the direction in bit 7, so 0x81 and 0x01 are different
            // entries.
            if (!parsed.interfaces.empty()) parsed.interfaces.back().endpoints.push_back(descriptor[2]);
            break;
        case 0x0B:
            parsed.associations.push_back(descriptor);
            break;
        case 0x24:
            if (!parsed.interfaces.empty()) parsed.interfaces.back().classDescriptors.push_back(descriptor);
            break;
        // Other types are stepped over by their length, as a host does with descriptors it does
        // not know.
        default:
            break;
        }
        pos += length;
    }
    return parsed;
}

// Returns nullptr if the pair does not occur. The pointer goes into parsed, so it is good only
// while that object lives unchanged.
const Interface *find(const Parsed &parsed, uint8_t number, uint8_t alternate = 0)
{
    for (const Interface &i : parsed.interfaces)
        if (i.number == number && i.alternate == alternate) return &i;
    return nullptr;
}

// Byte 2 of a class-specific descriptor is its subtype. The first match wins, shorter descriptors
// are passed over, and the result points into the interface.
const std::vector<uint8_t> *classDescriptor(const Interface &i, uint8_t subtype)
{
    for (const auto &d : i.classDescriptors)
        if (d.size() >= 3 && d[2] == subtype) return &d;
    return nullptr;
}

// Sends a standard GET_DESCRIPTOR to the device. The type goes into the high byte of wValue and
// the index into the low one: string 2 is (0x03 << 8) | 2 = 0x0302.
UsbDeviceReply getDescriptor(HandsetDevice &device, uint8_t type, uint8_t index, uint16_t language, uint16_t length = 255)
{
    UsbSetupPacket setup{0x80, 0x06, static_cast<uint16_t>((type << 8) | index), language, length};
    return device.control(setup, {});
}

// Skips the length and type bytes and joins the rest as little-endian UTF-16: 06 03 4F 00 72 00
// gives "Or". An empty reply gives an empty string, and an odd last byte is dropped.
std::u16string stringOf(const UsbDeviceReply &reply)
{
    std::u16string text;
    for (std::size_t i = 2; i + 1 < reply.data.size(); i += 2)
        text += static_cast<char16_t>(reply.data[i] | (reply.data[i + 1] << 8));
    return text;
}

}  // namespace

class HandsetShapes : public ::testing::TestWithParam<HandsetShape> {};

// Runs once for each shape in the list below. The first half holds for them all; the switch and
// the two checks after it cover what is special to one shape.
TEST_P(HandsetShapes, DescriptorsAreWellFormed)
{
    HandsetOptions options;
    options.shape = GetParam();
    Parsed parsed = walk(handsetConfigurationDescriptor(options));
    std::set<uint8_t> numbers;
    std::set<uint8_t> endpointAddresses;
    for (const Interface &i : parsed.interfaces) {
        numbers.insert(i.number);
        EXPECT_EQ(i.declaredEndpoints, i.endpoints.size()) << "interface " << int(i.number);
        for (uint8_t address : i.endpoints) {
            // Alternate settings of one interface may use the same endpoint address, because only
            // one setting is active at a time. Only alternate 0 is therefore checked for
            // duplicates, where insert() reports false in second.
            if (i.alternate == 0) {
                EXPECT_TRUE(endpointAddresses.insert(address).second) << int(address);
            }
        }
    }
    // The header counts interface numbers, not alternate settings, so an interface with two
    // settings counts once. The set does the same.
    EXPECT_EQ(parsed.numInterfaces, numbers.size());

    // Every function keeps its place in the layout, and the two MDLM
    // functions carry their own GUIDs.
    const HandsetLayout layout = handsetLayout(options.shape);
    const Interface *modem = find(parsed, layout.modemControlInterface);
    ASSERT_NE(modem, nullptr);
    EXPECT_EQ(modem->cls, 0x02);
    EXPECT_EQ(modem->subClass, options.shape == HandsetShape::Mcpc ? 0x88 : 0x02);
    EXPECT_NE(classDescriptor(*modem, 0x00), nullptr);  // header
    EXPECT_NE(classDescriptor(*modem, 0x01), nullptr);  // call management
    EXPECT_NE(classDescriptor(*modem, 0x02), nullptr);  // ACM
    const auto *modemUnion = classDescriptor(*modem, 0x06);
    ASSERT_NE(modemUnion, nullptr);
    // In a union descriptor byte 3 is the controlling interface and byte 4 the first subordinate
    // one, here the data interface.
    EXPECT_EQ((*modemUnion)[4], layout.modemDataInterface);
    EXPECT_EQ(modem->endpoints, std::vector<uint8_t>{layout.modemNotifyIn});
    const Interface *modemData = find(parsed, layout.modemDataInterface);
    ASSERT_NE(modemData, nullptr);
    EXPECT_EQ(modemData->cls, 0x0A);
    // The vectors are compared in order, so the IN endpoint has to be described before the OUT
    // endpoint.
    EXPECT_EQ(modemData->endpoints, (std::vector<uint8_t>{layout.modemDataIn, layout.modemDataOut}));

    struct Mdlm {
        uint8_t control, data;
        std::array<uint8_t, 16> guid;
    } mdlms[] = {{layout.highSpeedControlInterface, layout.highSpeedDataInterface, kHighSpeedSerialMdlmGuid},
                 {layout.diagnosticControlInterface, layout.diagnosticDataInterface, kDiagnosticMdlmGuid}};
    for (const Mdlm &mdlm : mdlms) {
        const Interface *control = find(parsed, mdlm.control);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->subClass, 0x0A);
        const auto *descriptor = classDescriptor(*control, 0x12);
        ASSERT_NE(descriptor, nullptr);
        // 21 bytes are three of header, two of version and sixteen of GUID, which is why the
        // comparison starts at offset 5.
        ASSERT_EQ(descriptor->size(), 21u);
        EXPECT_TRUE(std::equal(mdlm.guid.begin(), mdlm.guid.end(), descriptor->begin() + 5));
        const auto *mdlmUnion = classDescriptor(*control, 0x06);
        ASSERT_NE(mdlmUnion, nullptr);
        EXPECT_EQ((*mdlmUnion)[4], mdlm.data);
        ASSERT_NE(find(parsed, mdlm.data), nullptr);
        EXPECT_EQ(find(parsed, mdlm.data)->endpoints.size(), 2u);
    }

    switch (options.shape) {
    case HandsetShape::Default:
    case HandsetShape::Audio:
    case HandsetShape::InterfaceGaps:
        ASSERT_EQ(parsed.associations.size(), 1u);
        // In an interface association byte 2 is the first interface and byte 3 the number of
        // interfaces, here the modem's control and data pair.
        EXPECT_EQ(parsed.associations[0][2], layout.modemControlInterface);
        EXPECT_EQ(parsed.associations[0][3], 2);
        break;
    case HandsetShape::Mcpc: {
        EXPECT_TRUE(parsed.associations.empty());
        // On this interface subtypes 0x11 and 0x12 are checked as link descriptors, with four
        // bytes before their payload: 6 bytes in all for the first and 5 for the second. A
        // descriptor of 3 bytes would wrap the unsigned subtraction to a huge value and still
        // fail.
        const auto *link0 = classDescriptor(*modem, 0x11);
        const auto *link1 = classDescriptor(*modem, 0x12);
        ASSERT_NE(link0, nullptr);
        ASSERT_NE(link1, nullptr);
        EXPECT_EQ(link0->size() - 4, 2u);
        EXPECT_EQ(link1->size() - 4, 1u);
        break;
    }
    case HandsetShape::Whcm: {
        const Interface *whcm = find(parsed, 6);
        ASSERT_NE(whcm, nullptr);
        EXPECT_EQ(whcm->subClass, 0x08);
        EXPECT_EQ(whcm->endpoints.size(), 1u);
        EXPECT_NE(classDescriptor(*whcm, 0x06), nullptr);
        break;
    }
    }
    if (options.shape == HandsetShape::Audio) {
        EXPECT_NE(find(parsed, 6), nullptr);
        // Alternate 1 has to be asked for by number, as find() looks for alternate 0 by default.
        EXPECT_NE(find(parsed, 7, 1), nullptr);
    }
    if (options.shape == HandsetShape::InterfaceGaps) {
        // Interface numbers may have holes, so a host must not take them as running on from 0. The
        // count checked above is of the numbers really present.
        EXPECT_EQ(numbers.count(2), 0u);
        EXPECT_EQ(numbers.count(5), 0u);
    }
}

// A new shape has to be added to this list to be tested at all, and to the switch above if it has
// descriptors of its own.
INSTANTIATE_TEST_SUITE_P(Shapes, HandsetShapes,
                         ::testing::Values(HandsetShape::Default, HandsetShape::Mcpc, HandsetShape::Whcm,
                                           HandsetShape::Audio, HandsetShape::InterfaceGaps));

TEST(Handset, DeviceDescriptorNamesTheHandset)
{
    HandsetDevice device;
    const std::vector<uint8_t> &descriptor = device.deviceDescriptor();
    ASSERT_EQ(descriptor.size(), 18u);
    // Vendor and product ID are little-endian at offsets 8 and 10.
    EXPECT_EQ(descriptor[8] | (descriptor[9] << 8), 0x1B3C);
    EXPECT_EQ(descriptor[10] | (descriptor[11] << 8), 0x0A25);
    EXPECT_EQ(descriptor[4], 0xEF);  // interface association class triple
    EXPECT_NE(descriptor[16], 0);    // serial number string

    // Only the product ID is overridden; the other options keep their defaults.
    HandsetDevice other(HandsetOptions{.productId = 0xC4A9});
    EXPECT_EQ(other.deviceDescriptor()[10] | (other.deviceDescriptor()[11] << 8), 0xC4A9);
}

TEST(Handset, StringsInEnglishAndJapanese)
{
    HandsetDevice device;
    UsbDeviceReply languages = getDescriptor(device, 0x03, 0, 0);
    ASSERT_EQ(languages.status, USBD_STATUS_SUCCESS);
    // String 0 is the language list: length 6, type 3, then 0x0409 (US English) and 0x0411
    // (Japanese), low byte first.
    EXPECT_EQ(languages.data, (std::vector<uint8_t>{0x06, 0x03, 0x09, 0x04, 0x11, 0x04}));

    uint8_t productIndex = device.deviceDescriptor()[15];
    uint8_t serialIndex = device.deviceDescriptor()[16];
    EXPECT_EQ(stringOf(getDescriptor(device, 0x03, productIndex, kLangEnglish)), u"Orvo K5");
    EXPECT_EQ(stringOf(getDescriptor(device, 0x03, productIndex, kLangJapanese)), u"Orvo K5 携帯電話");
    // The serial number is the same in every language, so asking for it in Japanese must not
    // change it.
    EXPECT_EQ(stringOf(getDescriptor(device, 0x03, serialIndex, kLangJapanese)), device.options().serialNumber);

    // Interface does not keep the string index, so the raw bytes are searched again below. walk()
    // comes first because it checks the descriptor lengths which that loop steps by.
    Parsed parsed = walk(device.configurations()[0]);
    const Interface *modem = find(parsed, 0);
    ASSERT_NE(modem, nullptr);
    std::vector<uint8_t> config = device.configurations()[0];
    // iInterface of the modem's communication interface.
    std::size_t pos = 0;
    // If the interface were not found the index would stay 0. That fetches the language list,
    // which does not match the name, so the test would still fail.
    uint8_t iInterface = 0;
    while (pos < config.size()) {
        if (config[pos + 1] == 0x04 && config[pos + 2] == 0) {
            iInterface = config[pos + 8];
            break;
        }
        pos += config[pos];
    }
    EXPECT_EQ(stringOf(getDescriptor(device, 0x03, iInterface, kLangJapanese)), u"Orvo K5 モデム");
}

TEST(Handset, ModemAnswersAtCommandsAndClassRequests)
{
    HandsetDevice device;
    const HandsetLayout &layout = device.layout();
    // A carriage return ends a command, and commands may be split between transfers: "ATI" is
    // complete only when the second transfer begins with one.
    std::string command = "AT\rATI";
    device.outTransfer(layout.modemDataOut, std::span(reinterpret_cast<const uint8_t *>(command.data()), command.size()));
    std::string rest = "\rhello\r";
    device.outTransfer(layout.modemDataOut, std::span(reinterpret_cast<const uint8_t *>(rest.data()), rest.size()));
    EXPECT_EQ(device.atCommands(), (std::vector<std::string>{"AT", "ATI", "hello"}));

    std::string answers;
    // Reads packets until the modem has nothing more to send. The limit of ten keeps a device that
    // never runs dry from hanging the test.
    for (int i = 0; i < 10; ++i) {
        UsbDeviceReply packet = device.inPacket(layout.modemDataIn, 64);
        if (packet.pending || packet.data.empty()) break;
        answers.append(packet.data.begin(), packet.data.end());
    }
    // One answer for each command, in order and without an echo of the commands. "hello" is no AT
    // command and gets ERROR.
    EXPECT_EQ(answers, "\r\nOK\r\n\r\nOK\r\n\r\nERROR\r\n");

    // Line coding round trip and DTR raising DCD and DSR.
    std::vector<uint8_t> coding{0x00, 0x10, 0x0E, 0x00, 0x00, 0x00, 0x08};  // 921600 8N1
    // The rate is little-endian: 00 10 0E 00 is 0x000E1000, or 921600. The zeros after it mean one
    // stop bit and no parity, and 8 is the number of data bits. Request 0x20 sets the coding and
    // 0x21 reads it back, which must return the same seven bytes.
    UsbSetupPacket set{0x21, 0x20, 0, layout.modemControlInterface, 7};
    EXPECT_EQ(device.control(set, coding).status, USBD_STATUS_SUCCESS);
    UsbSetupPacket get{0xA1, 0x21, 0, layout.modemControlInterface, 7};
    EXPECT_EQ(device.control(get, {}).data, coding);
    // Value 3 sets both DTR (bit 0) and RTS (bit 1).
    UsbSetupPacket dtr{0x21, 0x22, 0x3, layout.modemControlInterface, 0};
    EXPECT_EQ(device.control(dtr, {}).status, USBD_STATUS_SUCCESS);
    UsbDeviceReply notification = device.inPacket(layout.modemNotifyIn, 16);
    // Eight bytes of header and two of state bits, so the state begins at byte 8.
    ASSERT_EQ(notification.data.size(), 10u);
    EXPECT_EQ(notification.data[1], 0x20);  // SERIAL_STATE
    EXPECT_EQ(notification.data[8], 0x03);  // DCD and DSR
}

TEST(Handset, MdlmFunctionsLoopBack)
{
    HandsetDevice device;
    const HandsetLayout &layout = device.layout();
    std::vector<uint8_t> bytes{1, 2, 3};
    device.outTransfer(layout.diagnosticOut, bytes);
    EXPECT_EQ(device.inPacket(layout.diagnosticIn, 64).data, bytes);
    // Bytes sent to the diagnostic function must not turn up on the other one. A device with
    // nothing to send may answer with pending or with an empty packet.
    UsbDeviceReply idle = device.inPacket(layout.highSpeedIn, 64);
    EXPECT_TRUE(idle.pending || idle.data.empty());
}
