// Writes the seed inputs that come from the device models (the handset's
// descriptors in each of its shapes) into the corpus folders:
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
    return 0;
}
