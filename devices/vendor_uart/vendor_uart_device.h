// A USB-UART adapter speaking the CP210x vendor request set: one vendor
// interface with exactly a bulk IN and a bulk OUT endpoint. It keeps the
// line settings and modem lines the host set, answers the modem status, its
// properties (SERIAL_COMMPROP layout) and its comm status, logs the purge,
// flow, character and event-insertion requests, and loops written data back
// when told to. Tests can make it refuse chosen baud rates and shorten its
// replies; everything a ScriptableDevice scripts stays available.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "scriptable/scriptable_device.h"

namespace tq58::devices {

inline constexpr uint16_t kVendorUartVendorId = 0x10C4;
inline constexpr uint16_t kVendorUartProductId = 0xEA60;
// The vendor whose devices up to release 0x0100 the driver treats with
// fewer requests.
inline constexpr uint16_t kReducedVendorUartVendorId = 0x2D7A;

inline constexpr uint8_t kVendorUartBulkIn = 0x81;
inline constexpr uint8_t kVendorUartBulkOut = 0x01;

// The requests of the set (bRequest).
namespace vendor_uart {
inline constexpr uint8_t kIfcEnable = 0x00;
inline constexpr uint8_t kSetBaudDiv = 0x01;
inline constexpr uint8_t kSetLineCtl = 0x03;
inline constexpr uint8_t kSetBreak = 0x05;
inline constexpr uint8_t kImmChar = 0x06;
inline constexpr uint8_t kSetMhs = 0x07;
inline constexpr uint8_t kGetMdmSts = 0x08;
inline constexpr uint8_t kSetXon = 0x09;
inline constexpr uint8_t kSetXoff = 0x0A;
inline constexpr uint8_t kGetProps = 0x0F;
inline constexpr uint8_t kGetCommStatus = 0x10;
inline constexpr uint8_t kReset = 0x11;
inline constexpr uint8_t kPurge = 0x12;
inline constexpr uint8_t kSetFlow = 0x13;
inline constexpr uint8_t kEmbedEvents = 0x15;
inline constexpr uint8_t kSetChars = 0x19;

// GET_MDMSTS bits: the device's own outputs, then its input lines.
inline constexpr uint8_t kDtr = 0x01;
inline constexpr uint8_t kRts = 0x02;
inline constexpr uint8_t kCts = 0x10;
inline constexpr uint8_t kDsr = 0x20;
inline constexpr uint8_t kRi = 0x40;
inline constexpr uint8_t kDcd = 0x80;

// The divisor the host sends for a rate.
constexpr uint16_t divisorFor(uint32_t rate)
{
    return static_cast<uint16_t>((7372800u / rate + 1) >> 1);
}
} // namespace vendor_uart

// The device's SERIAL_COMMPROP (64 bytes as it sends them); MaxBaud is a
// rate in bits per second.
struct VendorUartProperties {
    uint16_t packetLength = 64;
    uint16_t packetVersion = 1;
    uint32_t serviceMask = 1;
    uint32_t maxTxQueue = 640;
    uint32_t maxRxQueue = 640;
    uint32_t maxBaud = 921600;
    uint32_t provSubType = 1;
    uint32_t provCapabilities = 0x013F;
    uint32_t settableParams = 0x7F;
    uint32_t settableBaud = 0x1007FFFF;
    uint16_t settableData = 0x000F;
    uint16_t settableStopParity = 0x1F07;
    uint32_t currentTxQueue = 640;
    uint32_t currentRxQueue = 640;

    std::vector<uint8_t> bytes() const;
};

// The 19 bytes of GET_COMM_STATUS.
struct VendorUartCommStatus {
    uint32_t errors = 0;
    uint32_t holdReasons = 0;
    uint32_t inQueue = 0;
    uint32_t outQueue = 0;
    uint8_t eofReceived = 0;
    uint8_t waitForImmediate = 0;
    uint8_t reserved = 0;

    std::vector<uint8_t> bytes() const;
};

struct VendorUartOptions {
    uint16_t vendorId = kVendorUartVendorId;
    uint16_t productId = kVendorUartProductId;
    uint16_t bcdDevice = 0x0100;
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0x00;
    uint16_t packetSize = 64;
    // Bytes written to the bulk OUT endpoint come back on the bulk IN one.
    bool loopback = false;
    // A divisor of 0 is stalled, as a device that cannot divide by it does.
    bool stallZeroDivisor = true;
};

class VendorUartDevice : public ScriptableDevice {
public:
    explicit VendorUartDevice(VendorUartOptions options = {});

    // A variant of the reduced-treatment vendor at the given release.
    static VendorUartOptions reducedVariant(uint16_t bcdDevice = 0x0100);

    const VendorUartOptions &options() const { return options_; }

    // SET_BAUDDIV with the divisor of this rate is stalled.
    void stallRate(uint32_t rate) { stalledDivisors_.insert(vendor_uart::divisorFor(rate)); }
    void allowRate(uint32_t rate) { stalledDivisors_.erase(vendor_uart::divisorFor(rate)); }
    void setStallZeroDivisor(bool stall) { options_.stallZeroDivisor = stall; }
    // The input lines the device reports (kCts, kDsr, kRi, kDcd).
    void setInputLines(uint8_t lines) { inputLines_ = lines; }
    // Bytes of the GET_MDMSTS reply (0: an empty reply).
    void setModemStatusReplyLength(uint32_t length) { modemStatusReplyLength_ = length; }
    VendorUartProperties &properties() { return properties_; }
    // At most this many bytes of the properties go out (a short reply).
    void setPropertiesReplyLength(uint32_t length) { propertiesReplyLength_ = length; }
    void setCommStatus(const VendorUartCommStatus &status) { commStatus_ = status; }
    void setCommStatusReplyLength(uint32_t length) { commStatusReplyLength_ = length; }

    // What the host set.
    bool enabled() const { return enabled_; }
    uint16_t divisor() const { return divisor_; }
    uint16_t lineControl() const { return lineControl_; }
    bool breakOn() const { return breakOn_; }
    // GET_MDMSTS as the device would answer now: its DTR and RTS outputs
    // and the input lines.
    uint8_t modemStatusByte() const;
    bool dtr() const { return (outputs_ & vendor_uart::kDtr) != 0; }
    bool rts() const { return (outputs_ & vendor_uart::kRts) != 0; }
    int resets() const { return resets_; }
    const std::vector<uint16_t> &baudDivisors() const { return baudDivisors_; }
    const std::vector<uint16_t> &purges() const { return purges_; }
    const std::vector<std::array<uint8_t, 16>> &flows() const { return flows_; }
    const std::vector<std::array<uint8_t, 6>> &chars() const { return chars_; }
    const std::vector<uint8_t> &embedEvents() const { return embedEvents_; }
    const std::vector<uint8_t> &immediateChars() const { return immediateChars_; }
    // Every vendor request of the set the device got, in order.
    std::vector<UsbSetupPacket> vendorRequests() const;

private:
    UsbDeviceReply vendorOut(const UsbSetupPacket &setup, std::span<const uint8_t> out);
    UsbDeviceReply vendorIn(const UsbSetupPacket &setup);

    VendorUartOptions options_;
    std::set<uint16_t> stalledDivisors_;
    VendorUartProperties properties_;
    uint32_t propertiesReplyLength_ = 64;
    VendorUartCommStatus commStatus_;
    uint32_t commStatusReplyLength_ = 19;
    uint32_t modemStatusReplyLength_ = 1;
    uint8_t inputLines_ = vendor_uart::kCts | vendor_uart::kDsr;
    uint8_t outputs_ = 0;
    bool enabled_ = false;
    bool breakOn_ = false;
    uint16_t divisor_ = 0;
    uint16_t lineControl_ = 0x0800;
    int resets_ = 0;
    std::vector<uint16_t> baudDivisors_;
    std::vector<uint16_t> purges_;
    std::vector<std::array<uint8_t, 16>> flows_;
    std::vector<std::array<uint8_t, 6>> chars_;
    std::vector<uint8_t> embedEvents_;
    std::vector<uint8_t> immediateChars_;
};

} // namespace tq58::devices
