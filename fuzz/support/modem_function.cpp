/*
 * Describes a modem function in descriptor bytes and answers the control requests that go with it.
 * The constructor hands the configuration to ScriptableDevice and then registers reply handlers on
 * it. The same options select descriptors and handlers, so framing is offered together with the
 * replies that confirm it, and a mode list together with a handler for mode requests. Data written
 * by the host passes through the base class before a target's callback sees it.
 */
#include "modem_function.h"

#include "sim/usb.h"

namespace tq58::fuzz {

namespace {

using Bytes = std::vector<uint8_t>;
namespace d = devices::descriptors;
using devices::ControlMatch;

// In bmRequestType, bit 7 is the direction, bits 6 and 5 the type and the low bits the recipient.
// 0xA1 is 1 01 00001: device to host, class, interface.
constexpr uint8_t kClassInterfaceOut = 0x21;
constexpr uint8_t kClassInterfaceIn = 0xA1;
constexpr uint8_t kVendorDeviceIn = 0xC0;
constexpr uint8_t kVendorInterfaceOut = 0x41;
constexpr uint8_t kFramingProbe = 0xFE;
constexpr uint8_t kFramingEnd = 0xFF;
constexpr uint8_t kBytePaddingQuery = 0x81;

// The MDLM GUID that offers the handset's framing, and a detail descriptor
// (subtype 0x13, type 0) with framing and byte padding.
const Bytes kFramingMdlm = {21,   0x24, 0x12, 0x00, 0x01, 0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E,
                            0x48, 0x96, 0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};
// The first byte is the descriptor's own length, 6 here and 21 above, and must change with the
// number of bytes.
const Bytes kFramingDetail = {6, 0x24, 0x13, 0x00, 0x01, 0x11};

} // namespace

// Order matters, because a descriptor belongs to the interface descriptor before it: the
// class-specific ones and the notification endpoint have to stand between interface 0 and
// interface 1. Call Management and Union repeat the interface numbers, so renumbering an interface
// means changing them as well.
Bytes modemFunctionConfiguration(const ModemFunctionOptions &options)
{
    std::vector<Bytes> body;
    body.push_back(d::interface(0, 0, 1, 0x02, options.mcpc ? 0x88 : 0x02, 0x01));
    body.push_back({0x05, 0x24, 0x00, 0x10, 0x01}); // Header, bcdCDC 1.10
    body.push_back({0x05, 0x24, 0x01, 0x03, 0x01}); // Call Management, data interface 1
    body.push_back({0x04, 0x24, 0x02, 0x06});       // ACM: line coding, break
    body.push_back({0x05, 0x24, 0x06, 0x00, 0x01}); // Union: 0 over 1
    if (options.mcpc)
        body.push_back({0x05, 0x44, 0x11, 0x01, 0x02}); // mode list
    if (options.framing) {
        body.push_back(kFramingMdlm);
        body.push_back(kFramingDetail);
    }
    // The second argument is the USB transfer type, 3 for interrupt and 2 for the bulk endpoints
    // below.
    body.push_back(d::endpoint(kModemNotifyIn, 3, options.notifyPacketSize, 1));
    body.push_back(d::interface(1, 0, 2, 0x0A));
    body.push_back(d::endpoint(kModemDataIn, 2, options.bulkPacketSize));
    body.push_back(d::endpoint(kModemDataOut, 2, options.bulkPacketSize));
    return d::configuration(1, std::move(body));
}

// The vendor and product ids agree with the VID_1B3C&PID_0A25 name that FrameworkStack gives its
// device node.
ModemFunctionDevice::ModemFunctionDevice(const ModemFunctionOptions &options)
    : ScriptableDevice(d::device(0x1B3C, 0x0A25, 0x0100, 0x02), {modemFunctionConfiguration(options)})
{
    // Only the request type is set in the match, so the handler does not depend on which class
    // request arrives.
    onControl(ControlMatch{.bmRequestType = kClassInterfaceOut},
              [](const usb::UsbSetupPacket &, std::span<const uint8_t>) { return usb::UsbDeviceReply::ok(); });
    onControl(ControlMatch{.bmRequestType = kClassInterfaceIn},
              [](const usb::UsbSetupPacket &setup, std::span<const uint8_t>) {
                  // Answers with as many zero bytes as the host asked for: a request for 7 bytes
                  // of line coding gets 7 zeros.
                  return usb::UsbDeviceReply::ok(Bytes(setup.wLength, 0));
              });
    if (options.framing) {
        onControl(ControlMatch::request(kVendorDeviceIn, kFramingProbe),
                  [](const usb::UsbSetupPacket &, std::span<const uint8_t>) {
                      return usb::UsbDeviceReply::ok({0x42, 0x54, 0x53, 0x54});
                  });
        onControl(ControlMatch::request(kVendorDeviceIn, kFramingEnd),
                  [](const usb::UsbSetupPacket &, std::span<const uint8_t>) {
                      return usb::UsbDeviceReply::ok({0, 0, 0, 0});
                  });
        onControl(ControlMatch::request(kVendorDeviceIn, kBytePaddingQuery),
                  [](const usb::UsbSetupPacket &, std::span<const uint8_t>) { return usb::UsbDeviceReply::ok({1}); });
    }
    if (options.mcpc) {
        onControl(ControlMatch{.bmRequestType = kVendorInterfaceOut},
                  [this](const usb::UsbSetupPacket &setup, std::span<const uint8_t>) {
                      // The callback is tested at each request, so a target may set it after
                      // construction or leave it empty.
                      if (onModeRequest)
                          onModeRequest(setup.bRequest);
                      return usb::UsbDeviceReply::ok();
                  });
    }
}

// The reply is the base class's own and is not inspected here, so onDataOut also sees data whose
// transfer the base class answered with an error.
usb::UsbDeviceReply ModemFunctionDevice::outTransfer(uint8_t endpointAddress, std::span<const uint8_t> data)
{
    usb::UsbDeviceReply reply = ScriptableDevice::outTransfer(endpointAddress, data);
    if (endpointAddress == kModemDataOut && onDataOut)
        onDataOut(data);
    return reply;
}

} // namespace tq58::fuzz
