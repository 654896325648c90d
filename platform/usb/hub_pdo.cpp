// The hub's PDO: the dispatch routines of the platform's "usbhub" driver for
// the device objects it creates, one per connected device.
#include <cstdio>
#include <string>

#include "usb/hub_device.h"

namespace tq58::usb {

namespace {

constexpr ULONG kHubTag = 0x48425355;  // "USBH"

// Ends the IRP and hands the same status back for the dispatch routine to return. The status comes
// in by value, so nothing reads the IRP after IoCompleteRequest, when its owner may already have
// freed it.
NTSTATUS completeWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Turns each char into one UTF-16 unit, which is right for ASCII; the IDs and texts built here are
// ASCII.
std::u16string widen(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// The width is a minimum, filled with zeros: hex(0xAB, 4, true) gives "00AB". A 32-bit value needs
// at most 8 digits, so the buffer has room to spare.
std::string hex(unsigned value, int digits, bool upper)
{
    char buffer[16];
    snprintf(buffer, sizeof buffer, upper ? "%0*X" : "%0*x", digits, value);
    return buffer;
}

// A pool copy of a (multi-)string for the PnP manager, which frees it.
PWCHAR poolString(const std::u16string &text)
{
    // The size is in bytes and includes one WCHAR more than the text for the terminator. Paged
    // pool will do because the PnP queries that need these strings arrive at PASSIVE_LEVEL.
    auto p = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, (text.size() + 1) * sizeof(WCHAR), kHubTag));
    if (!p)
        return nullptr;
    memcpy(p, text.data(), text.size() * sizeof(WCHAR));
    p[text.size()] = 0;
    return p;
}

// Ends each item with its own null, so {"A", "BC"} becomes A,0,B,C,0; with the null poolString
// adds, the list ends in the two nulls a REG_MULTI_SZ needs.
std::u16string multiString(const std::vector<std::string> &items)
{
    std::u16string result;
    for (const auto &item : items) {
        result += widen(item);
        result.push_back(0);
    }
    return result;  // poolString adds the final terminator
}

// A serial number is usable as an instance ID only with printable
// characters other than the separators of device instance paths.
bool usableSerialNumber(const std::u16string &serial)
{
    // A refused serial number is no error: queryId then builds the instance ID from the port, and
    // queryCapabilities reports the ID as not unique.
    if (serial.empty() || serial.size() > 200)
        return false;
    for (char16_t c : serial)
        if (c < 0x20 || c > 0x7E || c == u',' || c == u'\\' || c == u'/')
            return false;
    return true;
}

struct DeviceIds {
    uint16_t vendor = 0, product = 0, revision = 0;
    uint8_t deviceClass = 0, deviceSubClass = 0, deviceProtocol = 0;
};

// The 16-bit fields of a device descriptor are little-endian: bytes 8 and 9 holding 0x34 0x12 give
// vendor 0x1234. A descriptor shorter than its 18 bytes leaves all IDs zero, so the queries still
// produce well-formed strings.
DeviceIds idsOf(const HubDevice *device)
{
    DeviceIds ids;
    const auto &d = device->deviceDescriptor;
    if (d.size() >= 18) {
        ids.vendor = static_cast<uint16_t>(d[8] | d[9] << 8);
        ids.product = static_cast<uint16_t>(d[10] | d[11] << 8);
        ids.revision = static_cast<uint16_t>(d[12] | d[13] << 8);
        ids.deviceClass = d[4];
        ids.deviceSubClass = d[5];
        ids.deviceProtocol = d[6];
    }
    return ids;
}

// Lists the IDs from the most to the least specific, the order in which the PnP manager prefers a
// driver match.
std::vector<std::string> compatibleIds(const HubDevice *device)
{
    DeviceIds ids = idsOf(device);
    const auto &config = device->firstConfiguration;
    // Byte 4 of the configuration descriptor is bNumInterfaces. Without a full 9-byte header the
    // device counts as having no interfaces and cannot be composite.
    unsigned interfaces = config.size() >= 9 ? config[4] : 0;
    // Several interfaces alone do not make a device composite: its class must also be 0 (defined
    // per interface) or the miscellaneous class with subclass 2 and protocol 1, which announces
    // interface association descriptors. A device with two interfaces and a vendor-specific device
    // class therefore gets plain class IDs.
    bool composite = interfaces > 1 && (ids.deviceClass == 0 || (ids.deviceClass == USB_DEVICE_CLASS_MISCELLANEOUS &&
                                                                 ids.deviceSubClass == 2 && ids.deviceProtocol == 1));
    if (composite) {
        std::string c = "USB\\DevClass_" + hex(ids.deviceClass, 2, false);
        std::string s = c + "&SubClass_" + hex(ids.deviceSubClass, 2, false);
        return {s + "&Prot_" + hex(ids.deviceProtocol, 2, false), s, c, "USB\\COMPOSITE"};
    }
    uint8_t cls = ids.deviceClass, sub = ids.deviceSubClass, prot = ids.deviceProtocol;
    // Device class 0 means that the interfaces carry the class, so the IDs come from the first
    // interface in the configuration. If none is found, the zeros stay and the IDs read Class_00.
    if (cls == 0) {
        std::optional<InterfaceSetting> setting;
        // Steps from descriptor to descriptor by the length in its first byte. A length below 2
        // would stall the walk and ends it; the 9-byte bound keeps the read of config[at + 2]
        // inside the buffer. Offset 0 is the configuration descriptor itself, so the first
        // interface is normally met at offset 9, its number at 11.
        for (size_t at = 0; at + 9 <= config.size() && config[at] >= 2; at += config[at]) {
            if (at > 0 && config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                setting = FindInterfaceSetting(config, config[at + 2], 0);
                break;
            }
        }
        if (setting) {
            cls = setting->interface->bInterfaceClass;
            sub = setting->interface->bInterfaceSubClass;
            prot = setting->interface->bInterfaceProtocol;
        }
    }
    std::string c = "USB\\Class_" + hex(cls, 2, false);
    std::string s = c + "&SubClass_" + hex(sub, 2, false);
    // Interface class 8, subclass 6, protocol 0x50 gives USB\Class_08&SubClass_06&Prot_50, then
    // USB\Class_08&SubClass_06, then USB\Class_08.
    return {s + "&Prot_" + hex(prot, 2, false), s, c};
}

// Builds the string for the ID type and returns a pool copy through IoStatus.Information. Types
// without an answer complete with the status and information the IRP came with.
NTSTATUS queryId(HubDevice *device, PIRP irp, BUS_QUERY_ID_TYPE type)
{
    DeviceIds ids = idsOf(device);
    // Vendor 0x1234 and product 0xAB give USB\VID_1234&PID_00AB. The vendor, product and revision
    // digits are upper case, those of the class IDs lower case.
    std::string base = "USB\\VID_" + hex(ids.vendor, 4, true) + "&PID_" + hex(ids.product, 4, true);
    std::u16string text;
    switch (type) {
    case BusQueryDeviceID:
        text = widen(base);
        break;
    case BusQueryHardwareIDs:
        // The ID with the revision comes first, so that a driver written for one revision wins
        // over one for the product.
        text = multiString({base + "&REV_" + hex(ids.revision, 4, true), base});
        break;
    case BusQueryCompatibleIDs:
        text = multiString(compatibleIds(device));
        break;
    case BusQueryInstanceID:
        // Without a usable serial number the port number tells equal devices apart: on port 3 the
        // ID ends in "&3". Such a device becomes a new instance when it moves to another port,
        // while one with a serial number keeps its ID.
        text = usableSerialNumber(device->serialNumber) ? device->serialNumber
                                                        : widen("5&1f0c2a3&0&" + std::to_string(device->port));
        break;
    case BusQueryDeviceSerialNumber:
        // The serial number is reported as the device gives it, even when usableSerialNumber
        // refuses it as an instance ID.
        if (device->serialNumber.empty())
            return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        text = device->serialNumber;
        break;
    default:
        return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    PWCHAR buffer = poolString(text);
    if (!buffer)
        return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES);
    return completeWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(buffer));
}

NTSTATUS queryDeviceText(HubDevice *device, PIRP irp, DEVICE_TEXT_TYPE type)
{
    std::u16string text;
    if (type == DeviceTextDescription)
        text = device->product.empty() ? u"USB Device" : device->product;
    else if (type == DeviceTextLocationInformation)
    {
        char location[40];
        // Port 3 gives "Port_#0003.Hub_#0001", 20 characters.
        snprintf(location, sizeof location, "Port_#%04u.Hub_#0001", device->port);
        text = widen(location);
    }
    else
        return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    PWCHAR buffer = poolString(text);
    if (!buffer)
        return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES);
    return completeWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(buffer));
}

// Fills the caller's structure field by field instead of clearing it, so Size and Version stay as
// the caller set them.
NTSTATUS queryCapabilities(HubDevice *device, PIRP irp, PDEVICE_CAPABILITIES caps)
{
    if (!caps)
        return completeWith(irp, STATUS_INVALID_PARAMETER);
    const bool wake = device->remoteWakeCapable();
    caps->DeviceD1 = 0;
    caps->DeviceD2 = 1;
    caps->LockSupported = 0;
    caps->EjectSupported = 0;
    caps->Removable = 1;
    caps->DockDevice = 0;
    // Must follow the same test as the instance ID in queryId. With 0 the PnP manager makes the ID
    // unique by adding a part for the parent; a port-based ID reported as unique could clash with
    // one from another hub.
    caps->UniqueID = usableSerialNumber(device->serialNumber) ? 1 : 0;
    caps->SilentInstall = 0;
    caps->RawDeviceOK = 0;
    caps->SurpriseRemovalOK = 0;
    caps->WakeFromD0 = 0;
    caps->WakeFromD1 = 0;
    caps->WakeFromD2 = wake ? 1 : 0;
    caps->WakeFromD3 = 0;
    caps->Address = device->port;
    caps->UINumber = device->port;
    // For each system state, the highest-powered device state the device may keep. In S1 to S3
    // that is D2, the one state from which WakeFromD2 promises a wake-up; hibernation and shutdown
    // take it to D3.
    caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    caps->DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
    caps->DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
    caps->DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    caps->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    caps->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    // The deepest system state the device can wake the machine from. holdWaitWake refuses requests
    // for anything deeper than S3, so the two must change together.
    caps->SystemWake = wake ? PowerSystemSleeping3 : PowerSystemUnspecified;
    caps->DeviceWake = wake ? PowerDeviceD2 : PowerDeviceUnspecified;
    caps->D1Latency = 0;
    caps->D2Latency = 0;
    caps->D3Latency = 0;
    return completeWith(irp, STATUS_SUCCESS);
}

// Cancel routine of the held idle and wait-wake requests. It is entered with the system's cancel
// spin lock held and gives that up before taking the hub's lock, so the two are not nested.
VOID cancelHeldIrp(PDEVICE_OBJECT pdo, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    HubDevice *device = HubDeviceFromPdo(pdo);
    bool mine = false;
    bool power = false;
    KIRQL old;
    KeAcquireSpinLock(&device->hc->lock, &old);
    if (device->idleIrp == irp) {
        device->idleIrp = nullptr;
        mine = true;
    } else if (device->waitWakeIrp == irp) {
        device->waitWakeIrp = nullptr;
        mine = power = true;
    }
    KeReleaseSpinLock(&device->hc->lock, old);
    // Whoever empties the slot completes the IRP. An IRP found in neither slot is left alone here,
    // which avoids completing it twice.
    if (!mine)
        return;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    if (power)
        PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Holds an IRP in one of the device's single slots with a cancel routine;
// false when the slot is taken.
bool holdIrp(HubDevice *device, PIRP *slot, PIRP irp, bool power = false)
{
    KIRQL old;
    // Testing and filling the slot under one hold of the lock keeps two requests from both finding
    // it empty.
    KeAcquireSpinLock(&device->hc->lock, &old);
    if (*slot) {
        KeReleaseSpinLock(&device->hc->lock, old);
        return false;
    }
    *slot = irp;
    // Must come before the lock is released: from then on another thread may complete the IRP.
    // Having marked it, the dispatch routine has to return STATUS_PENDING.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, cancelHeldIrp);
    // The IRP may have been cancelled before the routine was set. Getting the routine back means
    // that nobody else will run it, so the IRP is completed here. Null means that cancelHeldIrp is
    // already on its way and waiting for this lock; the slot must then stay filled for it to find.
    bool cancelNow = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
    if (cancelNow)
        *slot = nullptr;
    KeReleaseSpinLock(&device->hc->lock, old);
    if (cancelNow) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        if (power)
            PoStartNextPowerIrp(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    // True also when the IRP was cancelled on the spot: it was marked pending and is complete, so
    // the caller must return STATUS_PENDING and not complete it again.
    return true;
}

// The hub calls the idle callback from a worker thread at PASSIVE_LEVEL
// (unless a test decides when); the request then stays pending until the
// device is asked back to D0, removed, or the request cancelled.
VOID idleWorker(PVOID parameter)
{
    static_cast<HubDevice *>(parameter)->runIdleCallback();
}

VOID cycleWorker(PVOID parameter)
{
    auto device = static_cast<HubDevice *>(parameter);
    HostController::State *hc = device->hc;
    uint32_t port = device->port;
    // The port may have been emptied or given another device between the queueing of this work
    // item and its run; the cycle then no longer applies.
    if (hc->ports[port].device != device)
        return;
    // A reference of its own keeps the model alive through the disconnect, so the same model can
    // be plugged in again with a new PDO.
    std::shared_ptr<UsbDeviceModel> model = device->model;
    hc->disconnectPort(port);
    hc->connectPort(model, port);
}

// Refuses a URB at once or queues it as a HubRequest for the pump to run. Once it is queued and
// the lock released, the pump or a cancel may finish it at any moment, so the IRP, URB and request
// are not touched afterwards unless this routine took them back itself.
NTSTATUS submitUrb(HubDevice *device, PIRP irp, PURB urb)
{
    if (!urb)
        return completeWith(irp, STATUS_INVALID_PARAMETER);
    HostController::State *hc = device->hc;
    if (!device->connected) {
        // The status is written only when the URB's own length says that a whole header is there.
        if (urb->UrbHeader.Length >= sizeof(struct _URB_HEADER))
            urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        return completeWith(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
    // A suspended port moves nothing.
    if (device->powerState >= PowerDeviceD2) {
        // D2 and D3 count as suspended; D0 and D1 let the URB through. The refusal is logged
        // although the URB never reaches a queue.
        UsbTransferRecord r;
        r.urbFunction = urb->UrbHeader.Function;
        r.usbdStatus = USBD_STATUS_REQUEST_FAILED;
        r.status = STATUS_DEVICE_NOT_READY;
        hc->record(device, std::move(r));
        if (urb->UrbHeader.Length >= sizeof(struct _URB_HEADER))
            urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return completeWith(irp, STATUS_DEVICE_NOT_READY);
    }
    HubPipe *pipe = nullptr;
    int queue = 0;
    USBD_STATUS refusal = ValidateUrb(device, urb, &pipe, &queue);
    if (refusal != USBD_STATUS_SUCCESS) {
        NTSTATUS status = NtStatusFromUsbdStatus(refusal);
        UsbTransferRecord r;
        r.urbFunction = urb->UrbHeader.Function;
        r.usbdStatus = refusal;
        r.status = status;
        hc->record(device, std::move(r));
        // A URB too short to hold its status is refused without a write
        // past its end.
        if (urb->UrbHeader.Length >= offsetof(struct _URB_HEADER, Status) + sizeof(USBD_STATUS))
            urb->UrbHeader.Status = refusal;
        return completeWith(irp, status);
    }
    // Set before the URB is queued; a later write could overwrite the final status from the pump
    // or a cancel.
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    auto request = new HubRequest;
    request->irp = irp;
    request->urb = urb;
    request->queue = queue;
    request->pipe = pipe;
    // With a latency of 2 ms, a URB submitted at 10 ms is due at 12 ms; with none it is due at
    // once.
    request->due = hc->machine.now() + hc->latency;

    bool cancelNow = false;
    KIRQL old;
    KeAcquireSpinLock(&hc->lock, &old);
    auto &q = device->queues[queue];
    q.push_back(request);
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, HubCancelQueuedUrb);
    // The same race as in holdIrp: if the routine comes back null, HubCancelQueuedUrb is waiting
    // for the lock and must still find the request in its queue.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // The last entry is still this request, as the lock has been held since it was pushed.
        q.pop_back();
        cancelNow = true;
    }
    KeReleaseSpinLock(&hc->lock, old);
    if (cancelNow) {
        // Writes the result through the request, which is why it comes before the delete. The IRP
        // is completed last, and the return value stays STATUS_PENDING because the IRP was marked
        // so.
        SetRequestStatus(request, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        delete request;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    hc->schedulePump(device);
    return STATUS_PENDING;
}

}  // namespace

VOID HubCancelQueuedUrb(PDEVICE_OBJECT pdo, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    HubDevice *device = HubDeviceFromPdo(pdo);
    HostController::State *hc = device->hc;
    HubRequest *found = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&hc->lock, &old);
    // The IRP does not tell which queue holds it, so all of the device's queues are searched. The
    // inner loop stops right after the erase, which invalidates its iterator.
    for (auto &[key, queue] : device->queues) {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if ((*it)->irp == irp) {
                found = *it;
                queue.erase(it);
                break;
            }
        }
        if (found)
            break;
    }
    KeReleaseSpinLock(&hc->lock, old);
    // A request no longer queued was taken out by another path, which also completes it.
    if (!found)
        return;
    SetRequestStatus(found, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    // Copied from the request before completeRequests takes it over. An IN transfer on endpoint
    // 0x81 cancelled after 512 gathered bytes is logged with those bytes; a request without a pipe
    // is logged as endpoint 0.
    UsbTransferRecord r;
    r.urbFunction = found->urb->UrbHeader.Function;
    r.endpoint = found->pipe ? found->pipe->info.EndpointAddress : 0;
    r.in = found->pipe && USB_ENDPOINT_DIRECTION_IN(r.endpoint);
    r.actualLength = found->transferred;
    r.data = found->gathered;
    r.usbdStatus = USBD_STATUS_CANCELED;
    r.status = STATUS_CANCELLED;
    hc->record(device, std::move(r));
    std::vector<HubRequest *> finished{found};
    hc->completeRequests(finished);
    // The next request of that queue may go now.
    hc->schedulePump(device);
}

namespace {

NTSTATUS dispatchInternalIoctl(HubDevice *device, PIRP irp, PIO_STACK_LOCATION stack)
{
    PVOID argument1 = stack->Parameters.Others.Argument1;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return submitUrb(device, irp, static_cast<PURB>(argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        if (!argument1)
            return completeWith(irp, STATUS_INVALID_PARAMETER);
        *static_cast<PULONG>(argument1) = device->connected ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        return completeWith(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        if (!device->connected)
            return completeWith(irp, STATUS_DEVICE_NOT_CONNECTED);
        // The cycle unplugs the very device this IRP was sent to, and needs PASSIVE_LEVEL, so a
        // worker thread does it. The success returned here means that it is queued, not that it
        // has happened.
        ExInitializeWorkItem(&device->cycleWork, cycleWorker, device);
        ExQueueWorkItem(&device->cycleWork, CriticalWorkQueue);
        return completeWith(irp, STATUS_SUCCESS);
    case IOCTL_INTERNAL_USB_RESET_PORT:
        if (!device->connected)
            return completeWith(irp, STATUS_DEVICE_NOT_CONNECTED);
        return completeWith(irp, STATUS_SUCCESS);
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
        return completeWith(irp, device->connected ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED);
    case IOCTL_INTERNAL_USB_GET_HUB_COUNT:
        if (!argument1)
            return completeWith(irp, STATUS_INVALID_PARAMETER);
        // Adds this hub to the count the caller passes in: 0 becomes 1.
        ++*static_cast<PULONG>(argument1);
        return completeWith(irp, STATUS_SUCCESS);
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION: {
        // The one internal USB request whose argument travels in
        // Type3InputBuffer rather than Argument1.
        auto info = static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
        if (!info || !info->IdleCallback)
            return completeWith(irp, STATUS_INVALID_PARAMETER);
        if (!device->connected)
            return completeWith(irp, STATUS_DEVICE_NOT_CONNECTED);
        // A device already in a lower power state has nothing to be idled from. One request is
        // held at a time; a second gets STATUS_DEVICE_BUSY.
        if (device->powerState != PowerDeviceD0)
            return completeWith(irp, STATUS_POWER_STATE_INVALID);
        if (!holdIrp(device, &device->idleIrp, irp))
            return completeWith(irp, STATUS_DEVICE_BUSY);
        // Queued after the request is in its slot, because the worker looks there. If the request
        // was cancelled meanwhile, runIdleCallback finds the slot empty and does nothing.
        if (!device->hc->idleCallbackByTest) {
            ExInitializeWorkItem(&device->idleWork, idleWorker, device);
            ExQueueWorkItem(&device->idleWork, CriticalWorkQueue);
        }
        return STATUS_PENDING;
    }
    default:
        return completeWith(irp, STATUS_NOT_SUPPORTED);
    }
}

}  // namespace

// Every internal IOCTL other than a URB submission goes into the transfer
// log too, with the status the hub returned (STATUS_PENDING for a held idle
// request); URBs are logged as the hub finishes them.
NTSTATUS HubDispatchInternalIoctl(PDEVICE_OBJECT pdo, PIRP irp)
{
    HubDevice *device = HubDeviceFromPdo(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Read before the dispatch, which may complete the IRP and so end the life of its stack
    // location.
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    NTSTATUS status = dispatchInternalIoctl(device, irp, stack);
    if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        UsbTransferRecord r;
        r.ioctl = code;
        r.status = status;
        device->hc->record(device, std::move(r));
    }
    return status;
}

NTSTATUS HubDispatchPnp(PDEVICE_OBJECT pdo, PIRP irp)
{
    HubDevice *device = HubDeviceFromPdo(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // Starting also undoes an earlier removal: a device that stayed plugged in keeps its PDO
        // and can be started again.
        device->started = true;
        device->removed = false;
        return completeWith(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return completeWith(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
        // Ends the two held requests; queued URBs are not touched in this step.
        device->completeHeld(STATUS_NO_SUCH_DEVICE, STATUS_CANCELLED);
        return completeWith(irp, STATUS_SUCCESS);
    case IRP_MN_STOP_DEVICE:
        device->started = false;
        return completeWith(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
        device->started = false;
        device->removed = true;
        std::vector<HubRequest *> finished;
        KIRQL old;
        // The requests are collected under the lock but completed after its release: a completion
        // routine may send a new URB straight away, and submitUrb takes the same spin lock, which
        // cannot be acquired twice.
        KeAcquireSpinLock(&device->hc->lock, &old);
        device->hc->takeRequests(device, nullptr, USBD_STATUS_CANCELED, STATUS_CANCELLED, finished);
        KeReleaseSpinLock(&device->hc->lock, old);
        device->hc->completeRequests(finished);
        device->completeHeld(STATUS_NO_SUCH_DEVICE, STATUS_CANCELLED);
        // Otherwise a device removed while in D2 or D3 would have its URBs refused by submitUrb
        // after the next start.
        device->powerState = PowerDeviceD0;
        bool gone = !device->connected;
        completeWith(irp, STATUS_SUCCESS);
        // A device still plugged in keeps its PDO; one that went is deleted.
        if (gone) {
            // The record outlives its PDO, so its pointer is cleared first. The deletion follows
            // the completion of the IRP, and the return value is a constant because the IRP can no
            // longer be read.
            device->pdo = nullptr;
            IoDeleteDevice(pdo);
        }
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID:
        return queryId(device, irp, stack->Parameters.QueryId.IdType);
    case IRP_MN_QUERY_DEVICE_TEXT:
        return queryDeviceText(device, irp, stack->Parameters.QueryDeviceText.DeviceTextType);
    case IRP_MN_QUERY_CAPABILITIES:
        return queryCapabilities(device, irp, stack->Parameters.DeviceCapabilities.Capabilities);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            // DEVICE_RELATIONS already has room for one object, which is all this relation needs.
            auto relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kHubTag));
            if (!relations)
                return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES);
            relations->Count = 1;
            relations->Objects[0] = pdo;
            // The PnP manager drops one reference for each object in the list and frees the list;
            // without this reference the PDO's count would end up one too low.
            ObReferenceObject(pdo);
            return completeWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
        }
        return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
        // What a PDO does not handle keeps the status it came with.
        return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

namespace {

// PoStartNextPowerIrp needs an IRP that is still ours, so it runs before the completion. The
// information field is passed through unchanged.
NTSTATUS completePower(PIRP irp, NTSTATUS status)
{
    PoStartNextPowerIrp(irp);
    return completeWith(irp, status, irp->IoStatus.Information);
}

// A device SET_POWER: the port is suspended below D1 and resumed at D0, when
// the held idle request completes. A device gone cannot come back to D0.
NTSTATUS setDevicePower(HubDevice *device, PIRP irp, DEVICE_POWER_STATE state)
{
    // Also catches PowerDeviceUnspecified, which lies below D0.
    if (state < PowerDeviceD0 || state > PowerDeviceD3)
        return completePower(irp, STATUS_INVALID_PARAMETER);
    if (state == PowerDeviceD0 && !device->connected)
        return completePower(irp, STATUS_NO_SUCH_DEVICE);
    DEVICE_POWER_STATE before = device->powerState;
    device->powerState = state;
    // The model hears of a change only when the suspend limit between D1 and D2 is crossed: D0 to
    // D2 suspends it and D3 to D0 resumes it, while D0 to D1 or D2 to D3 says nothing.
    if (device->connected && (before >= PowerDeviceD2) != (state >= PowerDeviceD2))
        device->model->suspended(state >= PowerDeviceD2);
    if (state == PowerDeviceD0) {
        // takeHeld yields null when nothing is held or a cancel is under way, so the request is
        // not completed from both sides. It ends before the power IRP does.
        if (PIRP idle = device->takeHeld(&device->idleIrp)) {
            idle->IoStatus.Status = STATUS_SUCCESS;
            idle->IoStatus.Information = 0;
            CompleteAtDispatch(idle);
        }
    }
    return completePower(irp, STATUS_SUCCESS);
}

NTSTATUS holdWaitWake(HubDevice *device, PIRP irp, SYSTEM_POWER_STATE state)
{
    if (!device->remoteWakeCapable() || !device->connected)
        return completePower(irp, STATUS_NOT_SUPPORTED);
    // What the hub reports as the device's SystemWake in its capabilities.
    if (state > PowerSystemSleeping3)
        return completePower(irp, STATUS_INVALID_DEVICE_STATE);
    // Comes after the checks of the device and the system state, so a refusal set by a test shows
    // only for requests that would otherwise be held.
    if (!NT_SUCCESS(device->waitWakeRefusal))
        return completePower(irp, device->waitWakeRefusal);
    // The last argument makes a cancel during holding call PoStartNextPowerIrp, as a power IRP
    // requires.
    if (!holdIrp(device, &device->waitWakeIrp, irp, true))
        return completePower(irp, STATUS_DEVICE_BUSY);
    return STATUS_PENDING;
}

}  // namespace

bool HubDevice::runIdleCallback()
{
    // Starts zeroed, so a null callback after the locked section means that no request is held.
    USB_IDLE_CALLBACK_INFO info{};
    KIRQL old;
    KeAcquireSpinLock(&hc->lock, &old);
    // The callback info belongs to the sender of the IRP and may vanish once the request
    // completes, so it is copied while the lock keeps the IRP in its slot.
    if (PIRP irp = idleIrp)
        info = *static_cast<PUSB_IDLE_CALLBACK_INFO>(
            IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer);
    KeReleaseSpinLock(&hc->lock, old);
    if (!info.IdleCallback)
        return false;
    // Called without the lock, since the callback normally powers the device down and so comes
    // back into this driver, and it expects PASSIVE_LEVEL. The request stays in its slot.
    info.IdleCallback(info.IdleContext);
    return true;
}

NTSTATUS HubDispatchPower(PDEVICE_OBJECT pdo, PIRP irp)
{
    HubDevice *device = HubDeviceFromPdo(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        // A system power IRP succeeds without changing anything here; the port follows the device
        // power IRPs.
        if (stack->Parameters.Power.Type == DevicePowerState)
            return setDevicePower(device, irp, stack->Parameters.Power.State.DeviceState);
        return completePower(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
        return completePower(irp, STATUS_SUCCESS);
    case IRP_MN_WAIT_WAKE:
        return holdWaitWake(device, irp, stack->Parameters.WaitWake.PowerState);
    default:
        return completePower(irp, irp->IoStatus.Status);
    }
}

NTSTATUS HubDispatchOther(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // A WMI request this driver does not handle keeps its status, as in the PnP dispatch; other
    // request types are refused.
    if (stack->MajorFunction == IRP_MJ_SYSTEM_CONTROL)
        return completeWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    return completeWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace tq58::usb
