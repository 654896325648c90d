// Writes the seed inputs that come from the device models (the handset's
// descriptors in each of its shapes, the serial functions' descriptors and
// the data they send) into the corpus folders:
//
//   build-fuzz/fuzz/tq58_fuzz_write_seeds fuzz inf
//
// The seeds are kept in the repository; run this again when a model changes.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "handset/handset_device.h"
#include "kernel/machine.h"
#include "klsi/klsi_device.h"
#include "modem_function.h"
#include "vendor_uart/vendor_uart_device.h"
#include "kernel/pnp_manager.h"
#include "kernel/registry_store.h"
#include "kernel_api.h"
#include "sim/usb.h"

namespace {

using namespace tq58;
using Bytes = std::vector<uint8_t>;

void write(const std::filesystem::path &path, const Bytes &bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Shape {
    devices::HandsetShape shape;
    const char *name;
};
const Shape kShapes[] = {
    {devices::HandsetShape::Default, "default"},    {devices::HandsetShape::Mcpc, "mcpc"},
    {devices::HandsetShape::Whcm, "whcm"},          {devices::HandsetShape::Audio, "audio"},
    {devices::HandsetShape::InterfaceGaps, "gaps"},
};

// The configuration target: OsVersionCode, MinimumIntPipeInterval, flags,
// then the descriptor set.
void configurationSeeds(const std::filesystem::path &root)
{
    for (const Shape &shape : kShapes) {
        devices::HandsetOptions options;
        options.shape = shape.shape;
        Bytes configuration = devices::handsetConfigurationDescriptor(options);
        const uint8_t codes[] = {1, 4, 5, 6};
        for (uint8_t code : codes) {
            Bytes seed{code, static_cast<uint8_t>(code == 4 || code == 5 ? 8 : 0), 0};
            seed.insert(seed.end(), configuration.begin(), configuration.end());
            write(root / "configuration/corpus" / (std::string(shape.name) + "-os" + std::to_string(code)), seed);
        }
    }
    // Two configurations, the second chosen by the Configuration parameter.
    devices::HandsetOptions options;
    Bytes first = devices::handsetConfigurationDescriptor(options);
    options.shape = devices::HandsetShape::Mcpc;
    Bytes second = devices::handsetConfigurationDescriptor(options);
    second[5] = 2; // bConfigurationValue
    Bytes seed{5, 0, 4 | 2};
    seed.insert(seed.end(), first.begin(), first.end());
    seed.insert(seed.end(), second.begin(), second.end());
    write(root / "configuration/corpus/two-configurations", seed);
}

// One record of the URB target: flags, pipe index, size, the URB's bytes.
void appendUrb(Bytes &seed, uint8_t flags, uint8_t pipe, const void *urb, size_t size)
{
    seed.push_back(flags);
    seed.push_back(pipe);
    seed.push_back(static_cast<uint8_t>(size));
    seed.push_back(static_cast<uint8_t>(size >> 8));
    const auto *bytes = static_cast<const uint8_t *>(urb);
    seed.insert(seed.end(), bytes, bytes + size);
}

// The URBs the framework and the serial drivers send, as they build them;
// the pointers in them are replaced by the target.
void urbSeeds(const std::filesystem::path &root)
{
    constexpr uint8_t kPipe = 2, kConfigurationHandle = 3, kBuffer = 4, kMdl = 8, kCancel = 0x10;
    constexpr uint8_t kOwnDescriptor = 1 << 5;
    const std::filesystem::path dir = root / "urb/corpus";
    URB urb;

    Bytes descriptors{0};
    std::memset(&urb, 0, sizeof(urb));
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 nullptr, nullptr, 18, nullptr);
    appendUrb(descriptors, kBuffer, 0, &urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, nullptr, nullptr, 255, nullptr);
    appendUrb(descriptors, kBuffer | kMdl, 0, &urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, 2,
                                 0x0409, nullptr, nullptr, 255, nullptr);
    appendUrb(descriptors, kBuffer, 0, &urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    write(dir / "get-descriptors", descriptors);

    // The modem's line coding, then AT on its data pipes.
    Bytes modem{0};
    std::memset(&urb, 0, sizeof(urb));
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                          0x20, 0, 0, nullptr, nullptr, 7, nullptr);
    appendUrb(modem, kBuffer, 0, &urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    std::memset(&urb, 0, sizeof(urb));
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), nullptr, nullptr,
                                           nullptr, 4, 0, nullptr);
    appendUrb(modem, kPipe | kBuffer, 2, &urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), nullptr, nullptr,
                                           nullptr, 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    appendUrb(modem, kPipe | kBuffer | kCancel, 1, &urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), nullptr, nullptr,
                                           nullptr, 16, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    appendUrb(modem, kPipe | kBuffer | kMdl | kCancel, 0, &urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    write(dir / "modem-line", modem);

    // Pipe requests, a feature and a status request, the frame number.
    Bytes pipes{0};
    std::memset(&urb, 0, sizeof(urb));
    urb.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    appendUrb(pipes, kPipe, 1, &urb, sizeof(struct _URB_PIPE_REQUEST));
    urb.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    appendUrb(pipes, kPipe, 2, &urb, sizeof(struct _URB_PIPE_REQUEST));
    std::memset(&urb, 0, sizeof(urb));
    UsbBuildFeatureRequest(&urb, URB_FUNCTION_SET_FEATURE_TO_DEVICE, 1, 0, nullptr);
    appendUrb(pipes, 0, 0, &urb, sizeof(struct _URB_CONTROL_FEATURE_REQUEST));
    std::memset(&urb, 0, sizeof(urb));
    UsbBuildGetStatusRequest(&urb, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, nullptr, nullptr, nullptr);
    urb.UrbControlGetStatusRequest.TransferBufferLength = 2;
    appendUrb(pipes, kBuffer, 0, &urb, sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST));
    std::memset(&urb, 0, sizeof(urb));
    urb.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    appendUrb(pipes, 0, 0, &urb, sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER));
    write(dir / "pipe-requests", pipes);

    // A new selection of the configuration (one interface entry without
    // pipes is too short for most interfaces), an interface setting, and an
    // unconfigure.
    Bytes selections{0};
    Bytes select(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 1), 0);
    auto *selectUrb = reinterpret_cast<PURB>(select.data());
    UsbBuildSelectConfigurationRequest(selectUrb, static_cast<USHORT>(select.size()), nullptr);
    selectUrb->UrbSelectConfiguration.Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(1));
    appendUrb(selections, kOwnDescriptor, 0, select.data(), select.size());
    Bytes interface(GET_SELECT_INTERFACE_REQUEST_SIZE(2), 0);
    auto *interfaceUrb = reinterpret_cast<PURB>(interface.data());
    UsbBuildSelectInterfaceRequest(interfaceUrb, static_cast<USHORT>(interface.size()), nullptr, 1, 0);
    interfaceUrb->UrbSelectInterface.Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(2));
    appendUrb(selections, kConfigurationHandle, 0, interface.data(), interface.size());
    Bytes unconfigure(sizeof(struct _URB_SELECT_CONFIGURATION), 0);
    UsbBuildSelectConfigurationRequest(reinterpret_cast<PURB>(unconfigure.data()),
                                       static_cast<USHORT>(unconfigure.size()), nullptr);
    appendUrb(selections, 0, 0, unconfigure.data(), unconfigure.size());
    write(dir / "selections", selections);
}

// The registry target: the text a machine saves once the project's INF
// packages are installed, and one value of every type.
void registrySeeds(const std::filesystem::path &root, const std::filesystem::path &infFolder)
{
    const std::filesystem::path dir = root / "registry/corpus";
    {
        sim::Machine machine;
        machine.component<sim::PnpManager>().installInfFolder(infFolder);
        std::string text = machine.component<sim::RegistryStore>().saveText();
        write(dir / "installed-packages", Bytes(text.begin(), text.end()));
    }
    sim::RegistryStore store;
    const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\tq58";
    const ULONG dword = 3;
    store.writeValue(key, u"Start", REG_DWORD, &dword, sizeof(dword));
    store.writeString(key, u"ImagePath", u"\\SystemRoot\\System32\\drivers\\tq58bus.sys", REG_EXPAND_SZ);
    store.writeString(key, u"Name", u"\"quoted\" \u00e9", REG_SZ);
    const char16_t ids[] = u"USB\\VID_1B3C\0USB\\CLASS_02\0";
    store.writeValue(key, u"Ids", REG_MULTI_SZ, ids, sizeof(ids));
    const uint8_t blob[] = {1, 2, 0xFF};
    store.writeValue(key, u"Blob", REG_BINARY, blob, sizeof(blob));
    const char16_t raw[] = {u'1', u'2'};
    store.writeValue(key, u"Raw", REG_SZ, raw, sizeof(raw));
    const uint64_t qword = 0x0102030405060708ULL;
    store.writeValue(key, u"Big", REG_QWORD, &qword, sizeof(qword));
    std::string text = store.saveText();
    write(dir / "every-type", Bytes(text.begin(), text.end()));
}

// The device-control target: the serial requests an application sends to a
// port (baud rate, line control, handflow, timeouts, wait mask, modem status)
// and the storage query, with their usual buffers.
void appendControl(Bytes &seed, ULONG code, const Bytes &input, uint16_t outputLength)
{
    for (int i = 0; i < 4; ++i)
        seed.push_back(static_cast<uint8_t>(code >> (8 * i)));
    seed.push_back(static_cast<uint8_t>(input.size()));
    seed.push_back(static_cast<uint8_t>(input.size() >> 8));
    seed.push_back(static_cast<uint8_t>(outputLength));
    seed.push_back(static_cast<uint8_t>(outputLength >> 8));
    seed.insert(seed.end(), input.begin(), input.end());
}

void deviceControlSeeds(const std::filesystem::path &root)
{
    const std::filesystem::path dir = root / "ioctl/corpus";
    // Each pending state, with the framework's default dispatch, with a
    // handler, and with a handler on a device that holds every major.
    for (uint8_t flags : {0, 1, 2, 4, 5, 6, 4 | 8, 5 | 8, 6 | 8}) {
        Bytes seed{flags};
        appendControl(seed, 0x1B0004, {0x00, 0xC2, 0x01, 0x00}, 0); // set baud rate 115200
        appendControl(seed, 0x1B000C, {0x00, 0x00, 0x08}, 0);       // set line control 8N1
        appendControl(seed, 0x1B0050, {}, 4);                       // get baud rate
        appendControl(seed, 0x1B0054, {}, 3);                       // get line control
        appendControl(seed, 0x1B0044, {0x01, 0x00, 0x00, 0x00}, 0); // set wait mask
        appendControl(seed, 0x1B0068, {}, 4);                       // get modem status
        appendControl(seed, 0x1B001C, Bytes(20, 0), 0);             // set timeouts
        appendControl(seed, 0x2D1400, Bytes(12, 0), 512);           // storage query property
        write(dir / ("serial-requests-" + std::to_string(flags)), seed);
    }
    Bytes neither{0};
    appendControl(neither, 0x22000F, Bytes(16, 0x41), 16); // METHOD_NEITHER
    appendControl(neither, 0x220005, Bytes(64, 0x42), 64); // METHOD_IN_DIRECT
    appendControl(neither, 0x220006, Bytes(8, 0x43), 128); // METHOD_OUT_DIRECT
    write(dir / "transfer-methods", neither);
}

// The CDC descriptor target: OsVersionCode, flags, the string every index
// answers (a MAC address string), then the descriptor set: the handset in
// each shape and with each layout of its MDLM functions, the modem function
// alone (ACM, MCPC, with framing), an Ethernet function and the USB-serial
// adapters.
void cdcDescriptorSeeds(const std::filesystem::path &root)
{
    const std::filesystem::path dir = root / "cdc_descriptors/corpus";
    const std::u16string mac = u"0011223344AB";
    Bytes macString{static_cast<uint8_t>(2 + 2 * mac.size()), 3};
    for (char16_t c : mac) {
        macString.push_back(static_cast<uint8_t>(c));
        macString.push_back(0);
    }
    auto seed = [&](const std::string &name, uint8_t flags, const Bytes &configuration) {
        Bytes bytes{5, flags, static_cast<uint8_t>(macString.size())};
        bytes.insert(bytes.end(), macString.begin(), macString.end());
        bytes.insert(bytes.end(), configuration.begin(), configuration.end());
        write(dir / name, bytes);
    };
    for (const Shape &shape : kShapes) {
        devices::HandsetOptions options;
        options.shape = shape.shape;
        seed(std::string("handset-") + shape.name, 2, devices::handsetConfigurationDescriptor(options));
    }
    const std::pair<devices::MdlmVariant, const char *> variants[] = {
        {devices::MdlmVariant::NoUnion, "no-union"},
        {devices::MdlmVariant::AlternateData, "alternate-data"},
        {devices::MdlmVariant::TruncatedMdlm, "truncated-mdlm"},
        {devices::MdlmVariant::TruncatedHeader, "truncated-header"},
        {devices::MdlmVariant::OldHeader, "old-header"},
        {devices::MdlmVariant::EmptyUnion, "empty-union"},
        {devices::MdlmVariant::TenSubordinates, "ten-subordinates"},
    };
    for (const auto &[variant, name] : variants) {
        devices::HandsetOptions options;
        options.mdlmVariant = variant;
        seed(std::string("handset-mdlm-") + name, 2, devices::handsetConfigurationDescriptor(options));
    }
    fuzz::ModemFunctionOptions modem;
    seed("modem-acm", 2, fuzz::modemFunctionConfiguration(modem));
    modem.framing = true;
    seed("modem-framing", 3, fuzz::modemFunctionConfiguration(modem));
    modem.framing = false;
    modem.mcpc = true;
    seed("modem-mcpc", 2, fuzz::modemFunctionConfiguration(modem));
    namespace d = devices::descriptors;
    seed("ethernet", 2,
         d::configuration(1, {d::interface(0, 0, 1, 0x02, 0x06), Bytes{0x05, 0x24, 0x00, 0x10, 0x01},
                              Bytes{0x05, 0x24, 0x06, 0x00, 0x01},
                              Bytes{13, 0x24, 0x0F, 4, 0x44, 0x33, 0x22, 0x11, 0xEA, 0x05, 0x08, 0x00, 0x02},
                              d::endpoint(0x83, 3, 16, 1), d::interface(1, 0, 2, 0x0A), d::endpoint(0x81, 2, 64),
                              d::endpoint(0x02, 2, 64)}));
    seed("klsi", 2, devices::KlsiDevice().configurations().front());
    seed("vendor-uart", 2, devices::VendorUartDevice().configurations().front());
}

// A message of the notification target: a length byte and the bytes.
void appendMessage(Bytes &seed, const Bytes &message)
{
    seed.push_back(static_cast<uint8_t>(message.size()));
    seed.insert(seed.end(), message.begin(), message.end());
}

// A notification: bmRequestType, bNotification, wValue, wIndex, wLength
// and its data.
Bytes notification(uint8_t type, uint8_t code, uint16_t value, const Bytes &data)
{
    Bytes bytes{type, code, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0, 0,
                static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// The notification target: flags, the number of messages that answer the
// MCPC activation, then the messages.
void notificationSeeds(const std::filesystem::path &root)
{
    const std::filesystem::path dir = root / "notifications/corpus";
    const Bytes serialState = notification(0xA1, 0x20, 0, {0x0B, 0x00}); // DCD, DSR, ring
    const Bytes ring = notification(0xA1, 0x09, 0, {});
    const Bytes network = notification(0xA1, 0x00, 1, {});
    const Bytes response = notification(0xA1, 0x01, 0, {});
    const Bytes speed = notification(0xA1, 0x2A, 0, Bytes(8, 0x11));
    const Bytes confirmation = notification(0xC1, 0x31, 0, {});
    const Bytes modeReport = notification(0xC1, 0x30, 2, {});
    const Bytes other = notification(0xA1, 0x7F, 0, {1, 2, 3});
    // Each packet size, and with a wait on the modem lines.
    for (uint8_t flags : {0, 2, 4, 6, 8, 10, 12, 14, 0x10, 0x10 | 2}) {
        Bytes seed{flags, 0};
        for (const Bytes &message : {serialState, ring, network, response, speed, other, serialState})
            appendMessage(seed, message);
        write(dir / ("acm-" + std::to_string(flags)), seed);
    }
    // An MCPC function: its activation confirmed (with a mode report first),
    // then line states.
    for (uint8_t flags : {1, 1 | 2, 1 | 8, 1 | 0x10}) {
        Bytes seed{flags, 2};
        appendMessage(seed, modeReport);
        appendMessage(seed, confirmation);
        appendMessage(seed, serialState);
        appendMessage(seed, ring);
        write(dir / ("mcpc-" + std::to_string(flags)), seed);
    }
}

// A message of the receive target: a two-byte length and the bytes.
void appendTransfer(Bytes &seed, const Bytes &message)
{
    seed.push_back(static_cast<uint8_t>(message.size()));
    seed.push_back(static_cast<uint8_t>(message.size() >> 8));
    seed.insert(seed.end(), message.begin(), message.end());
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The receive target: flags, then the messages of each function.
void receiveSeeds(const std::filesystem::path &root)
{
    const std::filesystem::path dir = root / "receive/corpus";
    Bytes modem{0};
    appendTransfer(modem, text("CONNECT 115200\r\n"));
    appendTransfer(modem, Bytes(64, 0x55));
    appendTransfer(modem, Bytes(200, 0x2A));
    write(dir / "modem", modem);
    // With byte padding: transfers whose length past the last whole packet
    // is 5 or 6 end in the pad tail.
    const Bytes tail{0xDE, 0xAD, 0xBE, 0xEF};
    Bytes framed{1};
    for (size_t data : {1, 2, 65}) {
        Bytes message(data, 0x31);
        message.insert(message.end(), tail.begin(), tail.end());
        appendTransfer(framed, message);
    }
    appendTransfer(framed, text("plain"));
    write(dir / "modem-framing", framed);
    // The KLSI converter: packets of a count and the data.
    Bytes klsi{2};
    Bytes packets;
    for (uint8_t count : {5, 62, 0}) {
        Bytes packet(64, 0);
        packet[0] = count;
        for (uint8_t i = 0; i < count; ++i)
            packet[2 + i] = static_cast<uint8_t>('a' + i % 26);
        packets.insert(packets.end(), packet.begin(), packet.end());
    }
    appendTransfer(klsi, packets);
    appendTransfer(klsi, Bytes{3, 0, 'x', 'y', 'z'});
    write(dir / "klsi", klsi);
    Bytes uart{3};
    appendTransfer(uart, text("uart data"));
    appendTransfer(uart, Bytes(64, 0x42));
    write(dir / "vendor-uart", uart);
    // An AT command's echo and answer, with the filter on and off, in one
    // transfer and split.
    for (uint8_t flags : {0x10, 0x30}) {
        Bytes at{flags};
        appendTransfer(at, text("ATE0\r"));
        appendTransfer(at, text("\r\nOK\r\n"));
        write(dir / ("at-" + std::to_string(flags)), at);
        Bytes whole{flags};
        appendTransfer(whole, text("ATE0\r\r\nERROR\r\n"));
        write(dir / ("at-whole-" + std::to_string(flags)), whole);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FUZZ_FOLDER INF_FOLDER\n", argv[0]);
        return 2;
    }
    std::filesystem::path root = argv[1];
    configurationSeeds(root);
    urbSeeds(root);
    registrySeeds(root, argv[2]);
    deviceControlSeeds(root);
    cdcDescriptorSeeds(root);
    notificationSeeds(root);
    receiveSeeds(root);
    return 0;
}
