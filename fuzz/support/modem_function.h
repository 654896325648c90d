// A CDC ACM modem function on a device of its own, as the serial fuzz
// targets plug it in: a communication interface (ACM, or MCPC with a mode
// list) with its interrupt-IN notification pipe, and a data interface with
// bulk pipes. It answers the class requests the driver sends at start and
// open, the handset's framing probe and byte-padding query when it offers
// framing, and the operational-mode requests of an MCPC function; what it
// sends on its IN pipes is the target's to script.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "scriptable/scriptable_device.h"

namespace tq58::fuzz {

inline constexpr uint8_t kModemNotifyIn = 0x81;
inline constexpr uint8_t kModemDataIn = 0x82;
inline constexpr uint8_t kModemDataOut = 0x01;

struct ModemFunctionOptions {
    // An MCPC interface (subclass 0x88 with a mode list) in place of ACM.
    bool mcpc = false;
    // The handset's framing: the MDLM descriptors that offer it with byte
    // padding, and the answers that confirm it.
    bool framing = false;
    uint16_t notifyPacketSize = 16;
    uint16_t bulkPacketSize = 64;
};

// The configuration descriptor set of the function.
std::vector<uint8_t> modemFunctionConfiguration(const ModemFunctionOptions &options);

class ModemFunctionDevice : public devices::ScriptableDevice {
public:
    explicit ModemFunctionDevice(const ModemFunctionOptions &options);

    // Called with each operational-mode request (bRequest) the function
    // takes, before it answers it.
    std::function<void(uint8_t request)> onModeRequest;
    // Called with each transfer the host writes to the data pipe.
    std::function<void(std::span<const uint8_t> data)> onDataOut;

    usb::UsbDeviceReply outTransfer(uint8_t endpointAddress, std::span<const uint8_t> data) override;
};

} // namespace tq58::fuzz
