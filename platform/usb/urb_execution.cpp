// Checking URBs at submission and running them against the device model.
#include <algorithm>
#include <cstring>

#include "usb/hub_device.h"

namespace tq58::usb {

namespace {

// ValidateUrb holds every control-type URB to this one length, whatever its function, because
// describeControl reads the transfer fields through the control-transfer layout.
constexpr USHORT kControlUrbLength = sizeof(struct _URB_CONTROL_TRANSFER);      // 136
constexpr USHORT kBulkUrbLength = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);  // 128
// The pipe requests' fields end with the pipe handle; the older 32-bit-era
// callers send the shorter form.
constexpr USHORT kPipeUrbLength = offsetof(struct _URB_PIPE_REQUEST, Reserved);  // 32
// The fixed parts in front of the first interface entry. Entry offsets are counted from the start
// of the URB, so the walk over a configuration's entries begins at 40, and the single entry of an
// interface selection sits at 32.
constexpr USHORT kSelectConfigurationHeader = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);  // 40
constexpr USHORT kSelectInterfaceHeader = offsetof(struct _URB_SELECT_INTERFACE, Interface);         // 32
// The part of an entry before its pipe array. This many bytes must lie inside the URB before even
// the entry's Length may be read.
constexpr ULONG kInterfaceEntryHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);                 // 24

// What the function code alone settles about a setup packet. When neither fixedIn nor fixedOut is
// set, the direction comes from the URB's transfer flags.
struct ControlShape {
    uint8_t requestType;  // direction, type and recipient
    uint8_t request;
    bool fixedIn;         // IN regardless of the transfer flags
    bool fixedOut;
};

// The setup packets of the control-request URB functions. 0 means none.
std::optional<ControlShape> controlShape(USHORT function)
{
    // The low bits of requestType name the recipient: 0 device, 1 interface, 2 endpoint, 3 other.
    // The vendor and class rows carry request 0 and no direction bit, because describeControl
    // takes both from the URB. The control-transfer row is a placeholder that only marks the
    // function as known, since its URB brings a whole setup packet. An empty result is how
    // ValidateUrb recognises a function that is not a control request.
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return ControlShape{0x80, USB_REQUEST_GET_DESCRIPTOR, true, false};
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE: return ControlShape{0x81, USB_REQUEST_GET_DESCRIPTOR, true, false};
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: return ControlShape{0x82, USB_REQUEST_GET_DESCRIPTOR, true, false};
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE: return ControlShape{0x00, USB_REQUEST_SET_DESCRIPTOR, false, true};
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE: return ControlShape{0x01, USB_REQUEST_SET_DESCRIPTOR, false, true};
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT: return ControlShape{0x02, USB_REQUEST_SET_DESCRIPTOR, false, true};
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE: return ControlShape{0x00, USB_REQUEST_SET_FEATURE, false, true};
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE: return ControlShape{0x01, USB_REQUEST_SET_FEATURE, false, true};
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT: return ControlShape{0x02, USB_REQUEST_SET_FEATURE, false, true};
    case URB_FUNCTION_SET_FEATURE_TO_OTHER: return ControlShape{0x03, USB_REQUEST_SET_FEATURE, false, true};
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE: return ControlShape{0x00, USB_REQUEST_CLEAR_FEATURE, false, true};
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE: return ControlShape{0x01, USB_REQUEST_CLEAR_FEATURE, false, true};
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: return ControlShape{0x02, USB_REQUEST_CLEAR_FEATURE, false, true};
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: return ControlShape{0x03, USB_REQUEST_CLEAR_FEATURE, false, true};
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE: return ControlShape{0x80, USB_REQUEST_GET_STATUS, true, false};
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE: return ControlShape{0x81, USB_REQUEST_GET_STATUS, true, false};
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: return ControlShape{0x82, USB_REQUEST_GET_STATUS, true, false};
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: return ControlShape{0x83, USB_REQUEST_GET_STATUS, true, false};
    case URB_FUNCTION_VENDOR_DEVICE: return ControlShape{0x40, 0, false, false};
    case URB_FUNCTION_VENDOR_INTERFACE: return ControlShape{0x41, 0, false, false};
    case URB_FUNCTION_VENDOR_ENDPOINT: return ControlShape{0x42, 0, false, false};
    case URB_FUNCTION_VENDOR_OTHER: return ControlShape{0x43, 0, false, false};
    case URB_FUNCTION_CLASS_DEVICE: return ControlShape{0x20, 0, false, false};
    case URB_FUNCTION_CLASS_INTERFACE: return ControlShape{0x21, 0, false, false};
    case URB_FUNCTION_CLASS_ENDPOINT: return ControlShape{0x22, 0, false, false};
    case URB_FUNCTION_CLASS_OTHER: return ControlShape{0x23, 0, false, false};
    case URB_FUNCTION_GET_CONFIGURATION: return ControlShape{0x80, USB_REQUEST_GET_CONFIGURATION, true, false};
    case URB_FUNCTION_GET_INTERFACE: return ControlShape{0x81, USB_REQUEST_GET_INTERFACE, true, false};
    case URB_FUNCTION_CONTROL_TRANSFER: return ControlShape{0, 0, false, false};
    default: return std::nullopt;
    }
}

bool isFeatureFunction(USHORT f)
{
    // The range test depends on the set and clear codes for device, interface and endpoint being
    // consecutive in the USB header. The two codes for "other" lie outside that run and are tested
    // on their own.
    return (f >= URB_FUNCTION_SET_FEATURE_TO_DEVICE && f <= URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT) ||
           f == URB_FUNCTION_SET_FEATURE_TO_OTHER || f == URB_FUNCTION_CLEAR_FEATURE_TO_OTHER;
}

// The transfer buffer of a control or bulk URB: the buffer or the MDL's.
uint8_t *transferBuffer(PVOID buffer, PMDL mdl)
{
    // A plain buffer wins when both are given. Mapping an MDL can yield null, so a null result
    // means either that no buffer was supplied or that the mapping failed; ValidateUrb refuses
    // both when the length is not zero.
    if (buffer)
        return static_cast<uint8_t *>(buffer);
    if (mdl)
        return static_cast<uint8_t *>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    return nullptr;
}

// Everything a control URB says about its transfer, in one place.
struct ControlTransfer {
    // The setup packet as the device model sees it, with wLength derived from the URB's buffer
    // length.
    UsbSetupPacket setup;
    bool in = false;
    // Points into the URB itself, so that controlRequest can write the moved byte count back
    // through it. It is null for a request without a data stage.
    ULONG *length = nullptr;
    uint8_t *buffer = nullptr;
};

// Turns the different control URB layouts into one setup packet, direction and buffer. The
// function must be one that controlShape knows; ValidateUrb turns away the rest.
ControlTransfer describeControl(PURB urb)
{
    ControlTransfer t;
    const USHORT f = urb->UrbHeader.Function;
    // Dereferenced without a test, which is why an unknown function must not get this far.
    const ControlShape shape = *controlShape(f);
    // The control-transfer URBs share the layout of the transfer fields.
    auto &common = urb->UrbControlTransfer;
    t.length = &common.TransferBufferLength;
    t.buffer = transferBuffer(common.TransferBuffer, common.TransferBufferMDL);
    if (f == URB_FUNCTION_CONTROL_TRANSFER) {
        // The 16-bit fields are little-endian in the packet: bytes 80 06 00 01 00 00 12 00 give
        // request type 0x80, request 6, wValue 0x0100, wIndex 0 and wLength 18.
        const UCHAR *p = common.SetupPacket;
        t.setup = {p[0], p[1], static_cast<uint16_t>(p[2] | p[3] << 8), static_cast<uint16_t>(p[4] | p[5] << 8),
                   static_cast<uint16_t>(p[6] | p[7] << 8)};
        t.in = USBD_TRANSFER_DIRECTION(common.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
        // The URB's buffer length replaces the wLength from the packet, so the device is asked for
        // what the buffer can hold.
        t.setup.wLength = static_cast<uint16_t>(std::min<ULONG>(common.TransferBufferLength, 0xFFFF));
        return t;
    }
    t.setup.bmRequestType = shape.requestType;
    t.setup.bRequest = shape.request;
    // A fixed direction overrides the flags; only the vendor and class functions get as far as
    // reading them here.
    t.in = shape.fixedIn || (!shape.fixedOut && USBD_TRANSFER_DIRECTION(common.TransferFlags) == USBD_TRANSFER_DIRECTION_IN);
    // Feature requests have no data stage. Clearing the length and buffer makes wLength 0 below
    // and keeps controlRequest from reading or writing transfer fields for them.
    if (isFeatureFunction(f)) {
        auto &feature = urb->UrbControlFeatureRequest;
        t.setup.wValue = feature.FeatureSelector;
        t.setup.wIndex = feature.Index;
        t.length = nullptr;
        t.buffer = nullptr;
    } else if (f == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || f == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
               f == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT || f == URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE ||
               f == URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE || f == URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT) {
        auto &d = urb->UrbControlDescriptorRequest;
        // The descriptor type goes into the high byte: type 2 with index 0 becomes wValue 0x0200.
        t.setup.wValue = static_cast<uint16_t>(d.DescriptorType << 8 | d.Index);
        t.setup.wIndex = d.LanguageId;
    } else if (f >= URB_FUNCTION_GET_STATUS_FROM_DEVICE && f <= URB_FUNCTION_GET_STATUS_FROM_ENDPOINT) {
        t.setup.wIndex = urb->UrbControlGetStatusRequest.Index;
    } else if (f == URB_FUNCTION_GET_STATUS_FROM_OTHER) {
        t.setup.wIndex = urb->UrbControlGetStatusRequest.Index;
    } else if (f == URB_FUNCTION_GET_INTERFACE) {
        t.setup.wIndex = urb->UrbControlGetInterfaceRequest.Interface;
    } else if (f == URB_FUNCTION_GET_CONFIGURATION) {
        // no value, no index
    } else {
        auto &v = urb->UrbControlVendorClassRequest;
        // The direction bit is added here because the table leaves it out. A class request to an
        // interface with IN flags and no reserved bits becomes 0x21 | 0x80 = 0xA1.
        t.setup.bmRequestType = static_cast<uint8_t>(shape.requestType | v.RequestTypeReservedBits | (t.in ? 0x80 : 0));
        t.setup.bRequest = v.Request;
        t.setup.wValue = v.Value;
        t.setup.wIndex = v.Index;
    }
    // The cap keeps the cast from wrapping: without it a length of 0x10000 would turn into 0.
    t.setup.wLength = t.length ? static_cast<uint16_t>(std::min<ULONG>(*t.length, 0xFFFF)) : 0;
    return t;
}

// Transfer errors that make the host side halt a bulk or interrupt pipe.
bool haltsPipe(USBD_STATUS status)
{
    // Halting codes have both top bits set, and of those only the low-numbered bus errors count
    // here. A stall, 0xC0000004, leaves 4 after masking and halts the pipe; a cancellation,
    // 0xC0010000, leaves 0x10000 and does not. Overrun and underrun are low codes too, so a short
    // transfer that was not allowed also halts its pipe.
    return USBD_HALTED(status) && (static_cast<ULONG>(status) & 0x0FFFFFFF) < 0x100 && status != USBD_STATUS_HALTED;
}

// The device model may name an exact NTSTATUS; without one the USBD status is translated.
NTSTATUS replyNtStatus(const UsbDeviceReply &reply)
{
    return reply.ntStatus ? *reply.ntStatus : NtStatusFromUsbdStatus(reply.status);
}

// The one way to the model for control transfers. A disconnected device answers with an ordinary
// failed reply, so callers handle removal like any other error.
UsbDeviceReply deviceControl(HubDevice *device, const UsbSetupPacket &setup, std::span<const uint8_t> out)
{
    if (!device->connected)
        return UsbDeviceReply::failed(USBD_STATUS_DEVICE_GONE);
    return device->model->control(setup, out);
}

// Fills in what is known before the reply. Endpoint zero is logged with its direction bit, as 0x80
// or 0x00; the caller adds the status and any data.
UsbTransferRecord controlRecord(USHORT function, const UsbSetupPacket &setup)
{
    UsbTransferRecord r;
    r.urbFunction = function;
    r.control = true;
    r.setup = setup;
    r.in = setup.isIn();
    r.endpoint = setup.isIn() ? 0x80 : 0x00;
    r.requestedLength = setup.wLength;
    return r;
}

// A control transfer of the hub's own (a selection's SET_CONFIGURATION, a
// pipe reset's CLEAR_FEATURE): logged under the URB that caused it.
UsbDeviceReply hubControl(HubDevice *device, USHORT function, UsbSetupPacket setup)
{
    // The empty span stands for the missing data stage; setups passed here carry wLength 0.
    UsbDeviceReply reply = deviceControl(device, setup, {});
    UsbTransferRecord r = controlRecord(function, setup);
    // A pending reply is logged as well, unlike in controlRequest, which records a transfer only
    // once it has an answer.
    r.usbdStatus = reply.pending ? USBD_STATUS_PENDING : reply.status;
    r.status = reply.pending ? STATUS_PENDING : replyNtStatus(reply);
    device->hc->record(device, std::move(r));
    return reply;
}

// Closes the pipes of one interface, or of all interfaces when no number is given. Requests taken
// off those pipes are added to ended for the caller to deal with.
void closePipes(HubDevice *device, std::optional<uint8_t> interfaceNumber, std::vector<HubRequest *> &ended)
{
    for (auto it = device->pipes.begin(); it != device->pipes.end();) {
        if (interfaceNumber && (*it)->interfaceNumber != *interfaceNumber) {
            ++it;
            continue;
        }
        // The requests are taken while the pipe is still in the list, and before the move below
        // empties the pointer that this call passes on.
        device->hc->takeRequests(device, it->get(), USBD_STATUS_CANCELED, STATUS_CANCELLED, ended);
        // The pipe is kept rather than freed. As long as it stays allocated, no new pipe can get
        // the same address, so an old pipe handle cannot come to mean a different pipe.
        device->closedPipes.push_back(std::move(*it));
        it = device->pipes.erase(it);
    }
    if (interfaceNumber)
        device->interfaceHandles.erase(*interfaceNumber);
    else
        device->interfaceHandles.clear();
}

// Opens the pipes of a setting and fills its interface entry.
void openInterface(HubDevice *device, const InterfaceSetting &setting, USBD_INTERFACE_INFORMATION *entry)
{
    const USB_INTERFACE_DESCRIPTOR *d = setting.interface;
    // Only the address matters: a one-byte allocation gives a unique handle value that lasts as
    // long as the map owns it.
    auto handle = std::make_unique<char>();
    entry->InterfaceHandle = handle.get();
    device->interfaceHandles[d->bInterfaceNumber] = std::move(handle);
    entry->Class = d->bInterfaceClass;
    entry->SubClass = d->bInterfaceSubClass;
    entry->Protocol = d->bInterfaceProtocol;
    entry->Reserved = 0;
    entry->NumberOfPipes = static_cast<ULONG>(setting.endpoints.size());
    // Writing Pipes[i] for each endpoint needs an entry long enough for them all, which
    // checkInterfaceEntry has established for this setting.
    for (size_t i = 0; i < setting.endpoints.size(); ++i) {
        const USB_ENDPOINT_DESCRIPTOR *e = setting.endpoints[i];
        USBD_PIPE_INFORMATION &info = entry->Pipes[i];
        auto pipe = std::make_unique<HubPipe>();
        pipe->interfaceNumber = d->bInterfaceNumber;
        // Bits 0 to 10 hold the packet size and the bits above them hold extra transactions per
        // microframe: 0x1400 becomes 0x400, or 1024 bytes.
        info.MaximumPacketSize = static_cast<USHORT>(e->wMaxPacketSize & 0x7FF);
        info.EndpointAddress = e->bEndpointAddress;
        info.Interval = e->bInterval;
        info.PipeType = static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
        // A limit set by the caller is kept, and zero selects 4096. ValidateUrb later refuses bulk
        // and interrupt transfers above this value.
        if (info.MaximumTransferSize == 0)
            info.MaximumTransferSize = 4096;
        // The handle is the pipe's own address. It is set before info is copied into the pipe, so
        // the pipe's copy contains it too.
        info.PipeHandle = pipe.get();
        pipe->info = info;
        device->pipes.push_back(std::move(pipe));
    }
}

// Checks one entry in the caller's URB and finds the setting it names. Each test makes the next
// read possible: first the entry's header, then its full length, then the room for its pipes.
USBD_STATUS checkInterfaceEntry(std::span<const uint8_t> configuration, const uint8_t *urbBase, ULONG offset,
                                ULONG urbLength, std::optional<InterfaceSetting> *setting)
{
    // With an offset of 40, the URB must be at least 64 bytes long before the entry's fields can
    // be read.
    if (offset + kInterfaceEntryHeader > urbLength)
        return USBD_STATUS_INVALID_PARAMETER;
    auto entry = reinterpret_cast<const USBD_INTERFACE_INFORMATION *>(urbBase + offset);
    // The lower bound also guarantees progress: a length of 0 would leave the walk in
    // checkSelectConfiguration at the same entry.
    if (entry->Length < kInterfaceEntryHeader || offset + entry->Length > urbLength)
        return USBD_STATUS_INVALID_PARAMETER;
    // Entries follow one another: a length that is no multiple of the
    // entry's alignment would put the next one where it cannot be read.
    if (entry->Length % alignof(USBD_INTERFACE_INFORMATION) != 0)
        return USBD_STATUS_INVALID_PARAMETER;
    *setting = FindInterfaceSetting(configuration, entry->InterfaceNumber, entry->AlternateSetting);
    if (!*setting)
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    // The caller may have sized the entry for another setting. With 24-byte pipe records, two
    // endpoints need 24 + 2 * 24 = 72 bytes, and openInterface fills them all in.
    if (entry->Length < GET_USBD_INTERFACE_SIZE((*setting)->endpoints.size()))
        return USBD_STATUS_INVALID_PARAMETER;
    return USBD_STATUS_SUCCESS;
}

// The span is as long as wTotalLength says, so d must not be null and that many bytes must be
// readable behind it.
std::span<const uint8_t> descriptorBytes(const USB_CONFIGURATION_DESCRIPTOR *d)
{
    return {reinterpret_cast<const uint8_t *>(d), d->wTotalLength};
}

// Runs before anything is sent to the device, so a malformed selection leaves the present
// configuration alone.
USBD_STATUS checkSelectConfiguration(PURB urb)
{
    auto &s = urb->UrbSelectConfiguration;
    if (urb->UrbHeader.Length < kSelectConfigurationHeader)
        return USBD_STATUS_INVALID_PARAMETER;
    const USB_CONFIGURATION_DESCRIPTOR *d = s.ConfigurationDescriptor;
    // No descriptor is the request to unconfigure, which has no interface entries to check.
    if (!d)
        return USBD_STATUS_SUCCESS;
    if (d->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || d->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        d->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    // Entries lie back to back. If the first is 72 bytes long, the second starts at 40 + 72 = 112,
    // and the URB must reach at least 136 for its header.
    ULONG offset = kSelectConfigurationHeader;
    for (unsigned i = 0; i < d->bNumInterfaces; ++i) {
        std::optional<InterfaceSetting> setting;
        USBD_STATUS status = checkInterfaceEntry(descriptorBytes(d), reinterpret_cast<const uint8_t *>(urb), offset,
                                                 urb->UrbHeader.Length, &setting);
        if (status != USBD_STATUS_SUCCESS)
            return status;
        // Length may be added only because the check above has kept it inside the URB.
        offset += reinterpret_cast<const USBD_INTERFACE_INFORMATION *>(reinterpret_cast<const uint8_t *>(urb) + offset)->Length;
    }
    return USBD_STATUS_SUCCESS;
}

// Asks the device first and changes the hub's own state only after the answer. Until then, and
// when the device refuses a new configuration, the old pipes and handles remain in force.
UrbOutcome selectConfiguration(HubDevice *device, HubRequest *request, std::vector<HubRequest *> &ended)
{
    PURB urb = request->urb;
    auto &s = urb->UrbSelectConfiguration;
    const USB_CONFIGURATION_DESCRIPTOR *d = s.ConfigurationDescriptor;
    // Configuration value 0 is how USB returns a device to its unconfigured state.
    UsbSetupPacket setup{0x00, USB_REQUEST_SET_CONFIGURATION, static_cast<uint16_t>(d ? d->bConfigurationValue : 0), 0, 0};
    UsbDeviceReply reply = hubControl(device, URB_FUNCTION_SELECT_CONFIGURATION, setup);
    // Nothing has been changed yet, so the request can be left as it is. Stuck marks a reply that
    // will never come, Waiting one that still may.
    if (reply.pending)
        return reply.neverCompletes ? UrbOutcome::Stuck : UrbOutcome::Waiting;
    if (!d) {
        // Unconfigure: the pipes go whatever the device said.
        closePipes(device, std::nullopt, ended);
        device->configurationHandle.reset();
        device->activeConfiguration.clear();
        SetRequestStatus(request, reply.status, replyNtStatus(reply));
        return UrbOutcome::Done;
    }
    if (reply.status != USBD_STATUS_SUCCESS) {
        SetRequestStatus(request, reply.status, replyNtStatus(reply));
        return UrbOutcome::Done;
    }
    // The old pipes must go before the new ones are opened, since this call closes every pipe on
    // the device.
    closePipes(device, std::nullopt, ended);
    auto bytes = descriptorBytes(d);
    // The hub keeps its own copy, because later interface selections search it when the caller's
    // descriptor may be gone.
    device->activeConfiguration.assign(bytes.begin(), bytes.end());
    // The new byte is allocated before the old one is released, so the new handle differs from the
    // one it replaces and a selection with the old handle is refused.
    device->configurationHandle = std::make_unique<char>();
    ULONG offset = kSelectConfigurationHeader;
    uint8_t *base = reinterpret_cast<uint8_t *>(urb);
    for (unsigned i = 0; i < d->bNumInterfaces; ++i) {
        auto entry = reinterpret_cast<USBD_INTERFACE_INFORMATION *>(base + offset);
        auto setting = FindInterfaceSetting(device->activeConfiguration, entry->InterfaceNumber, entry->AlternateSetting);
        // Setting 0 is in force after SET_CONFIGURATION, so only another setting needs a request
        // of its own.
        if (entry->AlternateSetting != 0) {
            UsbSetupPacket alt{0x01, USB_REQUEST_SET_INTERFACE, entry->AlternateSetting, entry->InterfaceNumber, 0};
            hubControl(device, URB_FUNCTION_SELECT_CONFIGURATION, alt);
        }
        // The setting is used without a test: the same entry was looked up in the same descriptor
        // by checkSelectConfiguration.
        openInterface(device, *setting, entry);
        offset += entry->Length;
    }
    s.ConfigurationHandle = device->configurationHandle.get();
    SetRequestStatus(request, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    return UrbOutcome::Done;
}

// Checks against the configuration that is active at this moment; selectInterface looks again when
// the request runs.
USBD_STATUS checkSelectInterface(HubDevice *device, PURB urb)
{
    auto &s = urb->UrbSelectInterface;
    // The header and the fixed part of the entry make 32 + 24 = 56 bytes at the least.
    if (urb->UrbHeader.Length < kSelectInterfaceHeader + kInterfaceEntryHeader)
        return USBD_STATUS_INVALID_PARAMETER;
    // The first test matters for an unconfigured device, where a null handle from the caller would
    // otherwise equal the hub's null pointer.
    if (!device->configurationHandle || s.ConfigurationHandle != device->configurationHandle.get())
        return USBD_STATUS_INVALID_PARAMETER;
    std::optional<InterfaceSetting> setting;
    return checkInterfaceEntry(device->activeConfiguration, reinterpret_cast<const uint8_t *>(urb),
                               kSelectInterfaceHeader, urb->UrbHeader.Length, &setting);
}

UrbOutcome selectInterface(HubDevice *device, HubRequest *request, std::vector<HubRequest *> &ended)
{
    auto &s = request->urb->UrbSelectInterface;
    USBD_INTERFACE_INFORMATION *entry = &s.Interface;
    // The configuration may have changed since the request was checked.
    auto setting = s.ConfigurationHandle == device->configurationHandle.get() && device->configurationHandle
                       ? FindInterfaceSetting(device->activeConfiguration, entry->InterfaceNumber, entry->AlternateSetting)
                       : std::nullopt;
    // Covers a stale handle, an unconfigured device and a setting that the active configuration
    // lacks. Nothing has been sent to the device at this point.
    if (!setting) {
        SetRequestStatus(request, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        return UrbOutcome::Done;
    }
    // SET_INTERFACE carries the alternate setting in wValue and the interface number in wIndex.
    UsbSetupPacket setup{0x01, USB_REQUEST_SET_INTERFACE, entry->AlternateSetting, entry->InterfaceNumber, 0};
    UsbDeviceReply reply = hubControl(device, URB_FUNCTION_SELECT_INTERFACE, setup);
    if (reply.pending)
        return reply.neverCompletes ? UrbOutcome::Stuck : UrbOutcome::Waiting;
    if (reply.status != USBD_STATUS_SUCCESS) {
        SetRequestStatus(request, reply.status, replyNtStatus(reply));
        return UrbOutcome::Done;
    }
    // Only this interface's pipes close; the others keep their handles and requests. Opening first
    // would be wrong, as the new pipes have the same interface number and would be closed along
    // with the old.
    closePipes(device, entry->InterfaceNumber, ended);
    openInterface(device, *setting, entry);
    SetRequestStatus(request, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    return UrbOutcome::Done;
}

// Runs a control URB in one exchange with the model. A pending reply leaves the URB untouched and
// writes no record, so both happen only when the transfer has its result.
UrbOutcome controlRequest(HubDevice *device, HubRequest *request)
{
    PURB urb = request->urb;
    ControlTransfer t = describeControl(urb);
    std::span<const uint8_t> out;
    // Without OUT data the span stays empty, and the moved count below is then 0.
    if (!t.in && t.length && t.buffer)
        out = {t.buffer, *t.length};
    UsbDeviceReply reply = deviceControl(device, t.setup, out);
    if (reply.pending)
        return reply.neverCompletes ? UrbOutcome::Stuck : UrbOutcome::Waiting;
    UsbTransferRecord r = controlRecord(urb->UrbHeader.Function, t.setup);
    r.in = t.in;
    // Replaces the wLength that controlRecord entered with the URB's own length, which is read
    // before it is overwritten further down.
    r.requestedLength = t.length ? *t.length : 0;
    USBD_STATUS status = reply.status;
    NTSTATUS nt = replyNtStatus(reply);
    ULONG moved = 0;
    if (t.in) {
        ULONG room = t.length ? *t.length : 0;
        // Never more than the buffer holds. If 64 bytes were asked for and the device returns 18,
        // 18 are copied and the URB's length becomes 18; a short control reply is not an error.
        moved = static_cast<ULONG>(std::min<size_t>(room, reply.data.size()));
        if (moved && t.buffer)
            memcpy(t.buffer, reply.data.data(), moved);
        r.data.assign(reply.data.begin(), reply.data.begin() + moved);
        // The bytes that fit have already been delivered; only the status changes, and it replaces
        // any NTSTATUS the model named.
        if (reply.data.size() > room && status == USBD_STATUS_SUCCESS) {
            // More data than asked for: the device babbled.
            status = USBD_STATUS_DATA_OVERRUN;
            nt = NtStatusFromUsbdStatus(status);
        }
    } else {
        moved = static_cast<ULONG>(out.size());
        // A device may report that it took only part of the data, and the count is capped at what
        // was offered.
        if (reply.accepted)
            moved = std::min<ULONG>(moved, *reply.accepted);
        r.data.assign(out.begin(), out.begin() + moved);
    }
    if (t.length)
        *t.length = moved;
    r.actualLength = moved;
    r.usbdStatus = status;
    r.status = nt;
    device->hc->record(device, std::move(r));
    SetRequestStatus(request, status, nt);
    return UrbOutcome::Done;
}

// IN transfers are collected packet by packet and can stop midway to wait for the device; OUT
// transfers are handed over whole. Progress is kept in the request, so a later run of the same
// request goes on behind the bytes already received.
UrbOutcome bulkTransfer(HubDevice *device, HubRequest *request)
{
    auto &b = request->urb->UrbBulkOrInterruptTransfer;
    HubPipe *pipe = request->pipe;
    const uint8_t address = pipe->info.EndpointAddress;
    const bool in = USB_ENDPOINT_DIRECTION_IN(address) != 0;
    // At least 1, because with a packet size of 0 an empty packet would not count as short and the
    // IN loop might not end.
    const uint16_t packet = std::max<uint16_t>(pipe->info.MaximumPacketSize, 1);
    uint8_t *buffer = transferBuffer(b.TransferBuffer, b.TransferBufferMDL);
    // Copied because the URB field is overwritten with the actual count at the end. A waiting
    // transfer leaves the field alone, so the next run reads the full length again.
    const ULONG length = b.TransferBufferLength;

    USBD_STATUS status = USBD_STATUS_SUCCESS;
    std::optional<NTSTATUS> nt;
    if (!device->connected) {
        status = USBD_STATUS_DEVICE_GONE;
    } else if (pipe->halted) {
        status = USBD_STATUS_ENDPOINT_HALTED;
    } else if (in) {
        // Each packet takes its bus slot as it comes, also those of a
        // transfer that then waits for the device.
        uint32_t packets = 0;
        // Reserves time for the packets counted since the last reservation. With none counted, the
        // due time from an earlier run stays as it was.
        auto takeBusTime = [&] {
            if (packets)
                request->busDue = ReserveBusTime(device->bus, device->hc->machine.now(), packets);
            packets = 0;
        };
        for (;;) {
            // Asked for even when the length is 0: the model still gets one packet request, and an
            // empty reply then ends the transfer with success.
            UsbDeviceReply reply = device->model->inPacket(address, packet);
            if (reply.pending) {
                takeBusTime();
                return reply.neverCompletes ? UrbOutcome::Stuck : UrbOutcome::Waiting;
            }
            ++packets;
            // Take 1000 bytes in packets of 512. The first packet leaves room for 488. A second of
            // 488 completes the transfer, one of 300 ends it short at 812, and one of 512 delivers
            // 488 and counts as an overrun.
            size_t room = length - request->transferred;
            size_t take = std::min(room, reply.data.size());
            if (take && buffer)
                memcpy(buffer + request->transferred, reply.data.data(), take);
            request->gathered.insert(request->gathered.end(), reply.data.begin(), reply.data.begin() + take);
            request->transferred += static_cast<uint32_t>(take);
            // Data that came with a failing reply has been stored above and is included in the
            // count.
            if (reply.status != USBD_STATUS_SUCCESS) {
                status = reply.status;
                nt = reply.ntStatus;
                break;
            }
            if (reply.data.size() > room || reply.data.size() > packet) {
                status = USBD_STATUS_DATA_OVERRUN;  // babble
                break;
            }
            // Tested before the full-length check below, and a short packet that exactly fills the
            // buffer is a success even without the short-transfer flag.
            if (reply.data.size() < packet) {
                // A short (or zero-length) packet ends the transfer.
                if (request->transferred < length && !(b.TransferFlags & USBD_SHORT_TRANSFER_OK))
                    status = USBD_STATUS_DATA_UNDERRUN;
                break;
            }
            // A full buffer ends the transfer without waiting for a zero-length packet: 1024 bytes
            // in packets of 512 take two packets.
            if (request->transferred == length)
                break;
        }
        takeBusTime();
    } else {
        // A null buffer gives an empty span; ValidateUrb lets that through only for a length of 0.
        std::span<const uint8_t> data{buffer, buffer ? length : 0};
        UsbDeviceReply reply = device->model->outTransfer(address, data);
        if (reply.pending)
            return reply.neverCompletes ? UrbOutcome::Stuck : UrbOutcome::Waiting;
        // A device that fails the transfer without saying how far it got
        // took none of it.
        ULONG taken = reply.accepted                          ? std::min<ULONG>(*reply.accepted, length)
                      : reply.status == USBD_STATUS_SUCCESS ? length
                                                            : 0;
        // Assigned rather than added, since every run offers the whole buffer again.
        request->transferred = taken;
        request->gathered.assign(data.begin(), data.begin() + std::min<size_t>(taken, data.size()));
        request->busDue = ReserveBusTime(device->bus, device->hc->machine.now(), PacketsFor(taken, packet));
        status = reply.status;
        nt = reply.ntStatus;
    }
    // From here on, transfers on this pipe fail without reaching the model until resetPipe clears
    // the flag.
    if (haltsPipe(status))
        pipe->halted = true;
    b.TransferBufferLength = request->transferred;
    // An NTSTATUS from the model wins. The overrun and underrun found by the loop set none, so
    // theirs is derived from the USBD status.
    NTSTATUS finalStatus = nt ? *nt : NtStatusFromUsbdStatus(status);

    UsbTransferRecord r;
    r.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    r.endpoint = address;
    r.in = in;
    r.requestedLength = length;
    r.actualLength = request->transferred;
    r.data = request->gathered;
    r.usbdStatus = status;
    r.status = finalStatus;
    // The record is stamped with the bus due time if that lies ahead, otherwise with the present.
    device->hc->record(device, std::move(r), std::max(request->busDue, device->hc->machine.now()));
    SetRequestStatus(request, status, finalStatus);
    return UrbOutcome::Done;
}

// Two separate things can be reset: the hub's halted flag and the stall in the device.
// SYNC_RESET_PIPE clears the first, SYNC_CLEAR_STALL the second, and the combined function both.
UrbOutcome resetPipe(HubDevice *device, HubRequest *request)
{
    HubPipe *pipe = request->pipe;
    const USHORT f = request->urb->UrbHeader.Function;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    NTSTATUS nt = STATUS_SUCCESS;
    // Cleared before the device is asked, so the flag stays clear even if CLEAR_FEATURE then fails
    // or waits.
    if (f != URB_FUNCTION_SYNC_CLEAR_STALL)
        pipe->halted = false;
    if (f != URB_FUNCTION_SYNC_RESET_PIPE) {
        // The endpoint address in wIndex includes the direction bit, so 0x81 and 0x01 are cleared
        // separately.
        UsbSetupPacket setup{0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe->info.EndpointAddress, 0};
        UsbDeviceReply reply = hubControl(device, f, setup);
        if (reply.pending)
            return reply.neverCompletes ? UrbOutcome::Stuck : UrbOutcome::Waiting;
        status = reply.status;
        nt = replyNtStatus(reply);
    }
    SetRequestStatus(request, status, nt);
    return UrbOutcome::Done;
}

}  // namespace

// Enters the result in both the URB and the IRP, but does not complete the IRP.
void SetRequestStatus(HubRequest *request, USBD_STATUS usbd, NTSTATUS status)
{
    request->urb->UrbHeader.Status = usbd;
    request->irp->IoStatus.Status = status;
    // The byte count of a transfer is reported in the URB, not here.
    request->irp->IoStatus.Information = 0;
    if (usbd == USBD_STATUS_CANCELED || usbd == USBD_STATUS_DEVICE_GONE) {
        // What a bulk IN transfer had gathered before it ended.
        if (request->urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
            request->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = request->transferred;
    }
}

// Checks a URB without running it and picks its queue. The pipe is set only for functions that
// name one, and functions that choose no other queue use the control queue.
USBD_STATUS ValidateUrb(HubDevice *device, PURB urb, HubPipe **pipe, int *queue)
{
    *pipe = nullptr;
    *queue = kControlQueue;
    const USHORT length = urb->UrbHeader.Length;
    const USHORT f = urb->UrbHeader.Function;
    if (length < sizeof(struct _URB_HEADER))
        return USBD_STATUS_INVALID_PARAMETER;
    switch (f) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return checkSelectConfiguration(urb);
    case URB_FUNCTION_SELECT_INTERFACE:
        return checkSelectInterface(device, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        // The two functions that send CLEAR_FEATURE go to the control queue, in turn with other
        // control transfers. Abort and plain reset send the device nothing and use the hub queue.
        if (length < kPipeUrbLength)
            return USBD_STATUS_INVALID_PARAMETER;
        *pipe = device->findPipe(urb->UrbPipeRequest.PipeHandle);
        if (!*pipe)
            return USBD_STATUS_INVALID_PIPE_HANDLE;
        *queue = f == URB_FUNCTION_ABORT_PIPE || f == URB_FUNCTION_SYNC_RESET_PIPE ? kHubQueue : kControlQueue;
        return USBD_STATUS_SUCCESS;
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        // Only the part up to the end of FrameNumber is required, since that is all ExecuteUrb
        // writes.
        if (length < offsetof(struct _URB_GET_CURRENT_FRAME_NUMBER, FrameNumber) + sizeof(ULONG))
            return USBD_STATUS_INVALID_PARAMETER;
        *queue = kHubQueue;
        return USBD_STATUS_SUCCESS;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        if (length < kBulkUrbLength)
            return USBD_STATUS_INVALID_PARAMETER;
        auto &b = urb->UrbBulkOrInterruptTransfer;
        *pipe = device->findPipe(b.PipeHandle);
        if (!*pipe)
            return USBD_STATUS_INVALID_PIPE_HANDLE;
        // The handle may belong to an open pipe of another type, which this function cannot serve.
        USBD_PIPE_TYPE type = (*pipe)->info.PipeType;
        if (type != UsbdPipeTypeBulk && type != UsbdPipeTypeInterrupt)
            return USBD_STATUS_INVALID_PIPE_HANDLE;
        // A zero-length transfer needs no buffer.
        if (b.TransferBufferLength && !transferBuffer(b.TransferBuffer, b.TransferBufferMDL))
            return USBD_STATUS_INVALID_PARAMETER;
        if (b.TransferBufferLength > (*pipe)->info.MaximumTransferSize)
            return USBD_STATUS_INVALID_PARAMETER;
        *queue = (*pipe)->info.EndpointAddress;
        // The endpoint address serves as queue number, so the IN and OUT sides of one endpoint
        // number queue apart.
        return USBD_STATUS_SUCCESS;
    }
    default:
        break;
    }
    // Known functions that are not modelled are told apart from codes that mean nothing to the
    // hub.
    if (!controlShape(f))
        return f == URB_FUNCTION_ISOCH_TRANSFER || f == URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR
                   ? USBD_STATUS_NOT_SUPPORTED
                   : USBD_STATUS_INVALID_URB_FUNCTION;
    if (length < kControlUrbLength)
        return USBD_STATUS_INVALID_PARAMETER;
    auto &c = urb->UrbControlTransfer;
    if (f == URB_FUNCTION_CONTROL_TRANSFER && c.PipeHandle && !(c.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER))
        return USBD_STATUS_INVALID_PIPE_HANDLE;  // the hub knows no other control pipe
    // Feature requests are left out because describeControl ignores their transfer fields, so
    // stray values there do no harm.
    if (!isFeatureFunction(f)) {
        // wLength has 16 bits, so a longer transfer could not be expressed in the setup packet.
        if (c.TransferBufferLength > 0xFFFF)
            return USBD_STATUS_INVALID_PARAMETER;
        if (c.TransferBufferLength && !transferBuffer(c.TransferBuffer, c.TransferBufferMDL))
            return USBD_STATUS_INVALID_PARAMETER;
    }
    return USBD_STATUS_SUCCESS;
}

// Runs a URB that ValidateUrb has accepted. Done means the request has its status; with Waiting or
// Stuck it has none yet. Other requests that this one ended, through an abort or closed pipes, are
// handed back in sideEffects.
UrbOutcome ExecuteUrb(HubDevice *device, HubRequest *request, std::vector<HubRequest *> &sideEffects)
{
    PURB urb = request->urb;
    const USHORT f = urb->UrbHeader.Function;
    // The device may have left while the request was queued, so the connection is tested again at
    // the start of each run.
    if (!device->connected) {
        SetRequestStatus(request, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
        return UrbOutcome::Done;
    }
    switch (f) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return selectConfiguration(device, request, sideEffects);
    case URB_FUNCTION_SELECT_INTERFACE:
        return selectInterface(device, request, sideEffects);
    case URB_FUNCTION_ABORT_PIPE: {
        // The aborted transfers are collected first, and the abort itself then succeeds even if
        // the pipe had none.
        device->hc->takeRequests(device, request->pipe, USBD_STATUS_CANCELED, STATUS_CANCELLED, sideEffects);
        UsbTransferRecord r;
        r.urbFunction = f;
        r.endpoint = request->pipe->info.EndpointAddress;
        device->hc->record(device, std::move(r));
        SetRequestStatus(request, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
        return UrbOutcome::Done;
    }
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return resetPipe(device, request);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        // The clock counts in units of 100 nanoseconds, so 10000 make a millisecond: 12345678
        // units give frame 1234.
        urb->UrbGetCurrentFrameNumber.FrameNumber =
            static_cast<ULONG>(device->hc->machine.now().count() / 10000);  // one frame per millisecond
        SetRequestStatus(request, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
        return UrbOutcome::Done;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return bulkTransfer(device, request);
    default:
        // What remains is a control request, as ValidateUrb refuses functions without a control
        // shape; describeControl depends on that.
        return controlRequest(device, request);
    }
}

}  // namespace tq58::usb
