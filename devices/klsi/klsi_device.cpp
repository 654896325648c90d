/*
 * Plays the device end of a USB-serial link on top of ScriptableDevice. Construction builds the
 * descriptors, loads the register file and registers the vendor request handlers, which the base
 * class then picks from its control path. Bulk OUT transfers pass through the base first, so
 * scripted faults, halts and holds act before any framing is read. What the base accepted is
 * unpacked into payload, stored and, with loop-back on, framed again and queued on bulk IN.
 */
#include "klsi/klsi_device.h"

#include <algorithm>

namespace tq58::devices {

namespace {

using Bytes = std::vector<uint8_t>;
namespace d = descriptors;

constexpr uint8_t kVendorOut = 0x41; // vendor, interface, host to device
constexpr uint8_t kVendorIn = 0xC1;  // vendor, interface, device to host
constexpr uint16_t kRegisterReadValue = 7;
constexpr std::array<uint8_t, 5> kRegisterWritePrefix = {0xB6, 0xC3, 0x04, 0x00, 0x00};
constexpr size_t kRegisterWriteLength = 11;

Bytes klsiConfiguration(const KlsiOptions &options)
{
    Bytes bulkIn = d::endpoint(kKlsiBulkIn, 0x02, kKlsiPacketSize);
    Bytes bulkOut = d::endpoint(kKlsiBulkOut, 0x02, kKlsiPacketSize);
    Bytes interruptIn = d::endpoint(kKlsiInterruptIn, 0x03, 8, 0x01);
    std::vector<Bytes> body{d::interface(0, 0, 3, options.interfaceClass, options.interfaceSubClass, options.protocol)};
    if (options.interruptInFirst) {
        body.insert(body.end(), {interruptIn, bulkIn, bulkOut});
    } else {
        // Only the order of the descriptors changes; addresses and attributes are the same either
        // way.
        body.insert(body.end(), {bulkIn, bulkOut, interruptIn});
    }
    // 0x80 marks the configuration as bus powered, and 50 counts in units of 2 mA, so it asks for
    // 100 mA.
    return d::configuration(1, std::move(body), 0x80, 50);
}

// Reads the count low byte first: 3E 00 gives 62. The caller must make sure that two bytes are
// there.
uint16_t countOf(std::span<const uint8_t> packet)
{
    return static_cast<uint16_t>(packet[0] | (packet[1] << 8));
}

} // namespace

KlsiDevice::KlsiDevice(KlsiOptions options)
    : ScriptableDevice(d::device(kKlsiVendorId, options.productId, 0x0100), {klsiConfiguration(options)}),
      options_(options), loopBack_(options.loopBack)
{
    resetRegisters();
    installRequests();
}

// Replaces the whole map, so values the host wrote at other addresses are dropped and read as 0
// again.
void KlsiDevice::resetRegisters()
{
    registers_ = {{kKlsiControlRegister, kKlsiControlReset},
                  {kKlsiPortARegister, kKlsiPortAReset},
                  {kKlsiPortBRegister, kKlsiPortBReset}};
}

uint32_t KlsiDevice::registerValue(uint16_t address) const
{
    auto it = registers_.find(address);
    return it != registers_.end() ? it->second : 0;
}

// The handlers capture this, so a copied or moved device would carry handlers that still act on
// the original object.
void KlsiDevice::installRequests()
{
    onControl(ControlMatch::request(kVendorOut, kKlsiSetLine),
              [this](const UsbSetupPacket &, std::span<const uint8_t> out) {
                  // The block's first byte repeats its own length, so both must be 5. A refused
                  // block is not logged.
                  if (out.size() != 5 || out[0] != 5)
                      return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
                  std::array<uint8_t, 5> block{};
                  std::copy(out.begin(), out.end(), block.begin());
                  lineSettings_.push_back(block);
                  return UsbDeviceReply::ok();
              });
    onControl(ControlMatch::request(kVendorIn, kKlsiGetModemStatus),
              [this](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  Bytes reply{static_cast<uint8_t>(modemLines_ & 0xF0), 0x00};
                  // The shortest of the three limits wins. A scripted length of 1 gives a
                  // truncated reply, while one above 2 adds nothing.
                  reply.resize(std::min<size_t>({reply.size(), modemStatusReplyLength_, setup.wLength}));
                  return UsbDeviceReply::ok(reply);
              });
    onControl(ControlMatch::request(kVendorOut, kKlsiSetControlLines),
              [this](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  controlLines_.push_back(setup.wValue);
                  return UsbDeviceReply::ok();
              });
    onControl(ControlMatch::request(kVendorOut, kKlsiSetFlowControl),
              [this](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  if (setup.wValue > 2)
                      return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
                  flowControls_.push_back(setup.wValue);
                  return UsbDeviceReply::ok();
              });
    onControl(ControlMatch::request(kVendorIn, kKlsiRegister),
              [this](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  if (setup.wValue != kRegisterReadValue)
                      return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
                  // Logged before the lookup, so reads of addresses that hold no value are
                  // recorded too.
                  registerReads_.push_back(setup.wIndex);
                  uint32_t value = registerValue(setup.wIndex);
                  // The value goes out low byte first: the control register's reset value
                  // 0xC024FFFF is sent as FF FF 24 C0.
                  Bytes reply{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
                  reply.resize(std::min<size_t>(reply.size(), setup.wLength));
                  return UsbDeviceReply::ok(reply);
              });
    onControl(ControlMatch::request(kVendorOut, kKlsiRegister),
              [this](const UsbSetupPacket &setup, std::span<const uint8_t> out) {
                  // The length test must come before the prefix comparison, which would otherwise
                  // read past the end of a short block.
                  if (setup.wValue != 0 || setup.wIndex != 0 || out.size() != kRegisterWriteLength ||
                      !std::equal(kRegisterWritePrefix.begin(), kRegisterWritePrefix.end(), out.begin()))
                      return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
                  // Address and value follow the prefix, low byte first: 6A 04 in bytes 5 and 6
                  // selects register 0x046A.
                  uint16_t address = static_cast<uint16_t>(out[5] | (out[6] << 8));
                  uint32_t value = static_cast<uint32_t>(out[7]) | (static_cast<uint32_t>(out[8]) << 8) |
                                   (static_cast<uint32_t>(out[9]) << 16) | (static_cast<uint32_t>(out[10]) << 24);
                  registers_[address] = value;
                  registerWrites_.push_back({address, value});
                  return UsbDeviceReply::ok();
              });
}

// Splits the data into packets of up to 62 bytes behind a two-byte count: 130 bytes become packets
// of 64, 64 and 8 bytes. Empty data queues nothing.
void KlsiDevice::sendData(const std::vector<uint8_t> &data)
{
    // A full packet does not end the IN transfer, so a run of them and the
    // short one behind reach the host in one transfer, as the chip sends them.
    for (size_t offset = 0; offset < data.size(); offset += kKlsiPacketData) {
        size_t count = std::min<size_t>(kKlsiPacketData, data.size() - offset);
        Bytes packet{static_cast<uint8_t>(count), 0x00};
        packet.insert(packet.end(), data.begin() + offset, data.begin() + offset + count);
        pushIn(kKlsiBulkIn, std::move(packet));
    }
}

tq58::usb::UsbDeviceReply KlsiDevice::outTransfer(uint8_t endpointAddress, std::span<const uint8_t> data)
{
    UsbDeviceReply reply = ScriptableDevice::outTransfer(endpointAddress, data);
    // Data that was held, failed or cut off with an error status is not unpacked, even if the base
    // recorded it.
    if (endpointAddress != kKlsiBulkOut || reply.pending || reply.neverCompletes || reply.status != USBD_STATUS_SUCCESS)
        return reply;
    // A short-reply fault makes the base accept fewer bytes than were sent; the rest must not
    // reach the payload.
    std::span<const uint8_t> taken =
        data.first(reply.accepted ? std::min<size_t>(*reply.accepted, data.size()) : data.size());
    Bytes payload;
    for (size_t offset = 0; offset < taken.size(); offset += kKlsiPacketSize) {
        std::span<const uint8_t> packet =
            taken.subspan(offset, std::min<size_t>(kKlsiPacketSize, taken.size() - offset));
        // The size test comes first because countOf reads two bytes. Bytes beyond the count are
        // ignored: a 10-byte packet may carry a count of up to 8, and 9 makes it bad. A bad packet
        // is skipped and the following ones are still read.
        if (packet.size() < 2 || countOf(packet) > kKlsiPacketData || countOf(packet) > packet.size() - 2) {
            ++badPackets_;
            continue;
        }
        payload.insert(payload.end(), packet.begin() + 2, packet.begin() + 2 + countOf(packet));
    }
    dataReceived_.insert(dataReceived_.end(), payload.begin(), payload.end());
    // Echoes the joined payload, so the host's packet borders are not kept: two packets with 10
    // data bytes each come back as one with 20.
    if (loopBack_ && !payload.empty())
        sendData(payload);
    return reply;
}

// The request logs, received data, modem lines and queued IN packets survive a reset.
void KlsiDevice::busReset()
{
    ScriptableDevice::busReset();
    resetRegisters();
}

} // namespace tq58::devices
