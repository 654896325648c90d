// A KLSI USB-serial converter: one vendor interface with a bulk-IN, a
// bulk-OUT and an interrupt-IN endpoint of 64-byte packets, the chip's
// vendor requests (line, modem status, control lines, flow control, register
// read and write over a register file with its reset values) and data framed
// as packets of a 16-bit count and at most 62 data bytes. A test can loop the
// data back, script the modem lines and send packets with bad counts or of
// zero length.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "scriptable/scriptable_device.h"

namespace tq58::devices {

inline constexpr uint16_t kKlsiVendorId = 0x05E9;
inline constexpr uint16_t kKlsiProductId = 0x00C0;
inline constexpr uint8_t kKlsiBulkIn = 0x81;
inline constexpr uint8_t kKlsiBulkOut = 0x02;
inline constexpr uint8_t kKlsiInterruptIn = 0x83;
inline constexpr uint16_t kKlsiPacketSize = 64;
inline constexpr uint16_t kKlsiPacketData = 62;

// The chip's vendor requests (bRequest).
inline constexpr uint8_t kKlsiSetLine = 1;
inline constexpr uint8_t kKlsiGetModemStatus = 2;
inline constexpr uint8_t kKlsiSetControlLines = 3;
inline constexpr uint8_t kKlsiSetFlowControl = 5;
inline constexpr uint8_t kKlsiRegister = 0xFF;

// The register file's reset values: the control register before the start-up
// sequence, and the two port registers whose bit 0x2000 it sets.
inline constexpr uint16_t kKlsiControlRegister = 0x046A;
inline constexpr uint16_t kKlsiPortARegister = 0xC024;
inline constexpr uint16_t kKlsiPortBRegister = 0xC028;
inline constexpr uint32_t kKlsiControlReset = 0xC024FFFF;
inline constexpr uint32_t kKlsiPortAReset = 0x00000041;
inline constexpr uint32_t kKlsiPortBReset = 0x00000082;

struct KlsiOptions {
    uint16_t productId = kKlsiProductId;
    uint8_t interfaceClass = 0xFF;    // 0xFF or 0x00
    uint8_t interfaceSubClass = 0x00; // 0x00 or 0xFF
    uint8_t protocol = 4;             // 1 "V1.0", 2 "V2.0", 4 "V3.0"
    bool interruptInFirst = false;    // list the interrupt IN before the bulk endpoints
    bool loopBack = true;             // data written come back as received data
};

// One register write the chip took: address and value.
struct KlsiRegisterWrite {
    uint16_t address;
    uint32_t value;
};

class KlsiDevice : public ScriptableDevice {
public:
    explicit KlsiDevice(KlsiOptions options = {});

    const KlsiOptions &options() const { return options_; }

    // The 5-byte line blocks the host set, in order (5, baud index, word
    // length, parity, stop bits).
    const std::vector<std::array<uint8_t, 5>> &lineSettings() const { return lineSettings_; }
    // wValue of each control-line and flow-control request, in order.
    const std::vector<uint16_t> &controlLines() const { return controlLines_; }
    const std::vector<uint16_t> &flowControls() const { return flowControls_; }
    const std::vector<KlsiRegisterWrite> &registerWrites() const { return registerWrites_; }
    const std::vector<uint16_t> &registerReads() const { return registerReads_; }
    uint32_t registerValue(uint16_t address) const;

    // The modem lines the chip reports (bits 4-7 of the first byte) and how
    // many bytes of the 2-byte reply it sends.
    void setModemLines(uint8_t lines) { modemLines_ = lines; }
    void setModemStatusReplyLength(uint32_t length) { modemStatusReplyLength_ = length; }

    // The data bytes taken from well-formed OUT packets, and the packets
    // dropped for a count above 62 or above the bytes that came.
    const std::vector<uint8_t> &dataReceived() const { return dataReceived_; }
    int badPacketsReceived() const { return badPackets_; }
    void setLoopBack(bool on) { loopBack_ = on; }

    // IN data: framed as count-plus-data packets; one raw packet as given
    // (a bad count, say); a zero-length packet.
    void sendData(const std::vector<uint8_t> &data);
    void sendRawPacket(std::vector<uint8_t> packet) { pushIn(kKlsiBulkIn, std::move(packet)); }
    void sendZeroLengthPacket() { pushIn(kKlsiBulkIn, {}); }

    tq58::usb::UsbDeviceReply outTransfer(uint8_t endpointAddress, std::span<const uint8_t> data) override;
    void busReset() override;

private:
    void installRequests();
    void resetRegisters();

    KlsiOptions options_;
    bool loopBack_;
    std::vector<std::array<uint8_t, 5>> lineSettings_;
    std::vector<uint16_t> controlLines_;
    std::vector<uint16_t> flowControls_;
    std::vector<KlsiRegisterWrite> registerWrites_;
    std::vector<uint16_t> registerReads_;
    std::map<uint16_t, uint32_t> registers_;
    uint8_t modemLines_ = 0x30; // CTS and DSR
    uint32_t modemStatusReplyLength_ = 2;
    std::vector<uint8_t> dataReceived_;
    int badPackets_ = 0;
};

} // namespace tq58::devices
