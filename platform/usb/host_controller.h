// The simulated USB host controller with its root hub. A test or the
// simulator command connects device models to its ports; for each connected
// device the hub creates a PDO (a device object of the platform's "usbhub"
// driver) that answers the Plug and Play requests a hub PDO answers and
// executes the URBs and internal IOCTLs of the stack built on it.
//
// Requests complete asynchronously, at DISPATCH_LEVEL, after the settable
// latency (none by default), and with bus timing on for a port, bulk and
// interrupt transfers also after the bus time their packets need. Every URB
// the hub finishes, and every other internal IOCTL it is sent, goes into the
// transfer log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/machine.h"
#include "sim/nt_io.h"
#include "sim/usb.h"
#include "usb/usb_device_model.h"

namespace tq58::usb {

// The speed a port's device runs at, as far as the bus timing is concerned.
enum class UsbSpeed {
    Untimed,    // transfers take no bus time (the default)
    FullSpeed,  // 1 ms frames of at most 19 bulk packets of 64 bytes
    HighSpeed,  // 125 us microframes of at most 13 bulk packets of 512 bytes
};

// One URB as the hub finished it.
struct UsbTransferRecord {
    uint32_t port = 0;
    // An internal IOCTL other than IOCTL_INTERNAL_USB_SUBMIT_URB: its code
    // (and only the status below is set); 0 for a URB.
    uint32_t ioctl = 0;
    uint16_t urbFunction = 0;
    // A control transfer on the default pipe (descriptor, feature, status,
    // vendor and class requests, the SET_CONFIGURATION/SET_INTERFACE of a
    // selection, the CLEAR_FEATURE of a pipe reset): its setup packet.
    bool control = false;
    UsbSetupPacket setup;
    // The endpoint address (0 for the default pipe; 0x80 set for IN).
    uint8_t endpoint = 0;
    bool in = false;
    uint32_t requestedLength = 0;
    uint32_t actualLength = 0;
    std::vector<uint8_t> data;  // the bytes that moved
    USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    sim::Duration completedAt{};  // with bus timing: when its last packet's frame ended
};

class HostController {
public:
    explicit HostController(sim::Machine &machine);
    ~HostController();
    HostController(const HostController &) = delete;
    HostController &operator=(const HostController &) = delete;

    static constexpr uint32_t kPortCount = 8;

    // Plugs a device into a port (1..kPortCount; 0 picks the first free one)
    // and returns the port. The hub reads the device's descriptors and
    // serial number, creates its PDO and tells the arrival listeners.
    uint32_t connect(std::shared_ptr<UsbDeviceModel> device, uint32_t port = 0);
    // Unplugs the device: its pending requests end with
    // USBD_STATUS_DEVICE_GONE, new ones are refused, the departure listeners
    // hear of its PDO, which is deleted once the PnP manager has removed it
    // (or when the host controller goes).
    void disconnect(uint32_t port);
    bool isConnected(uint32_t port) const;
    // The PDO of the device on a port, or null.
    PDEVICE_OBJECT pdo(uint32_t port) const;
    std::shared_ptr<UsbDeviceModel> device(uint32_t port) const;

    // Listeners, called on the thread that connects or disconnects (a critical
    // work item for IOCTL_INTERNAL_USB_CYCLE_PORT) at PASSIVE_LEVEL.
    using DeviceListener = std::function<void(PDEVICE_OBJECT pdo)>;
    void onDeviceArrived(DeviceListener listener);
    void onDeviceLeft(DeviceListener listener);

    // The device signals remote wake-up: a pending IRP_MN_WAIT_WAKE on its
    // PDO completes with STATUS_SUCCESS. False when none was pending.
    bool signalWake(uint32_t port);
    // Called on the signalling thread once a port's device signalled remote
    // wake-up and its wait-wake request completed.
    void onRemoteWake(std::function<void(uint32_t port)> listener);

    // The D-state the hub keeps for a port's device (PowerDeviceD0 when none).
    DEVICE_POWER_STATE devicePowerState(uint32_t port) const;
    // Idle notifications: by default the hub calls a held request's callback
    // at once from a worker thread; a test may take that decision instead and
    // run the callback itself (false when no request is held).
    void setIdleCallbackByTest(bool byTest);
    bool runIdleCallback(uint32_t port);
    bool idleRequestHeld(uint32_t port) const;
    bool waitWakeHeld(uint32_t port) const;
    // The hub fails the port's new wait-wake requests with Status (as when
    // it cannot arm the device); STATUS_SUCCESS holds them again.
    void refuseWaitWake(uint32_t port, NTSTATUS status);

    // Virtual time between a request's submission and its completion.
    void setLatency(sim::Duration latency);
    sim::Duration latency() const;

    // Bus timing of a port's device (until it is disconnected): each bulk or
    // interrupt transfer takes one packet slot of its (micro)frame per packet
    // it moves (a short or zero-length one too), the device's transfers share
    // the frames in the order they move, and a transfer completes at the end
    // of the frame of its last packet, after the latency. A transfer whose
    // packets are on the bus is no longer cancelled or aborted: it
    // completes as it went (the pipe's next transfer may start meanwhile).
    // Control transfers take no bus time.
    void setBusTiming(uint32_t port, UsbSpeed speed);
    UsbSpeed busTiming(uint32_t port) const;

    // URBs queued on a port's device and not yet completed.
    size_t pendingRequests(uint32_t port) const;

    const std::vector<UsbTransferRecord> &transferLog() const;
    void clearTransferLog();
    // URB entries of one port whose function is the given one.
    std::vector<UsbTransferRecord> transfers(uint32_t port, uint16_t urbFunction) const;

    // The hub's driver object ("\Driver\usbhub").
    PDRIVER_OBJECT driverObject() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The NTSTATUS the USB stack completes a request with for a USBD status.
NTSTATUS NtStatusFromUsbdStatus(USBD_STATUS status);

}  // namespace tq58::usb
