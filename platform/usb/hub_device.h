// Internal records of the simulated host controller: the hub's view of one
// connected device (its PDO, open pipes, request queues) and the controller
// state they share. Only platform/usb includes this.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "usb/bus_timing.h"
#include "usb/host_controller.h"

namespace tq58::usb {

struct HubDevice;

// An open pipe; its address is the USBD pipe handle.
struct HubPipe {
    USBD_PIPE_INFORMATION info{};
    uint8_t interfaceNumber = 0;
    bool halted = false;  // the host side halted the pipe after a transfer error
};

// A URB queued on a device, waiting for its turn on its queue.
struct HubRequest {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    int queue = 0;
    sim::Duration due{};
    HubPipe *pipe = nullptr;
    uint32_t transferred = 0;  // bulk/interrupt IN bytes gathered so far
    std::vector<uint8_t> gathered;
    bool waiting = false;      // the device NAKed: wait for endpointReady
    bool stuck = false;        // the device will never answer
    sim::Duration busDue{};    // with bus timing: the end of the frame of its last packet so far
};

// Queue keys: bulk and interrupt pipes use their endpoint address.
constexpr int kControlQueue = 0x100;  // the default pipe: control transfers and selections
constexpr int kHubQueue = 0x200;      // requests the hub answers itself (abort, frame number)

struct HubDevice : UsbDeviceLink {
    HostController::State *hc = nullptr;
    uint32_t port = 0;
    std::shared_ptr<UsbDeviceModel> model;
    PDEVICE_OBJECT pdo = nullptr;
    bool connected = true;
    bool removed = false;
    bool started = false;

    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> firstConfiguration;
    std::u16string serialNumber;
    std::u16string product;

    // The active configuration (the hub's own copy of the selected descriptor).
    std::vector<uint8_t> activeConfiguration;
    std::unique_ptr<char> configurationHandle;
    std::vector<std::unique_ptr<HubPipe>> pipes;
    // Closed pipes stay allocated while the device is there, so that a stale
    // handle is refused instead of naming a newer pipe at the same address.
    std::vector<std::unique_ptr<HubPipe>> closedPipes;
    std::map<uint8_t, std::unique_ptr<char>> interfaceHandles;

    std::map<int, std::deque<HubRequest *>> queues;
    BusSchedule bus;
    // Transfers done with the device whose packets are still on the bus.
    std::deque<HubRequest *> onTheBus;
    std::atomic<uint32_t> readyEndpoints{0};
    bool pumpQueued = false;
    std::optional<sim::Duration> timerDue;
    uint64_t timerId = 0;

    PIRP idleIrp = nullptr;
    PIRP waitWakeIrp = nullptr;
    // Set by a test: the status the hub fails new wait-wake requests with.
    NTSTATUS waitWakeRefusal = STATUS_SUCCESS;
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
    WORK_QUEUE_ITEM idleWork{};
    WORK_QUEUE_ITEM cycleWork{};

    void endpointReady(uint8_t endpointAddress) override;
    void remoteWake() override;
    // Takes a held IRP out of its slot unless its cancel routine runs.
    PIRP takeHeld(PIRP *slot);
    // Completes the held wait-wake and idle requests (at removal).
    void completeHeld(NTSTATUS waitWakeStatus, NTSTATUS idleStatus);
    // Runs the held idle request's callback; false when none is held.
    bool runIdleCallback();

    HubPipe *findPipe(const void *handle) const;
    bool remoteWakeCapable() const;
};

struct HostController::State {
    explicit State(sim::Machine &m) : machine(m) {}
    sim::Machine &machine;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    KSPIN_LOCK lock = 0;
    PDRIVER_OBJECT driver = nullptr;
    struct Port {
        std::shared_ptr<UsbDeviceModel> model;
        HubDevice *device = nullptr;
    };
    Port ports[HostController::kPortCount + 1];
    std::vector<std::unique_ptr<HubDevice>> devices;
    std::vector<HostController::DeviceListener> arrived;
    std::vector<HostController::DeviceListener> left;
    sim::Duration latency{};
    bool idleCallbackByTest = false;
    std::vector<std::function<void(uint32_t port)>> wakeListeners;
    std::vector<UsbTransferRecord> log;
    uint32_t pdoCounter = 0;

    void schedulePump(HubDevice *device);
    void pump(HubDevice *device);
    void armTimer(HubDevice *device, sim::Duration due);
    void completeRequests(std::vector<HubRequest *> &finished);
    // Takes every request of a device (or of one pipe) that is not being
    // cancelled out of its queues, with the given status.
    void takeRequests(HubDevice *device, const HubPipe *pipe, USBD_STATUS usbd, NTSTATUS status,
                      std::vector<HubRequest *> &out);
    // Logs a finished URB, completed now or at `completedAt`.
    void record(HubDevice *device, UsbTransferRecord entry, std::optional<sim::Duration> completedAt = std::nullopt);

    uint32_t connectPort(std::shared_ptr<UsbDeviceModel> model, uint32_t port);
    void disconnectPort(uint32_t port);
    HubDevice *createDevice(uint32_t port, std::shared_ptr<UsbDeviceModel> model);
    void detachDevice(HubDevice *device);
};

HubDevice *HubDeviceFromPdo(PDEVICE_OBJECT pdo);

// URB execution (urb_execution.cpp).
// Checks a URB at submission; a failure is the USBD status to refuse it with.
USBD_STATUS ValidateUrb(HubDevice *device, PURB urb, HubPipe **pipe, int *queue);
enum class UrbOutcome { Done, Waiting, Stuck };
// Runs a queued URB against the device. Requests that end as a side effect
// (pipes closed by a selection, an abort) go into `sideEffects`.
UrbOutcome ExecuteUrb(HubDevice *device, HubRequest *request, std::vector<HubRequest *> &sideEffects);
void SetRequestStatus(HubRequest *request, USBD_STATUS usbd, NTSTATUS status);

// Dispatch routines of the hub's driver (hub_pdo.cpp).
NTSTATUS HubDispatchInternalIoctl(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS HubDispatchPnp(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS HubDispatchPower(PDEVICE_OBJECT pdo, PIRP irp);
NTSTATUS HubDispatchOther(PDEVICE_OBJECT pdo, PIRP irp);
VOID HubCancelQueuedUrb(PDEVICE_OBJECT pdo, PIRP irp);

// Completes an IRP at DISPATCH_LEVEL, as the host controller's DPC would.
void CompleteAtDispatch(PIRP irp);

// Walks the descriptors of a configuration: the interface descriptor of a
// setting and its endpoint descriptors, or nothing.
struct InterfaceSetting {
    const USB_INTERFACE_DESCRIPTOR *interface = nullptr;
    std::vector<const USB_ENDPOINT_DESCRIPTOR *> endpoints;
};
std::optional<InterfaceSetting> FindInterfaceSetting(std::span<const uint8_t> configuration, uint8_t number,
                                                     uint8_t alternate);

}  // namespace tq58::usb
