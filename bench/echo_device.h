// The device both data-path rigs plug in: one vendor interface with a bulk
// IN and a bulk OUT endpoint; every OUT transfer comes back on IN. Like
// a USB serial device's firmware when its FIFO runs dry, it ends an IN
// transfer whose last packet was full with a zero-length packet, so that
// the host's transfer does not wait for bytes that are not coming.
#pragma once

#include <memory>
#include <vector>

#include "scriptable/scriptable_device.h"

namespace tq58::bench {

class EchoDevice : public devices::ScriptableDevice {
public:
    static constexpr uint8_t kBulkIn = 0x81;
    static constexpr uint8_t kBulkOut = 0x02;

    EchoDevice(uint16_t productId, uint16_t packetSize)
        : ScriptableDevice(devices::descriptors::device(0x1B3C, productId, 0x0100), {configurationOf(packetSize)})
    {}

    static std::vector<uint8_t> configurationOf(uint16_t packetSize)
    {
        namespace desc = devices::descriptors;
        return desc::configuration(1,
                                   {desc::interface(0, 0, 2, 0xFF),
                                    desc::endpoint(kBulkIn, USB_ENDPOINT_TYPE_BULK, packetSize),
                                    desc::endpoint(kBulkOut, USB_ENDPOINT_TYPE_BULK, packetSize)},
                                   0x80);
    }

    // Echoed, not kept (as the scriptable device's loop-back would): a run
    // would otherwise hold every byte it wrote.
    usb::UsbDeviceReply outTransfer(uint8_t endpointAddress, std::span<const uint8_t> data) override
    {
        if (endpointAddress != kBulkOut)
            return ScriptableDevice::outTransfer(endpointAddress, data);
        if (!data.empty())
            pushIn(kBulkIn, std::vector<uint8_t>(data.begin(), data.end()));
        usb::UsbDeviceReply reply = usb::UsbDeviceReply::ok();
        reply.accepted = static_cast<uint32_t>(data.size());
        return reply;
    }

    usb::UsbDeviceReply inPacket(uint8_t endpointAddress, uint16_t maxPacketSize) override
    {
        usb::UsbDeviceReply reply = ScriptableDevice::inPacket(endpointAddress, maxPacketSize);
        if (reply.pending && !reply.neverCompletes && endedFull_) {
            endedFull_ = false;
            return usb::UsbDeviceReply::ok();
        }
        if (!reply.pending && reply.status == USBD_STATUS_SUCCESS)
            endedFull_ = reply.data.size() == maxPacketSize;
        return reply;
    }

private:
    bool endedFull_ = false;
};

} // namespace tq58::bench
