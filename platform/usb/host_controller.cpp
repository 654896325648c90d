/*
 * Plays the bus-driver side of a USB hub against device models. Connecting a model reads its
 * descriptors, creates a PDO whose extension leads back to the HubDevice record, and tells the
 * arrival listeners. Requests wait in queues per device; pump, run from a DPC or a timer, executes
 * the front ones under the state's spin lock and completes finished ones after releasing it.
 * Clearing an IRP's cancel routine decides who owns it: code that gets a non-null routine back may
 * finish the IRP, otherwise the cancel routine has it.
 */
#include "usb/host_controller.h"

#include <algorithm>
#include <stdexcept>

#include "kernel/io_objects.h"
#include "usb/hub_device.h"

namespace tq58::usb {

namespace {

// Gives each endpoint address its own bit: OUT endpoints take bits 0 to 15, IN endpoints, which
// have 0x80 set, bits 16 to 31. Address 0x02 gives bit 2, and 0x81 gives bit 17.
uint32_t readyBit(uint8_t endpointAddress)
{
    return 1u << ((endpointAddress & 0x0F) | ((endpointAddress & 0x80) ? 16 : 0));
}

// Reads a string descriptor straight from the model (the hub's own
// enumeration, before any driver is loaded). Empty when the device has none.
std::u16string readString(UsbDeviceModel &model, uint8_t index)
{
    // Index 0 in a descriptor means that there is no string; string descriptor 0 itself is the
    // language list and must not be read as text.
    if (index == 0)
        return {};
    UsbSetupPacket languages{0x80, USB_REQUEST_GET_DESCRIPTOR, USB_STRING_DESCRIPTOR_TYPE << 8, 0, 255};
    UsbDeviceReply reply = model.control(languages, {});
    // US English, used when the model gives no usable language list. A list with 0x09, 0x04 at
    // bytes 2 and 3 yields the same value.
    uint16_t language = 0x0409;
    if (reply.status == USBD_STATUS_SUCCESS && !reply.pending && reply.data.size() >= 4 && reply.data[1] == 3)
        language = static_cast<uint16_t>(reply.data[2] | reply.data[3] << 8);
    UsbSetupPacket request{0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>(USB_STRING_DESCRIPTOR_TYPE << 8 | index),
                           language, 255};
    reply = model.control(request, {});
    if (reply.status != USBD_STATUS_SUCCESS || reply.pending || reply.data.size() < 2 || reply.data[1] != 3)
        return {};
    // The shorter of the descriptor's own length byte and the bytes returned keeps the loop inside
    // data. Length 8 reads the pairs at 2, 4 and 6, so three characters; a lone last byte is
    // dropped.
    size_t length = std::min<size_t>(reply.data[0], reply.data.size());
    std::u16string text;
    for (size_t i = 2; i + 1 < length; i += 2)
        text.push_back(static_cast<char16_t>(reply.data[i] | reply.data[i + 1] << 8));
    return text;
}

// Returns at most length bytes. A failed or pending reply gives an empty vector and a short reply
// comes back as it is, so callers must check the size before indexing.
std::vector<uint8_t> readDescriptor(UsbDeviceModel &model, uint8_t type, uint8_t index, uint16_t length)
{
    UsbSetupPacket request{0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>(type << 8 | index), 0, length};
    UsbDeviceReply reply = model.control(request, {});
    if (reply.status != USBD_STATUS_SUCCESS || reply.pending)
        return {};
    if (reply.data.size() > length)
        reply.data.resize(length);
    return reply.data;
}

}  // namespace

// Many USBD codes fold into one NTSTATUS, so the exact USBD code cannot be recovered from the
// result.
NTSTATUS NtStatusFromUsbdStatus(USBD_STATUS status)
{
    switch (status) {
    case USBD_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case USBD_STATUS_PENDING:
        return STATUS_PENDING;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_INAVLID_PIPE_FLAGS:
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_NO_MEMORY:
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    case USBD_STATUS_ERROR_BUSY:
        return STATUS_DEVICE_BUSY;
    case USBD_STATUS_CRC:
    case USBD_STATUS_BTSTUFF:
    case USBD_STATUS_DATA_TOGGLE_MISMATCH:
    case USBD_STATUS_DEV_NOT_RESPONDING:
    case USBD_STATUS_PID_CHECK_FAILURE:
    case USBD_STATUS_UNEXPECTED_PID:
    case USBD_STATUS_XACT_ERROR:
        return STATUS_DEVICE_DATA_ERROR;
    // Unlisted codes are judged by USBD_SUCCESS, which accepts non-negative values: a stall, for
    // example, becomes STATUS_UNSUCCESSFUL.
    default:
        return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

// Completes the IRP at DISPATCH_LEVEL and then restores the caller's level. A caller already at
// that level or above keeps it, as both IRQL steps are skipped. The IRP must not be touched after
// this returns.
void CompleteAtDispatch(PIRP irp)
{
    KIRQL old = KeGetCurrentIrql();
    if (old < DISPATCH_LEVEL)
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (old < DISPATCH_LEVEL)
        KeLowerIrql(old);
}

HubDevice *HubDeviceFromPdo(PDEVICE_OBJECT pdo)
{
    // The extension holds a single HubDevice pointer, stored there by createDevice.
    return pdo && pdo->DeviceExtension ? *static_cast<HubDevice **>(pdo->DeviceExtension) : nullptr;
}

HubPipe *HubDevice::findPipe(const void *handle) const
{
    // A pipe handle is the address of its HubPipe. It is only compared, not dereferenced, so a
    // handle that matches no current pipe gives null.
    for (const auto &pipe : pipes)
        if (pipe.get() == handle)
            return pipe.get();
    return nullptr;
}

bool HubDevice::remoteWakeCapable() const
{
    // Byte 7 of the 9-byte configuration descriptor is bmAttributes. A configuration that could
    // not be read is empty and counts as not capable.
    return firstConfiguration.size() >= 9 && (firstConfiguration[7] & USB_CONFIG_REMOTE_WAKEUP) != 0;
}

// Takes a held IRP out of its slot so that the caller may complete it. Null means that the slot
// was empty or that cancellation has already claimed the IRP; the slot then stays as it is. The
// lock makes the test and the clearing one step, so two callers cannot both take the IRP.
PIRP HubDevice::takeHeld(PIRP *slot)
{
    KIRQL old;
    KeAcquireSpinLock(&hc->lock, &old);
    PIRP irp = *slot && IoSetCancelRoutine(*slot, nullptr) ? *slot : nullptr;
    if (irp)
        *slot = nullptr;
    KeReleaseSpinLock(&hc->lock, old);
    return irp;
}

void HubDevice::completeHeld(NTSTATUS waitWakeStatus, NTSTATUS idleStatus)
{
    if (PIRP idle = takeHeld(&idleIrp)) {
        idle->IoStatus.Status = idleStatus;
        idle->IoStatus.Information = 0;
        CompleteAtDispatch(idle);
    }
    if (PIRP wake = takeHeld(&waitWakeIrp)) {
        wake->IoStatus.Status = waitWakeStatus;
        wake->IoStatus.Information = 0;
        // Must come before the completion, since the IRP may no longer exist afterwards.
        PoStartNextPowerIrp(wake);
        CompleteAtDispatch(wake);
    }
}

void HubDevice::remoteWake()
{
    // Without a wait-wake IRP to take, the signal has no effect: the model is not resumed and no
    // listener is told.
    PIRP wake = takeHeld(&waitWakeIrp);
    if (!wake)
        return;
    // The hub resumes the port; the policy owner asks for D0 in turn.
    if (powerState != PowerDeviceD0)
        model->suspended(false);
    wake->IoStatus.Status = STATUS_SUCCESS;
    wake->IoStatus.Information = 0;
    PoStartNextPowerIrp(wake);
    CompleteAtDispatch(wake);
    // A suspended device's wake ends its idle request too, which brings
    // the device back.
    if (PIRP idle = takeHeld(&idleIrp)) {
        idle->IoStatus.Status = STATUS_SUCCESS;
        idle->IoStatus.Information = 0;
        CompleteAtDispatch(idle);
    }
    // Works on a copy, so a listener may register another one without invalidating the loop.
    auto listeners = hc->wakeListeners;
    for (auto &listener : listeners)
        listener(port);
}

void HubDevice::endpointReady(uint8_t endpointAddress)
{
    // The bit is set before the pump is scheduled, so the pump will find it.
    readyEndpoints.fetch_or(readyBit(endpointAddress));
    if (hc)
        hc->schedulePump(this);
}

void HostController::State::schedulePump(HubDevice *device)
{
    // One queued DPC serves any number of signals, as the pump goes through all queues of the
    // device.
    if (device->pumpQueued)
        return;
    device->pumpQueued = true;
    // The closure keeps its own reference to the flag, so the flag can be read even after the
    // State is gone. It has to be tested before this or device is used.
    std::shared_ptr<bool> live = alive;
    machine.scheduler().queueDpc(
        [this, live, device] {
            if (*live)
                pump(device);
        },
        "usb hub: run requests");
}

void HostController::State::armTimer(HubDevice *device, sim::Duration due)
{
    // One timer per device, set for the earliest due time. With 5 ms armed, a request for 8 ms
    // changes nothing, because the pump at 5 ms arms the next one; a request for 3 ms replaces it.
    if (device->timerDue && *device->timerDue <= due)
        return;
    if (device->timerDue)
        machine.scheduler().cancelCall(device->timerId);
    device->timerDue = due;
    std::shared_ptr<bool> live = alive;
    device->timerId = machine.scheduler().callAt(
        due,
        [this, live, device] {
            if (!*live)
                return;
            // The timer has fired, so its due time goes first; otherwise armTimer in the pump
            // would take it for a live earlier timer and arm nothing.
            device->timerDue.reset();
            pump(device);
        },
        "usb hub: request latency");
}

// Runs what can run now and arms the timer for what is due later. A front request that is stuck,
// waiting or not yet due holds back those behind it in its queue, while the other queues go on.
void HostController::State::pump(HubDevice *device)
{
    std::vector<HubRequest *> finished;
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // Cleared before the ready bits are taken: a signal arriving after the exchange then queues a
    // new DPC, and its bit is not left unseen.
    device->pumpQueued = false;
    uint32_t ready = device->readyEndpoints.exchange(0);
    // Transfers whose packets are through the bus complete first, in the
    // order they went.
    for (auto it = device->onTheBus.begin(); it != device->onTheBus.end();) {
        if ((*it)->busDue <= machine.now()) {
            finished.push_back(*it);
            it = device->onTheBus.erase(it);
        } else {
            armTimer(device, (*it)->busDue);
            ++it;
        }
    }
    for (auto &[key, queue] : device->queues) {
        if (queue.empty())
            continue;
        // Either direction of endpoint 0 wakes the control queue. Keys below 0x100 are endpoint
        // addresses; other keys are not woken by ready bits.
        bool isReady = key == kControlQueue ? (ready & (readyBit(0) | readyBit(0x80))) != 0
                                            : key < 0x100 && (ready & readyBit(static_cast<uint8_t>(key))) != 0;
        if (isReady)
            queue.front()->waiting = false;
    }
    // Passes repeat until one takes nothing off a queue, so a queue visited early gets another
    // look after a later one has moved.
    bool progress = true;
    while (progress) {
        progress = false;
        for (auto &[key, queue] : device->queues) {
            while (!queue.empty()) {
                HubRequest *request = queue.front();
                if (request->stuck || request->waiting)
                    break;
                if (request->due > machine.now()) {
                    armTimer(device, request->due);
                    break;
                }
                // Whoever takes the cancel routine owns the IRP: when the
                // cancel routine already runs, it takes the request out.
                if (IoSetCancelRoutine(request->irp, nullptr) == nullptr)
                    break;
                UrbOutcome outcome = ExecuteUrb(device, request, finished);
                if (outcome == UrbOutcome::Done) {
                    queue.pop_front();
                    if (request->busDue > machine.now()) {
                        // Its packets are still on the bus: it completes
                        // when they are through, and can no longer be
                        // cancelled; the pipe's next transfer may start.
                        device->onTheBus.push_back(request);
                        armTimer(device, request->busDue);
                    } else {
                        finished.push_back(request);
                    }
                    progress = true;
                    continue;
                }
                // The request stays at the front. A ready bit clears waiting on a later pump, but
                // nothing in the pump clears stuck.
                request->stuck = outcome == UrbOutcome::Stuck;
                request->waiting = outcome == UrbOutcome::Waiting;
                IoSetCancelRoutine(request->irp, HubCancelQueuedUrb);
                // A cancel that came while no routine was set only left the Cancel flag, so it is
                // looked for again here. If the routine can be taken back, the request is
                // cancelled on the spot; if not, the cancel routine is already running and removes
                // it.
                if (request->irp->Cancel && IoSetCancelRoutine(request->irp, nullptr) != nullptr) {
                    SetRequestStatus(request, USBD_STATUS_CANCELED, STATUS_CANCELLED);
                    queue.pop_front();
                    finished.push_back(request);
                    progress = true;
                    continue;
                }
                break;
            }
        }
    }
    KeReleaseSpinLock(&lock, old);
    completeRequests(finished);
}

// Moves the requests of one pipe, or of all pipes when pipe is null, from the queues to out with
// the given status. The caller must hold lock and complete them after releasing it. Requests that
// a cancel routine has claimed stay queued for it, and those in onTheBus are not looked at.
void HostController::State::takeRequests(HubDevice *device, const HubPipe *pipe, USBD_STATUS usbd, NTSTATUS status,
                                         std::vector<HubRequest *> &out)
{
    for (auto &[key, queue] : device->queues) {
        for (auto it = queue.begin(); it != queue.end();) {
            HubRequest *request = *it;
            if ((pipe && request->pipe != pipe) || IoSetCancelRoutine(request->irp, nullptr) == nullptr) {
                ++it;
                continue;
            }
            SetRequestStatus(request, usbd, status);
            out.push_back(request);
            it = queue.erase(it);
        }
    }
}

// Call without the lock held: completion can run driver code that submits new requests. The IRP
// pointer is read first because the record is freed before its IRP is completed.
void HostController::State::completeRequests(std::vector<HubRequest *> &finished)
{
    for (HubRequest *request : finished) {
        PIRP irp = request->irp;
        delete request;
        CompleteAtDispatch(irp);
    }
    finished.clear();
}

void HostController::State::record(HubDevice *device, UsbTransferRecord entry,
                                   std::optional<sim::Duration> completedAt)
{
    entry.port = device->port;
    // A transfer still on the bus can be logged ahead with the later time at which it will
    // complete; without one, the current time is used.
    entry.completedAt = completedAt ? *completedAt : machine.now();
    log.push_back(std::move(entry));
}

HubDevice *HostController::State::createDevice(uint32_t port, std::shared_ptr<UsbDeviceModel> model)
{
    auto device = std::make_unique<HubDevice>();
    device->hc = this;
    device->port = port;
    device->model = model;
    // The reset comes first, so the descriptors are read from the device in its state after a bus
    // reset.
    model->busReset();
    device->deviceDescriptor = readDescriptor(*model, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18);
    std::vector<uint8_t> header = readDescriptor(*model, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9);
    // Bytes 2 and 3 hold the length of the whole configuration, low byte first: 0x20, 0x00 makes
    // the second read ask for 32 bytes. A shorter header leaves firstConfiguration empty.
    if (header.size() >= 4) {
        uint16_t total = static_cast<uint16_t>(header[2] | header[3] << 8);
        device->firstConfiguration = readDescriptor(*model, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, total);
    }
    if (device->deviceDescriptor.size() >= 18) {
        // Bytes 16 and 15 of the device descriptor are the string indexes of the serial number and
        // the product.
        device->serialNumber = readString(*model, device->deviceDescriptor[16]);
        device->product = readString(*model, device->deviceDescriptor[15]);
    }

    // The PDO: a device object of the hub's driver whose extension points
    // back at this record.
    std::u16string name = u"\\Device\\USBPDO-" + [&] {
        std::string n = std::to_string(pdoCounter++);
        return std::u16string(n.begin(), n.end());
    }();
    // UNICODE_STRING lengths are in bytes: \Device\USBPDO-0 has 16 characters, so 32.
    UNICODE_STRING deviceName{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                              reinterpret_cast<PWSTR>(name.data())};
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(HubDevice *), &deviceName, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status))
        throw std::runtime_error("usb hub: cannot create the PDO of port " + std::to_string(port));
    *static_cast<HubDevice **>(pdo->DeviceExtension) = device.get();
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    // A device object created outside DriverEntry has to have this flag cleared by its creator.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    device->pdo = pdo;
    // The model gets the pointer only once hc, port and pdo are set, as it may use it at once, for
    // instance to call endpointReady.
    model->connected(device.get());
    HubDevice *result = device.get();
    // The record itself does not move, so the pointers held by the PDO extension and the model
    // stay good. disconnectPort leaves it in devices.
    devices.push_back(std::move(device));
    return result;
}

void HostController::State::detachDevice(HubDevice *device)
{
    std::vector<HubRequest *> finished;
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // Done in the same lock hold as emptying the queues, so no pump can run between the two.
    device->connected = false;
    takeRequests(device, nullptr, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED, finished);
    KeReleaseSpinLock(&lock, old);
    device->model->disconnected();
    completeRequests(finished);
    device->completeHeld(STATUS_NO_SUCH_DEVICE, STATUS_CANCELLED);
}

HostController::HostController(sim::Machine &machine) : state_(std::make_unique<State>(machine))
{
    KeInitializeSpinLock(&state_->lock);
    PDRIVER_OBJECT driver = machine.component<sim::IoObjects>().createDriverObject(u"usbhub", "usbhub");
    // Every major function gets the fallback first; the three handled ones then replace it, so
    // this order must stay.
    for (auto &major : driver->MajorFunction)
        major = HubDispatchOther;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HubDispatchInternalIoctl;
    driver->MajorFunction[IRP_MJ_PNP] = HubDispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = HubDispatchPower;
    state_->driver = driver;
}

HostController::~HostController()
{
    *state_->alive = false;
    for (auto &device : state_->devices) {
        if (device->timerDue)
            state_->machine.scheduler().cancelCall(device->timerId);
        // A PDO with another device attached on top is left alone, and the driver object below is
        // deleted only when no device object remains on it.
        if (device->pdo && !device->pdo->AttachedDevice) {
            IoDeleteDevice(device->pdo);
            device->pdo = nullptr;
        }
        for (auto &[key, queue] : device->queues)
            for (HubRequest *request : queue)
                delete request;
        for (HubRequest *request : device->onTheBus)
            delete request;
    }
    if (state_->driver && !state_->driver->DeviceObject)
        state_->machine.component<sim::IoObjects>().deleteDriverObject(state_->driver);
}

// Port 0 asks for the first free port, counting from 1; a given port must be in range and free.
// Arrival listeners run last, when the port already shows as connected.
uint32_t HostController::State::connectPort(std::shared_ptr<UsbDeviceModel> model, uint32_t port)
{
    if (!model)
        throw std::invalid_argument("usb hub: no device to connect");
    if (port == 0) {
        for (uint32_t p = 1; p <= kPortCount && port == 0; ++p)
            if (!ports[p].model)
                port = p;
        if (port == 0)
            throw std::runtime_error("usb hub: every port is taken");
    }
    if (port > kPortCount || ports[port].model)
        throw std::invalid_argument("usb hub: port " + std::to_string(port) + " is not free");
    ports[port].model = model;
    HubDevice *hubDevice = createDevice(port, model);
    ports[port].device = hubDevice;
    auto listeners = arrived;
    for (auto &listener : listeners)
        listener(hubDevice->pdo);
    return port;
}

void HostController::State::disconnectPort(uint32_t port)
{
    if (port == 0 || port > kPortCount || !ports[port].model)
        throw std::invalid_argument("usb hub: nothing connected to port " + std::to_string(port));
    HubDevice *device = ports[port].device;
    // The port is freed before the requests are completed, so code called from a completion sees
    // it as empty. device stays valid because devices owns the record.
    ports[port] = {};
    detachDevice(device);
    PDEVICE_OBJECT pdo = device->pdo;
    auto listeners = left;
    for (auto &listener : listeners)
        listener(pdo);
    // A PDO the PnP manager has already removed goes at the REMOVE_DEVICE
    // the manager sends a device that is gone; without a manager to send it,
    // it goes now.
    if (device->removed && device->pdo && listeners.empty()) {
        IoDeleteDevice(device->pdo);
        device->pdo = nullptr;
    }
}

uint32_t HostController::connect(std::shared_ptr<UsbDeviceModel> device, uint32_t port)
{
    return state_->connectPort(std::move(device), port);
}

void HostController::disconnect(uint32_t port) { state_->disconnectPort(port); }

bool HostController::isConnected(uint32_t port) const
{
    return port >= 1 && port <= kPortCount && state_->ports[port].model != nullptr;
}

PDEVICE_OBJECT HostController::pdo(uint32_t port) const
{
    return isConnected(port) ? state_->ports[port].device->pdo : nullptr;
}

std::shared_ptr<UsbDeviceModel> HostController::device(uint32_t port) const
{
    return isConnected(port) ? state_->ports[port].model : nullptr;
}

void HostController::onDeviceArrived(DeviceListener listener) { state_->arrived.push_back(std::move(listener)); }

void HostController::onDeviceLeft(DeviceListener listener) { state_->left.push_back(std::move(listener)); }

bool HostController::signalWake(uint32_t port)
{
    if (!isConnected(port))
        return false;
    HubDevice *device = state_->ports[port].device;
    // Read before remoteWake, which empties the slot.
    bool pending = device->waitWakeIrp != nullptr;
    device->remoteWake();
    return pending;
}

void HostController::onRemoteWake(std::function<void(uint32_t port)> listener)
{
    state_->wakeListeners.push_back(std::move(listener));
}

DEVICE_POWER_STATE HostController::devicePowerState(uint32_t port) const
{
    return isConnected(port) ? state_->ports[port].device->powerState : PowerDeviceD0;
}

void HostController::setIdleCallbackByTest(bool byTest) { state_->idleCallbackByTest = byTest; }

bool HostController::runIdleCallback(uint32_t port)
{
    return isConnected(port) && state_->ports[port].device->runIdleCallback();
}

bool HostController::idleRequestHeld(uint32_t port) const
{
    return isConnected(port) && state_->ports[port].device->idleIrp != nullptr;
}

bool HostController::waitWakeHeld(uint32_t port) const
{
    return isConnected(port) && state_->ports[port].device->waitWakeIrp != nullptr;
}

void HostController::refuseWaitWake(uint32_t port, NTSTATUS status)
{
    if (isConnected(port))
        state_->ports[port].device->waitWakeRefusal = status;
}

void HostController::setLatency(sim::Duration latency) { state_->latency = latency; }

sim::Duration HostController::latency() const { return state_->latency; }

void HostController::setBusTiming(uint32_t port, UsbSpeed speed)
{
    if (!isConnected(port))
        throw std::invalid_argument("usb hub: nothing connected to port " + std::to_string(port));
    state_->ports[port].device->bus.speed = speed;
}

UsbSpeed HostController::busTiming(uint32_t port) const
{
    return isConnected(port) ? state_->ports[port].device->bus.speed : UsbSpeed::Untimed;
}

size_t HostController::pendingRequests(uint32_t port) const
{
    if (!isConnected(port))
        return 0;
    size_t count = 0;
    for (const auto &[key, queue] : state_->ports[port].device->queues)
        count += queue.size();
    // Transfers on the bus have left their queues but are not completed, so they still count.
    return count + state_->ports[port].device->onTheBus.size();
}

const std::vector<UsbTransferRecord> &HostController::transferLog() const { return state_->log; }

void HostController::clearTransferLog() { state_->log.clear(); }

std::vector<UsbTransferRecord> HostController::transfers(uint32_t port, uint16_t urbFunction) const
{
    std::vector<UsbTransferRecord> result;
    for (const auto &entry : state_->log)
        if (entry.port == port && entry.ioctl == 0 && entry.urbFunction == urbFunction)
            result.push_back(entry);
    return result;
}

PDRIVER_OBJECT HostController::driverObject() const { return state_->driver; }

// Finds one interface setting and its endpoints by walking the descriptors. The result points into
// configuration, so that buffer must outlive it. With 9 + 9 + 7 + 7 bytes the walk stops at 9, 18
// and 25 and ends at 32.
std::optional<InterfaceSetting> FindInterfaceSetting(std::span<const uint8_t> configuration, uint8_t number,
                                                     uint8_t alternate)
{
    if (configuration.size() < 9)
        return std::nullopt;
    // The shorter of the buffer and the stated total length bounds the walk, so a truncated
    // configuration is not read past its end.
    size_t total = std::min<size_t>(configuration.size(), configuration[2] | configuration[3] << 8);
    std::optional<InterfaceSetting> found;
    size_t at = configuration[0];
    while (at + 2 <= total) {
        uint8_t length = configuration[at];
        // A length below 2 cannot hold the length and type bytes, and 0 would keep the walk in
        // place for good.
        if (length < 2 || at + length > total)
            break;
        uint8_t type = configuration[at + 1];
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            // The next interface descriptor ends the endpoints of the one found. Other descriptor
            // types in between are stepped over.
            if (found)
                break;
            auto interface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR *>(&configuration[at]);
            if (interface->bInterfaceNumber == number && interface->bAlternateSetting == alternate)
                found = InterfaceSetting{interface, {}};
        } else if (found && type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            found->endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR *>(&configuration[at]));
        }
        at += length;
    }
    return found;
}

}  // namespace tq58::usb
