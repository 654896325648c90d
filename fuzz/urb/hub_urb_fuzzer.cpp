// URBs submitted to the simulated hub, as a function driver submits them:
// IOCTL_INTERNAL_USB_SUBMIT_URB on the PDO of a handset whose configuration
// is selected. Each URB lives in a buffer exactly as long as the URB says it
// is, so any read or write past it is an AddressSanitizer report; the hub
// must refuse a malformed URB, never reach past it.
//
// Input: byte 0 picks the handset's shape; then records, each:
//   flags   bits 0-1 the pipe or configuration handle: 0 as the bytes say,
//           1 null, 2 the open pipe chosen by `pipe`, 3 the configuration
//           handle; bit 2 a transfer buffer (TransferBufferLength bytes, at
//           most 4096); bit 3 through an MDL; bit 4 cancel the request when
//           it is still pending; bits 5-6 a selection's descriptor: 0 null,
//           1 the device's own configuration, 2 descriptor bytes from the
//           input (a length byte, then the bytes)
//   pipe    which open pipe
//   length  two bytes, little endian: the URB's size (4..2048), which also
//           becomes UrbHeader.Length
//   the URB's bytes
// Pointers in a URB are the caller's promise and cannot be checked by the
// hub, so the fuzzer never supplies raw pointers, only raw handles.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_machine.h"
#include "handset/handset_device.h"
#include "sim/usb.h"
#include "usb/host_controller.h"

namespace {

using namespace tq58;

constexpr size_t kMinimumUrb = 4; // Length and Function
constexpr size_t kMaximumUrb = 2048;
constexpr ULONG kMaximumTransfer = 4096;
constexpr size_t kMaximumRecords = 8;

// The fields every transfer URB keeps at the same place.
constexpr size_t kHandleOffset = offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle);
constexpr size_t kLengthOffset = offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength);
constexpr size_t kBufferOffset = offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer);
constexpr size_t kMdlOffset = offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL);
constexpr size_t kLinkOffset = offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, UrbLink);
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, TransferBuffer) == kBufferOffset);
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferMDL) == kMdlOffset);
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength) == kLengthOffset);
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, UrbLink) == kLinkOffset);
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, ConfigurationDescriptor) == kHandleOffset);
static_assert(offsetof(struct _URB_SELECT_INTERFACE, ConfigurationHandle) == kHandleOffset);
static_assert(offsetof(struct _URB_PIPE_REQUEST, PipeHandle) == kHandleOffset);

struct Submitted {
    std::unique_ptr<uint8_t[]> urb;
    std::unique_ptr<uint8_t[]> buffer;
    std::unique_ptr<uint8_t[]> descriptor;
    PMDL mdl = nullptr;
    PIRP irp = nullptr;
    bool done = false;
};

NTSTATUS MarkDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    static_cast<Submitted *>(context)->done = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void submit(PDEVICE_OBJECT pdo, Submitted &request)
{
    request.irp = IoAllocateIrp(pdo->StackSize, FALSE);
    request.irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = request.urb.get();
    IoSetCompletionRoutine(request.irp, MarkDone, &request, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, request.irp);
}

template <class T> void store(uint8_t *urb, size_t size, size_t offset, T value)
{
    if (offset + sizeof(T) <= size)
        std::memcpy(urb + offset, &value, sizeof(T));
}

template <class T> T load(const uint8_t *urb, size_t size, size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= size)
        std::memcpy(&value, urb + offset, sizeof(T));
    return value;
}

bool isPipeRequest(USHORT function)
{
    return function == URB_FUNCTION_ABORT_PIPE || function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL ||
           function == URB_FUNCTION_SYNC_RESET_PIPE || function == URB_FUNCTION_SYNC_CLEAR_STALL;
}

bool hasNoTransfer(USHORT function)
{
    return function == URB_FUNCTION_SELECT_CONFIGURATION || function == URB_FUNCTION_SELECT_INTERFACE ||
           isPipeRequest(function) ||
           (function >= URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL && function <= URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
}

// The device's configuration selected with every interface in setting 0, as
// the framework selects it; the open pipes and the configuration handle.
struct Selection {
    std::vector<USBD_PIPE_HANDLE> pipes;
    USBD_CONFIGURATION_HANDLE configuration = nullptr;
};

Selection selectDefault(sim::Machine &machine, PDEVICE_OBJECT pdo, std::vector<uint8_t> &configuration)
{
    Selection selection;
    auto *descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    std::vector<PUSB_INTERFACE_DESCRIPTOR> interfaces;
    for (size_t offset = descriptor->bLength; offset + 2 <= configuration.size() && configuration[offset] >= 2;
         offset += configuration[offset]) {
        auto *interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(&configuration[offset]);
        if (interface->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE && interface->bAlternateSetting == 0)
            interfaces.push_back(interface);
    }
    size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (auto *interface : interfaces)
        size += GET_USBD_INTERFACE_SIZE(interface->bNumEndpoints);
    Submitted request;
    request.urb = std::make_unique<uint8_t[]>(size);
    std::memset(request.urb.get(), 0, size);
    auto urb = reinterpret_cast<PURB>(request.urb.get());
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), descriptor);
    auto *entry = &urb->UrbSelectConfiguration.Interface;
    for (auto *interface : interfaces) {
        entry->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(interface->bNumEndpoints));
        entry->InterfaceNumber = interface->bInterfaceNumber;
        for (unsigned i = 0; i < interface->bNumEndpoints; ++i)
            entry->Pipes[i].MaximumTransferSize = kMaximumTransfer;
        entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t *>(entry) + entry->Length);
    }
    submit(pdo, request);
    machine.runUntil([&] { return request.done; }, std::chrono::seconds(10));
    if (!request.done)
        fuzz::crash("the hub did not complete the handset's own selection");
    if (NT_SUCCESS(request.irp->IoStatus.Status)) {
        selection.configuration = urb->UrbSelectConfiguration.ConfigurationHandle;
        entry = &urb->UrbSelectConfiguration.Interface;
        for (size_t i = 0; i < interfaces.size(); ++i) {
            for (unsigned p = 0; p < entry->NumberOfPipes; ++p)
                selection.pipes.push_back(entry->Pipes[p].PipeHandle);
            entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t *>(entry) + entry->Length);
        }
    }
    IoFreeIrp(request.irp);
    return selection;
}

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    size_t left() const { return size_ - at_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    const uint8_t *take(size_t n)
    {
        const uint8_t *p = data_ + at_;
        at_ += n;
        return p;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// Builds one record's URB and what it points to; false when the input ends.
bool build(Reader &in, const Selection &selection, const std::vector<uint8_t> &configuration, Submitted &request,
           bool &cancel)
{
    if (in.left() < 4)
        return false;
    uint8_t flags = in.byte();
    uint8_t pipe = in.byte();
    size_t size = in.byte();
    size |= static_cast<size_t>(in.byte()) << 8;
    size = std::clamp(size, kMinimumUrb, kMaximumUrb);
    if (in.left() < size)
        return false;
    request.urb = std::make_unique<uint8_t[]>(size);
    uint8_t *urb = request.urb.get();
    std::memcpy(urb, in.take(size), size);
    store<USHORT>(urb, size, offsetof(struct _URB_HEADER, Length), static_cast<USHORT>(size));
    const USHORT function = load<USHORT>(urb, size, offsetof(struct _URB_HEADER, Function));
    cancel = (flags & 0x10) != 0;

    if (function == URB_FUNCTION_SELECT_CONFIGURATION) {
        PVOID descriptor = nullptr;
        switch ((flags >> 5) & 3) {
        case 1:
            request.descriptor = std::make_unique<uint8_t[]>(configuration.size());
            std::memcpy(request.descriptor.get(), configuration.data(), configuration.size());
            descriptor = request.descriptor.get();
            break;
        case 2: {
            // A caller's descriptor holds at least its header and no more
            // than it says.
            size_t length = std::min<size_t>(in.byte(), in.left());
            const uint8_t *bytes = in.take(length);
            size_t allocated = std::max<size_t>(length, sizeof(USB_CONFIGURATION_DESCRIPTOR));
            request.descriptor = std::make_unique<uint8_t[]>(allocated);
            std::memset(request.descriptor.get(), 0, allocated);
            std::memcpy(request.descriptor.get(), bytes, length);
            auto *header = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(request.descriptor.get());
            header->wTotalLength = static_cast<USHORT>(std::min<size_t>(header->wTotalLength, allocated));
            descriptor = request.descriptor.get();
            break;
        }
        default:
            break;
        }
        store<PVOID>(urb, size, kHandleOffset, descriptor);
        return true;
    }

    switch (flags & 3) {
    case 1:
        store<PVOID>(urb, size, kHandleOffset, nullptr);
        break;
    case 2:
        store<PVOID>(urb, size, kHandleOffset,
                     selection.pipes.empty() ? nullptr : selection.pipes[pipe % selection.pipes.size()]);
        break;
    case 3:
        store<PVOID>(urb, size, kHandleOffset, selection.configuration);
        break;
    default:
        break; // the handle as the input has it
    }
    if (hasNoTransfer(function))
        return true;

    ULONG length = std::min(load<ULONG>(urb, size, kLengthOffset), kMaximumTransfer);
    store<ULONG>(urb, size, kLengthOffset, length);
    store<PVOID>(urb, size, kBufferOffset, nullptr);
    store<PVOID>(urb, size, kMdlOffset, nullptr);
    store<PVOID>(urb, size, kLinkOffset, nullptr);
    if ((flags & 4) != 0 && length > 0) {
        request.buffer = std::make_unique<uint8_t[]>(length);
        std::memset(request.buffer.get(), 0x5A, length);
        if ((flags & 8) != 0) {
            request.mdl = IoAllocateMdl(request.buffer.get(), length, FALSE, FALSE, nullptr);
            if (request.mdl != nullptr)
                MmBuildMdlForNonPagedPool(request.mdl);
            store<PVOID>(urb, size, kMdlOffset, request.mdl);
        } else {
            store<PVOID>(urb, size, kBufferOffset, request.buffer.get());
        }
    }
    return true;
}

void run(sim::Machine &machine, const uint8_t *data, size_t size)
{
    Reader in(data, size);
    devices::HandsetOptions options;
    options.shape = static_cast<devices::HandsetShape>(in.byte() % 5);
    auto handset = std::make_shared<devices::HandsetDevice>(options);
    std::vector<uint8_t> configuration = devices::handsetConfigurationDescriptor(options);

    auto &hostController = machine.component<usb::HostController>();
    uint32_t port = hostController.connect(handset);
    PDEVICE_OBJECT pdo = hostController.pdo(port);
    Selection selection = selectDefault(machine, pdo, configuration);

    std::vector<std::unique_ptr<Submitted>> requests;
    while (requests.size() < kMaximumRecords) {
        auto request = std::make_unique<Submitted>();
        bool cancel = false;
        if (!build(in, selection, configuration, *request, cancel))
            break;
        Submitted &sent = *request;
        requests.push_back(std::move(request));
        submit(pdo, sent);
        machine.runUntil([&] { return sent.done; }, std::chrono::seconds(5));
        if (!sent.done && cancel) {
            IoCancelIrp(sent.irp);
            machine.runUntil([&] { return sent.done; }, std::chrono::seconds(5));
        }
    }
    // Unplugging ends whatever is still pending.
    hostController.disconnect(port);
    machine.runUntil(
        [&] { return std::all_of(requests.begin(), requests.end(), [](const auto &r) { return r->done; }); },
        std::chrono::seconds(10));
    for (auto &request : requests) {
        if (!request->done)
            fuzz::crash("a URB was still pending after the device was unplugged");
        IoFreeIrp(request->irp);
        if (request->mdl != nullptr)
            IoFreeMdl(request->mdl);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return -1;
    sim::Machine machine(fuzz::fuzzMachineOptions());
    fuzz::reportingFailures([&] {
        run(machine, data, size);
        return 0;
    });
    return 0;
}
