// The CP210x-style USB-UART adapter model: its descriptors, the vendor
// requests of the set and the state they leave behind.
#include "vendor_uart/vendor_uart_device.h"

#include <algorithm>

namespace tq58::devices {

namespace {

using Bytes = std::vector<uint8_t>;

// Models the adapter as state that vendor requests change and tests read back. The constructor
// hands the descriptors to the base class and registers one handler for each vendor direction:
// vendorOut stores or logs what the host sends, vendorIn serialises a status structure and cuts it
// to the reply length. Standard requests and bulk traffic stay with ScriptableDevice, and loopback
// only links its two bulk endpoints.
constexpr uint8_t kBulk = 0x02;
constexpr uint8_t kVendorOut = 0x41; // vendor, interface, host to device
constexpr uint8_t kVendorIn = 0xC1;  // vendor, interface, device to host
constexpr uint8_t kMhsLineBits = vendor_uart::kDtr | vendor_uart::kRts;

void put16(Bytes &bytes, uint16_t value)
{
    // Low byte first, whatever the byte order of the machine: 0x013F goes out as 3F 01.
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(Bytes &bytes, uint32_t value)
{
    // The low half goes first, so all four bytes are little-endian: 921600 (0x000E1000) becomes 00
    // 10 0E 00.
    put16(bytes, static_cast<uint16_t>(value));
    put16(bytes, static_cast<uint16_t>(value >> 16));
}

Bytes cut(Bytes bytes, uint32_t replyLength, uint16_t wLength)
{
    // The smaller of the scripted length and the host's wLength wins. The resize can also grow the
    // reply: a 19-byte comm status with both lengths at 64 gets 45 zero bytes appended.
    bytes.resize(std::min<size_t>(replyLength, wLength), 0);
    return bytes;
}

UsbDeviceReply stall()
{
    return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
}

std::vector<std::vector<uint8_t>> configurationOf(const VendorUartOptions &options)
{
    // The endpoint count of 2 given to the interface descriptor must match the endpoint
    // descriptors listed after it.
    return {descriptors::configuration(
        1, {descriptors::interface(0, 0, 2, options.interfaceClass, options.interfaceSubClass, 0),
            descriptors::endpoint(kVendorUartBulkIn, kBulk, options.packetSize),
            descriptors::endpoint(kVendorUartBulkOut, kBulk, options.packetSize)})};
}

} // namespace

// The order of the calls is the wire layout. The fields fill 60 bytes and the final resize adds
// four zero bytes; packetLength is only a reported value and does not change the size.
Bytes VendorUartProperties::bytes() const
{
    Bytes out;
    put16(out, packetLength);
    put16(out, packetVersion);
    put32(out, serviceMask);
    put32(out, 0); // Reserved1
    put32(out, maxTxQueue);
    put32(out, maxRxQueue);
    put32(out, maxBaud);
    put32(out, provSubType);
    put32(out, provCapabilities);
    put32(out, settableParams);
    put32(out, settableBaud);
    put16(out, settableData);
    put16(out, settableStopParity);
    put32(out, currentTxQueue);
    put32(out, currentRxQueue);
    put32(out, 0); // ProvSpec1
    put32(out, 0); // ProvSpec2
    out.resize(64, 0);
    return out;
}

// Appending field by field gives exactly 4 * 4 + 3 = 19 bytes, without the tail padding a copy of
// the struct would bring.
Bytes VendorUartCommStatus::bytes() const
{
    Bytes out;
    put32(out, errors);
    put32(out, holdReasons);
    put32(out, inQueue);
    put32(out, outQueue);
    out.push_back(eofReceived);
    out.push_back(waitForImmediate);
    out.push_back(reserved);
    return out;
}

VendorUartOptions VendorUartDevice::reducedVariant(uint16_t bcdDevice)
{
    VendorUartOptions options;
    options.vendorId = kReducedVendorUartVendorId;
    options.bcdDevice = bcdDevice;
    return options;
}

// The base class is built before options_, so the descriptors must come from the parameter and not
// from the member.
VendorUartDevice::VendorUartDevice(VendorUartOptions options)
    : ScriptableDevice(descriptors::device(options.vendorId, options.productId, options.bcdDevice),
                       configurationOf(options)),
      options_(options)
{
    // Both handlers capture this and so are tied to this object. They match on bmRequestType
    // alone; the switch on bRequest decides the rest.
    onControl(ControlMatch{.bmRequestType = kVendorOut},
              [this](const UsbSetupPacket &setup, std::span<const uint8_t> out) { return vendorOut(setup, out); });
    onControl(ControlMatch{.bmRequestType = kVendorIn},
              [this](const UsbSetupPacket &setup, std::span<const uint8_t>) { return vendorIn(setup); });
    if (options_.loopback)
        loopBack(kVendorUartBulkOut, kVendorUartBulkIn);
}

uint8_t VendorUartDevice::modemStatusByte() const
{
    // DTR and RTS come from outputs_ alone, since the mask drops those bits from inputLines_. With
    // the default inputs 0x30 and DTR on, the result is 0x31.
    return static_cast<uint8_t>(outputs_ | (inputLines_ & ~kMhsLineBits));
}

std::vector<UsbSetupPacket> VendorUartDevice::vendorRequests() const
{
    std::vector<UsbSetupPacket> vendor;
    for (const UsbSetupPacket &setup : controlRequests())
        if (setup.type() == 2)
            vendor.push_back(setup);
    return vendor;
}

UsbDeviceReply VendorUartDevice::vendorOut(const UsbSetupPacket &setup, std::span<const uint8_t> out)
{
    using namespace vendor_uart;
    switch (setup.bRequest) {
    case kIfcEnable:
        enabled_ = setup.wValue != 0;
        return UsbDeviceReply::ok();
    case kSetBaudDiv:
        // Logged before the check, so baudDivisors() also shows refused values while divisor()
        // keeps the last accepted one. stallRate(115200) refuses divisor 32, and with it any other
        // rate that rounds to 32.
        baudDivisors_.push_back(setup.wValue);
        if ((setup.wValue == 0 && options_.stallZeroDivisor) || stalledDivisors_.count(setup.wValue) != 0)
            return stall();
        divisor_ = setup.wValue;
        return UsbDeviceReply::ok();
    case kSetLineCtl:
        lineControl_ = setup.wValue;
        return UsbDeviceReply::ok();
    case kSetBreak:
        breakOn_ = setup.wValue != 0;
        return UsbDeviceReply::ok();
    case kImmChar:
        immediateChars_.push_back(static_cast<uint8_t>(setup.wValue));
        if (options_.loopback)
            pushIn(kVendorUartBulkIn, {static_cast<uint8_t>(setup.wValue)});
        return UsbDeviceReply::ok();
    case kSetMhs: {
        // The high byte says which of the low byte's lines to change.
        uint8_t change = static_cast<uint8_t>(setup.wValue >> 8) & kMhsLineBits;
        // Lines outside the change mask keep their state. With outputs_ at 0x01, wValue 0x0202
        // gives 0x03; a following 0x0100 clears DTR and leaves 0x02.
        outputs_ = static_cast<uint8_t>((outputs_ & ~change) | (setup.wValue & change));
        return UsbDeviceReply::ok();
    }
    case kSetXon:
    case kSetXoff:
        return UsbDeviceReply::ok();
    case kReset:
        // Only the count changes; divisor, line control and modem outputs survive a reset.
        ++resets_;
        return UsbDeviceReply::ok();
    case kPurge:
        purges_.push_back(setup.wValue);
        return UsbDeviceReply::ok();
    case kSetFlow:
        // The copy fills a fixed 16-byte array, so a longer payload would run past its end.
        // Checking before emplace_back also keeps a refused request out of the log.
        if (out.size() != 16)
            return stall();
        flows_.emplace_back();
        std::copy(out.begin(), out.end(), flows_.back().begin());
        return UsbDeviceReply::ok();
    case kEmbedEvents:
        embedEvents_.push_back(static_cast<uint8_t>(setup.wValue));
        return UsbDeviceReply::ok();
    case kSetChars:
        if (out.size() != 6)
            return stall();
        chars_.emplace_back();
        std::copy(out.begin(), out.end(), chars_.back().begin());
        return UsbDeviceReply::ok();
    default:
        return stall();
    }
}

UsbDeviceReply VendorUartDevice::vendorIn(const UsbSetupPacket &setup)
{
    using namespace vendor_uart;
    switch (setup.bRequest) {
    case kGetMdmSts:
        return UsbDeviceReply::ok(cut({modemStatusByte()}, modemStatusReplyLength_, setup.wLength));
    case kGetProps:
        // The structure is serialised anew for each request, so a change made through properties()
        // shows in the next reply.
        return UsbDeviceReply::ok(cut(properties_.bytes(), propertiesReplyLength_, setup.wLength));
    case kGetCommStatus:
        return UsbDeviceReply::ok(cut(commStatus_.bytes(), commStatusReplyLength_, setup.wLength));
    default:
        return stall();
    }
}

} // namespace tq58::devices
