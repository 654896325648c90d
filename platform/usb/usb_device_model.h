// What the simulated host controller sees of a USB device plugged into one
// of its ports. A model answers control requests, hands out IN packets and
// takes OUT transfers; it may hold any of them back (the device NAKs) and
// tell the host controller through its link when an endpoint can go on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/usb.h"

namespace tq58::usb {

// The eight bytes of a control transfer's setup stage.
struct UsbSetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool isIn() const { return (bmRequestType & 0x80) != 0; }
    uint8_t type() const { return (bmRequestType >> 5) & 3; }       // 0 standard, 1 class, 2 vendor
    uint8_t recipient() const { return bmRequestType & 0x1F; }      // 0 device, 1 interface, 2 endpoint, 3 other
    friend bool operator==(const UsbSetupPacket &, const UsbSetupPacket &) = default;
};

// A device's answer to one request, packet or transfer.
struct UsbDeviceReply {
    // The device has not answered yet: the request stays queued until the
    // model calls UsbDeviceLink::endpointReady for its endpoint (or forever).
    bool pending = false;
    // The device will never answer: the request stays queued, and holds up
    // its pipe, until it is cancelled, aborted or the device goes away.
    bool neverCompletes = false;
    // USBD_STATUS_SUCCESS, or the error the host controller reports:
    // USBD_STATUS_STALL_PID, USBD_STATUS_DEV_NOT_RESPONDING,
    // USBD_STATUS_DEVICE_GONE, USBD_STATUS_DATA_UNDERRUN, ...
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    // The NTSTATUS to complete with; by default the host controller maps
    // the USBD status as the USB stack does.
    std::optional<NTSTATUS> ntStatus;
    // IN data (also returned with an error, as far as it got).
    std::vector<uint8_t> data;
    // OUT transfers: the number of bytes the device took (default: all of
    // them, none when the transfer fails).
    std::optional<uint32_t> accepted;

    static UsbDeviceReply ok(std::vector<uint8_t> bytes = {}) { return {.data = std::move(bytes)}; }
    static UsbDeviceReply failed(USBD_STATUS s) { return {.status = s}; }
    static UsbDeviceReply nak() { return {.pending = true}; }
};

// The host controller's side of the connection, given to a model at connect.
class UsbDeviceLink {
public:
    virtual ~UsbDeviceLink() = default;
    // The endpoint (address with direction bit; 0 for the control endpoint)
    // may now answer what it held back: the host controller retries it.
    virtual void endpointReady(uint8_t endpointAddress) = 0;
    // The device signals remote wake-up while it is suspended: the hub
    // completes a pending IRP_MN_WAIT_WAKE and resumes the port.
    virtual void remoteWake() {}
};

class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;

    // A control transfer on the default pipe. For IN requests the reply's
    // data is the data stage (more than wLength is a babbling device); for
    // OUT requests `out` holds the data stage.
    virtual UsbDeviceReply control(const UsbSetupPacket &setup, std::span<const uint8_t> out) = 0;

    // One IN packet of a bulk or interrupt endpoint. A packet shorter than
    // maxPacketSize (also an empty one) ends the transfer.
    virtual UsbDeviceReply inPacket(uint8_t endpointAddress, uint16_t maxPacketSize) = 0;

    // One OUT transfer of a bulk or interrupt endpoint (empty: a zero-length
    // packet).
    virtual UsbDeviceReply outTransfer(uint8_t endpointAddress, std::span<const uint8_t> data) = 0;

    // Connection events. A bus reset (connect, cycle) returns the device to
    // its unconfigured state.
    virtual void connected(UsbDeviceLink *link) = 0;
    virtual void disconnected() = 0;
    virtual void busReset() = 0;
    // The hub suspended the port (its PDO left D0) or resumed it.
    virtual void suspended(bool isSuspended) {}
};

}  // namespace tq58::usb
