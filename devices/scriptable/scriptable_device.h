// A USB device built from descriptor bytes whose behaviour a test scripts:
// handlers for control requests, data per endpoint (pushed by the test or
// looped back from a bulk OUT endpoint) and faults injected per request or
// per endpoint. Standard requests are answered from the descriptors unless a
// handler or a fault takes them over.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "usb/usb_device_model.h"

namespace tq58::devices {

using tq58::usb::UsbDeviceReply;
using tq58::usb::UsbSetupPacket;

// A fault the device shows instead of its normal answer.
struct UsbFault {
    enum class Kind {
        Stall,          // STALL handshake; on a bulk/interrupt endpoint it halts the endpoint until CLEAR_FEATURE
        DeviceGone,     // USBD_STATUS_DEVICE_GONE
        NotResponding,  // USBD_STATUS_DEV_NOT_RESPONDING
        NeverCompletes, // no answer at all; the request stays pending until cancelled
        ShortReply,     // IN data cut to `length` bytes, success
        OversizeReply,  // `length` bytes more IN data than asked for (the device babbles)
        DataUnderrun,   // USBD_STATUS_DATA_UNDERRUN with the data cut to `length` bytes
        Status,         // the given USBD status (and NTSTATUS when set)
    };
    Kind kind = Kind::Stall;
    uint32_t length = 0;
    USBD_STATUS usbdStatus = USBD_STATUS_REQUEST_FAILED;
    std::optional<NTSTATUS> ntStatus;
    // How many requests the fault hits; -1 for all of them.
    int count = 1;

    static UsbFault stall(int count = 1) { return {.kind = Kind::Stall, .count = count}; }
    static UsbFault gone(int count = -1) { return {.kind = Kind::DeviceGone, .count = count}; }
    static UsbFault notResponding(int count = 1) { return {.kind = Kind::NotResponding, .count = count}; }
    static UsbFault neverCompletes(int count = 1) { return {.kind = Kind::NeverCompletes, .count = count}; }
    static UsbFault shortReply(uint32_t length, int count = 1) { return {.kind = Kind::ShortReply, .length = length, .count = count}; }
    static UsbFault oversizeReply(uint32_t extra, int count = 1) { return {.kind = Kind::OversizeReply, .length = extra, .count = count}; }
    static UsbFault dataUnderrun(uint32_t length, int count = 1) { return {.kind = Kind::DataUnderrun, .length = length, .count = count}; }
    static UsbFault status(USBD_STATUS s, std::optional<NTSTATUS> nt = std::nullopt, int count = 1)
    {
        return {.kind = Kind::Status, .usbdStatus = s, .ntStatus = nt, .count = count};
    }
};

// Which control requests a handler or fault applies to.
struct ControlMatch {
    std::optional<uint8_t> bmRequestType;
    std::optional<uint8_t> bRequest;
    std::optional<uint16_t> wValue;
    std::optional<uint16_t> wIndex;

    static ControlMatch any() { return {}; }
    static ControlMatch request(uint8_t type, uint8_t request) { return {.bmRequestType = type, .bRequest = request}; }
    bool matches(const UsbSetupPacket &setup) const;
};

class ScriptableDevice : public tq58::usb::UsbDeviceModel {
public:
    using ControlHandler = std::function<UsbDeviceReply(const UsbSetupPacket &, std::span<const uint8_t> out)>;

    // The device descriptor (18 bytes) and each configuration descriptor with
    // everything that follows it (wTotalLength bytes), as the device sends them.
    ScriptableDevice(std::vector<uint8_t> deviceDescriptor, std::vector<std::vector<uint8_t>> configurations);

    // String descriptors: index 0 lists the languages (0x0409 by default).
    void setString(uint8_t index, const std::u16string &text, uint16_t languageId = 0x0409);
    void setLanguages(std::vector<uint16_t> languageIds);
    // A raw string (or any) descriptor answer, for malformed replies.
    void setRawDescriptor(uint8_t type, uint8_t index, uint16_t languageId, std::vector<uint8_t> bytes);

    // Control requests: the newest matching handler answers; a class or
    // vendor request nobody handles is stalled.
    void onControl(ControlMatch match, ControlHandler handler);
    // Faults on control requests, used before handlers and standard answers.
    void failControl(ControlMatch match, UsbFault fault);
    // Faults on a bulk or interrupt endpoint (address with direction bit).
    void failEndpoint(uint8_t endpointAddress, UsbFault fault);
    // Every request from now on: the device is gone (or back when false).
    void setGone(bool gone);
    void clearFaults();

    // Bulk and interrupt IN data. Each message travels as packets of the
    // pipe's size; one that ends on a packet boundary is not terminated, an
    // empty message is a zero-length packet.
    void pushIn(uint8_t endpointAddress, std::vector<uint8_t> message);
    // Bytes written to a bulk OUT endpoint also become a message of the IN one.
    void loopBack(uint8_t outEndpoint, uint8_t inEndpoint);
    // Everything the host wrote to an OUT endpoint, and each transfer apart.
    std::vector<uint8_t> received(uint8_t endpointAddress) const;
    const std::vector<std::vector<uint8_t>> &receivedTransfers(uint8_t endpointAddress) const;
    // Hold back OUT transfers of an endpoint (NAK) until released.
    void holdOut(uint8_t endpointAddress, bool hold);

    bool endpointHalted(uint8_t endpointAddress) const;
    uint8_t currentConfiguration() const { return configurationValue_; }
    uint8_t alternateSetting(uint8_t interfaceNumber) const;
    bool remoteWakeupEnabled() const { return remoteWakeup_; }
    // Remote wake-up: while the hub has the port suspended, the device can
    // signal it; with wake on activity it does so when IN data arrives.
    bool isSuspended() const { return suspended_; }
    bool signalRemoteWake();
    void setWakeOnActivity(bool wake) { wakeOnActivity_ = wake; }
    const std::vector<UsbSetupPacket> &controlRequests() const { return controlLog_; }
    int busResets() const { return busResets_; }
    bool isConnected() const { return link_ != nullptr; }

    const std::vector<uint8_t> &deviceDescriptor() const { return deviceDescriptor_; }
    const std::vector<std::vector<uint8_t>> &configurations() const { return configurations_; }

    // UsbDeviceModel
    UsbDeviceReply control(const UsbSetupPacket &setup, std::span<const uint8_t> out) override;
    UsbDeviceReply inPacket(uint8_t endpointAddress, uint16_t maxPacketSize) override;
    UsbDeviceReply outTransfer(uint8_t endpointAddress, std::span<const uint8_t> data) override;
    void connected(tq58::usb::UsbDeviceLink *link) override;
    void disconnected() override;
    void busReset() override;
    void suspended(bool isSuspended) override { suspended_ = isSuspended; }

protected:
    // The standard requests' answers from the descriptors.
    UsbDeviceReply standardRequest(const UsbSetupPacket &setup, std::span<const uint8_t> out);
    void notifyReady(uint8_t endpointAddress);

private:
    struct PendingFault {
        ControlMatch match;
        UsbFault fault;
    };
    struct Endpoint {
        std::deque<std::vector<uint8_t>> messages;
        size_t offset = 0;  // into the front message
        std::vector<std::vector<uint8_t>> received;
        std::vector<UsbFault> faults;
        std::optional<uint8_t> loopTo;
        bool halted = false;
        bool holdOut = false;
    };
    static std::optional<UsbDeviceReply> applyFault(UsbFault &fault, UsbDeviceReply normal, bool endpoint, Endpoint *ep);
    static std::optional<UsbDeviceReply> takeFault(std::vector<UsbFault> &faults, const std::function<UsbDeviceReply()> &normal,
                                                   Endpoint *ep);
    Endpoint &endpoint(uint8_t address) { return endpoints_[address]; }
    std::optional<std::vector<uint8_t>> descriptor(uint8_t type, uint8_t index, uint16_t languageId) const;
    bool knownEndpoint(uint8_t address) const;

    std::vector<uint8_t> deviceDescriptor_;
    std::vector<std::vector<uint8_t>> configurations_;
    std::vector<uint16_t> languages_{0x0409};
    std::map<std::pair<uint8_t, uint16_t>, std::u16string> strings_;
    std::map<std::tuple<uint8_t, uint8_t, uint16_t>, std::vector<uint8_t>> rawDescriptors_;
    std::vector<std::pair<ControlMatch, ControlHandler>> handlers_;
    std::vector<PendingFault> controlFaults_;
    std::map<uint8_t, Endpoint> endpoints_;
    std::map<uint8_t, uint8_t> alternateSettings_;
    std::vector<UsbSetupPacket> controlLog_;
    tq58::usb::UsbDeviceLink *link_ = nullptr;
    uint8_t configurationValue_ = 0;
    bool remoteWakeup_ = false;
    bool suspended_ = false;
    bool wakeOnActivity_ = false;
    bool gone_ = false;
    int busResets_ = 0;
};

// Small builders for descriptor bytes in tests and device models.
namespace descriptors {
std::vector<uint8_t> device(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice, uint8_t deviceClass = 0,
                            uint8_t iManufacturer = 0, uint8_t iProduct = 0, uint8_t iSerialNumber = 0,
                            uint8_t numConfigurations = 1, uint8_t maxPacketSize0 = 64);
std::vector<uint8_t> interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls, uint8_t subClass = 0,
                               uint8_t protocol = 0, uint8_t iInterface = 0);
std::vector<uint8_t> endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval = 0);
std::vector<uint8_t> association(uint8_t firstInterface, uint8_t count, uint8_t cls, uint8_t subClass = 0, uint8_t protocol = 0);
// A configuration descriptor header followed by the given descriptors;
// wTotalLength is computed, bNumInterfaces counts the alternate-setting-0
// interface descriptors.
std::vector<uint8_t> configuration(uint8_t value, std::vector<std::vector<uint8_t>> body, uint8_t attributes = 0xA0,
                                   uint8_t maxPower = 50);
}  // namespace descriptors

}  // namespace tq58::devices
