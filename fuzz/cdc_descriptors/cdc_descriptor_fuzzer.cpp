// Configuration descriptors as a communication-class device sends them, read
// by the serial driver at START: the framework builds its tree and binds the
// first function that a protocol of the driver takes (CDC ACM, MCPC, the
// Ethernet forms, MDLM, the USB-serial adapters), whose class object parses
// the class-specific descriptors (Header, Union and the interfaces it names,
// ACM, MCPC mode lists, Ethernet and its MAC address string, the MDLM
// descriptor and its detail) and selects the function's interfaces; the CDC
// ACM start decides the handset's framing from the MDLM detail. Some inputs
// open the port too, which binds the data pipes the Union led to.
//
// Input: byte 0 the OsVersionCode (0..7); byte 1 flags: bit 0 the device
// confirms the framing probe and byte padding, bit 1 the port is opened and
// closed after the start; byte 2 the length N of the string descriptor the
// device answers for every string index, then its N bytes; the rest is the
// configuration descriptor set.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_machine.h"
#include "handset/handset_device.h"
#include "serial_port.h"

namespace {

using namespace tq58;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kVendorDeviceIn = 0xC0;
constexpr uint8_t kStringDescriptor = 3;
constexpr uint8_t kMaximumStringIndex = 16;

struct Input {
    LONG osVersionCode = 5;
    bool confirmFraming = false;
    bool openPort = false;
    Bytes string;
    Bytes configuration;
};

bool decode(const uint8_t *data, size_t size, Input &input)
{
    if (size < 3)
        return false;
    input.osVersionCode = data[0] % 8;
    input.confirmFraming = (data[1] & 1) != 0;
    input.openPort = (data[1] & 2) != 0;
    size_t stringLength = std::min<size_t>(data[2], size - 3);
    input.string.assign(data + 3, data + 3 + stringLength);
    input.configuration.assign(data + 3 + stringLength, data + size);
    return true;
}

std::shared_ptr<devices::ScriptableDevice> makeDevice(const Input &input)
{
    Bytes deviceDescriptor = devices::handsetDeviceDescriptor({});
    deviceDescriptor[17] = 1;
    auto device =
        std::make_shared<devices::ScriptableDevice>(deviceDescriptor, std::vector<Bytes>{input.configuration});
    for (uint8_t index = 1; index <= kMaximumStringIndex; ++index)
        for (uint16_t language : {0x0000, 0x0409})
            device->setRawDescriptor(kStringDescriptor, index, language, input.string);
    if (input.confirmFraming) {
        device->onControl(devices::ControlMatch{.bmRequestType = kVendorDeviceIn},
                          [](const usb::UsbSetupPacket &setup, std::span<const uint8_t>) {
                              // "BTST" to the probe, 1 to the padding query.
                              Bytes answer{0x42, 0x54, 0x53, 0x54};
                              if (setup.bRequest == 0x81)
                                  answer = {1};
                              answer.resize(std::min<size_t>(answer.size(), setup.wLength));
                              return usb::UsbDeviceReply::ok(answer);
                          });
    }
    return device;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input;
    if (!decode(data, size, input))
        return -1;
    fuzz::onFreshMachine([&](sim::Machine &machine) {
        fuzz::StackSettings settings;
        settings.osVersionCode = input.osVersionCode;
        fuzz::SerialPort port(machine, makeDevice(input), settings);
        if (input.openPort && port.open())
            port.readAvailable();
    });
    return 0;
}
