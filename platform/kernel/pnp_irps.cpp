// Plug and Play requests to a device's stack, and the checked reading of
// what the drivers hand back. A driver's answer is outside input here: a
// string is read only as far as its pool block reaches, and a relations list
// only as far as its block holds entries.
#include <cstring>

#include "kernel/pnp_internal.h"
#include "kernel/pool.h"
#include "kernel/scheduler.h"

namespace tq58::sim {

namespace {

// The context is the event on sendPnpIrp's own stack, which stays valid because that function does
// not return before the IRP has completed. The status returned here stops completion processing,
// so the IRP and its IoStatus can still be read afterwards.
NTSTATUS signalCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // The manager owns the IRP and frees it after the wait.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Longest ID or text accepted from a driver, in characters.
constexpr size_t kMaxDriverStringChars = 32768;

}  // namespace

// Sends one request to the top of the device's stack and returns once it is complete. The optional
// fill runs after the major and minor codes are set and adds the parameters; a pointer it stores
// there must stay valid until this returns. Information is handed back whatever the status, so the
// caller has to deal with memory left there on failure.
PnpManager::State::IrpResult PnpManager::State::sendPnpIrp(PnpDevice &device, UCHAR minor,
                                                          const std::function<void(IO_STACK_LOCATION &)> &fill)
{
    IrpResult result;
    requestLog.push_back(device.logName + " " + pnpMinorName(minor));

    // The reference keeps the top device object alive while the IRP is out; both ways out of the
    // function drop it.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device.info.pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        result.status = STATUS_INSUFFICIENT_RESOURCES;
        return result;
    }
    // Drivers pass down a Plug and Play request they do not handle with its status unchanged, so
    // this value comes back as a failure when no driver answered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    if (fill) fill(*stack);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The three TRUE values make the routine run on success, error and cancellation alike. If one
    // were FALSE, such a completion would neither set the event nor keep the IRP for the reads
    // below.
    IoSetCompletionRoutine(irp, signalCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(top, irp);
    // Without STATUS_PENDING the request is already complete and no wait is needed. The result is
    // then taken from the IRP, before it is freed, and not from the value IoCallDriver returned.
    if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    result.status = irp->IoStatus.Status;
    result.information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return result;
}

namespace {

// The characters from p to the end of its pool block, or 0 when p lies in no
// block (the driver handed back memory that is not pool).
size_t charsInBlock(Pool &pool, const void *p)
{
    std::optional<PoolBlockInfo> block = pool.blockContaining(p);
    if (!block) return 0;
    const char *begin = static_cast<const char *>(block->address);
    const char *at = static_cast<const char *>(p);
    // The division drops an odd last byte: with a 20-byte block and p at offset 6, 14 bytes
    // remain, which is 7 characters. With a single byte left the result is 0 as well.
    return static_cast<size_t>(begin + block->size - at) / sizeof(char16_t);
}

}  // namespace

// Turns the pointer in Information into an owned string and frees the driver's block. An empty
// string is a valid result; nullopt means no pointer, memory outside pool, or no terminator.
std::optional<std::u16string> PnpManager::State::takeString(ULONG_PTR information, const char *what, PnpDevice &device)
{
    if (information == 0) return std::nullopt;
    const char16_t *text = reinterpret_cast<const char16_t *>(information);
    // A 32-byte block read from its start gives a limit of 16, so the scan below looks at text[0]
    // to text[15] at most.
    size_t limit = std::min(charsInBlock(machine.pool(), text), kMaxDriverStringChars);
    if (limit == 0) {
        report("device " + narrow(device.info.deviceId) + " returned a " + what + " outside pool");
        return std::nullopt;
    }
    size_t length = 0;
    while (length < limit && text[length] != 0) ++length;
    std::optional<std::u16string> out;
    // Reaching the limit means that no terminator was found within it. The text is then dropped,
    // but the block is still freed below.
    if (length == limit) report("device " + narrow(device.info.deviceId) + " returned an unterminated " + what);
    else out = std::u16string(text, length);
    machine.pool().free(const_cast<char16_t *>(text));
    return out;
}

// Reads strings laid end to end, with an empty string closing the list. For "A", 0, "BC", 0, 0 the
// loop takes "A" at 0, "BC" at 2, and finds the closing zero at 5. A lone zero gives an empty
// list, which differs from nullopt.
std::optional<std::vector<std::u16string>> PnpManager::State::takeMultiString(ULONG_PTR information, const char *what,
                                                                              PnpDevice &device)
{
    if (information == 0) return std::nullopt;
    const char16_t *text = reinterpret_cast<const char16_t *>(information);
    size_t limit = std::min(charsInBlock(machine.pool(), text), kMaxDriverStringChars);
    if (limit == 0) {
        report("device " + narrow(device.info.deviceId) + " returned a " + what + " outside pool");
        return std::nullopt;
    }
    std::vector<std::u16string> strings;
    size_t pos = 0;
    bool terminated = false;
    while (pos < limit) {
        size_t end = pos;
        while (end < limit && text[end] != 0) ++end;
        // The last string runs up to the limit without a terminator, so terminated stays false and
        // the whole list is refused below, including the strings already read.
        if (end == limit) break;
        if (end == pos) {
            terminated = true;
            break;
        }
        strings.emplace_back(text + pos, end - pos);
        pos = end + 1;
    }
    // The strings were copied into the vector, so the block can go before the result is judged;
    // good and refused lists both free it.
    machine.pool().free(const_cast<char16_t *>(text));
    if (!terminated) {
        report("device " + narrow(device.info.deviceId) + " returned an unterminated " + what);
        return std::nullopt;
    }
    return strings;
}

std::optional<std::u16string> PnpManager::State::queryId(PnpDevice &device, BUS_QUERY_ID_TYPE type)
{
    IrpResult result = sendPnpIrp(device, IRP_MN_QUERY_ID, [type](IO_STACK_LOCATION &stack) {
        stack.Parameters.QueryId.IdType = type;
    });
    if (!NT_SUCCESS(result.status)) {
        // A failed request may still have left a pointer in Information. It is freed unread, and
        // only when it lies in a pool block.
        if (result.information != 0 && charsInBlock(machine.pool(), reinterpret_cast<void *>(result.information)))
            machine.pool().free(reinterpret_cast<void *>(result.information));
        return std::nullopt;
    }
    return takeString(result.information, "device ID", device);
}

// Sent like queryId, but for the ID types whose answer is a list of strings, so the result goes
// through takeMultiString.
std::optional<std::vector<std::u16string>> PnpManager::State::queryIds(PnpDevice &device, BUS_QUERY_ID_TYPE type)
{
    IrpResult result = sendPnpIrp(device, IRP_MN_QUERY_ID, [type](IO_STACK_LOCATION &stack) {
        stack.Parameters.QueryId.IdType = type;
    });
    if (!NT_SUCCESS(result.status)) {
        if (result.information != 0 && charsInBlock(machine.pool(), reinterpret_cast<void *>(result.information)))
            machine.pool().free(reinterpret_cast<void *>(result.information));
        return std::nullopt;
    }
    return takeMultiString(result.information, "ID list", device);
}

std::optional<std::u16string> PnpManager::State::queryText(PnpDevice &device, DEVICE_TEXT_TYPE type)
{
    // The local copy lets the lambda capture the plain value instead of this.
    ULONG locale = localeId;
    IrpResult result = sendPnpIrp(device, IRP_MN_QUERY_DEVICE_TEXT, [type, locale](IO_STACK_LOCATION &stack) {
        stack.Parameters.QueryDeviceText.DeviceTextType = type;
        stack.Parameters.QueryDeviceText.LocaleId = locale;
    });
    if (!NT_SUCCESS(result.status)) return std::nullopt;
    return takeString(result.information, "device text", device);
}

bool PnpManager::State::queryCapabilities(PnpDevice &device)
{
    DEVICE_CAPABILITIES capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    capabilities.Version = 1;
    // All ones in Address and UINumber means unknown, so a driver that leaves them alone does not
    // seem to report address 0.
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    IrpResult result = sendPnpIrp(device, IRP_MN_QUERY_CAPABILITIES, [&capabilities](IO_STACK_LOCATION &stack) {
        // The drivers write straight into the local structure, which works because sendPnpIrp
        // waits for completion.
        stack.Parameters.DeviceCapabilities.Capabilities = &capabilities;
    });
    if (!NT_SUCCESS(result.status)) return false;
    // Copied only after success, so a failed query leaves the device's earlier capabilities alone.
    // The hidden flag is only ever set here, not cleared.
    device.capabilities = capabilities;
    if (capabilities.NoDisplayInUI) device.info.hidden = true;
    return true;
}

// An empty vector means the device has no children, while nullopt means the query failed or its
// answer was refused. A caller must keep the two apart, or a failed query would look like the loss
// of every child.
std::optional<std::vector<PDEVICE_OBJECT>> PnpManager::State::queryBusRelations(PnpDevice &device)
{
    IrpResult result = sendPnpIrp(device, IRP_MN_QUERY_DEVICE_RELATIONS, [](IO_STACK_LOCATION &stack) {
        stack.Parameters.QueryDeviceRelations.Type = BusRelations;
    });
    if (!NT_SUCCESS(result.status)) return std::nullopt;
    std::vector<PDEVICE_OBJECT> pdos;
    if (result.information == 0) return pdos;
    auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
    std::optional<PoolBlockInfo> block = machine.pool().blockContaining(relations);
    size_t room = 0;
    if (block) {
        size_t bytes = static_cast<const char *>(block->address) + block->size - reinterpret_cast<const char *>(relations);
        // With 8-byte pointers Objects starts at offset 8, so a 32-byte block has room for (32 -
        // 8) / 8 = 3 entries and a Count of 4 is refused. The test against the offset keeps the
        // unsigned subtraction from wrapping.
        room = bytes >= offsetof(DEVICE_RELATIONS, Objects)
                   ? (bytes - offsetof(DEVICE_RELATIONS, Objects)) / sizeof(PDEVICE_OBJECT)
                   : 0;
    }
    // The block is tested first so that Count is not read through a pointer outside pool.
    if (!block || relations->Count > room) {
        report("device " + narrow(device.info.instancePath) + " returned a malformed relations list");
        if (block) machine.pool().free(relations);
        return std::nullopt;
    }
    // Only the pointers are copied. The references the bus driver took on these objects are not
    // dropped here and pass to the caller with the list.
    for (ULONG i = 0; i < relations->Count; ++i) pdos.push_back(relations->Objects[i]);
    machine.pool().free(relations);
    return pdos;
}

}  // namespace tq58::sim
