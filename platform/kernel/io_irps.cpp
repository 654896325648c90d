// IRP allocation and initialisation, IoCallDriver, and the device I/O
// control requests that drivers build for each other.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel/io_internal.h"
#include "kernel/io_objects.h"
#include "kernel/io_verifier.h"

using tq58::sim::IoObjects;
using tq58::sim::IoVerifier;
using tq58::sim::Machine;

namespace tq58::sim::io {

std::string describeIrp(const void *irp)
{
    char text[48];
    snprintf(text, sizeof text, "IRP %p", irp);
    return text;
}

std::string describeAddress(const void *address)
{
    char text[32];
    snprintf(text, sizeof text, "%p", address);
    return text;
}

// Gives null when the scheduler has no current logical thread. Callers store the result in the
// IRP's Tail.Overlay.Thread as it comes, null included.
PETHREAD currentThread()
{
    LogicalThread *thread = Machine::current().scheduler().currentThread();
    return thread == nullptr ? nullptr : reinterpret_cast<PETHREAD>(thread->kthread());
}

const char *majorName(UCHAR major)
{
    // Indexed by the major code, so the order must follow the IRP_MJ_ values: IRP_MJ_READ is 3 and
    // its name is the fourth entry. The bounds test in the return keeps a code above
    // IRP_MJ_MAXIMUM_FUNCTION from reading past the array.
    static const char *const names[IRP_MJ_MAXIMUM_FUNCTION + 1] = {"IRP_MJ_CREATE",
                                                                   "IRP_MJ_CREATE_NAMED_PIPE",
                                                                   "IRP_MJ_CLOSE",
                                                                   "IRP_MJ_READ",
                                                                   "IRP_MJ_WRITE",
                                                                   "IRP_MJ_QUERY_INFORMATION",
                                                                   "IRP_MJ_SET_INFORMATION",
                                                                   "IRP_MJ_QUERY_EA",
                                                                   "IRP_MJ_SET_EA",
                                                                   "IRP_MJ_FLUSH_BUFFERS",
                                                                   "IRP_MJ_QUERY_VOLUME_INFORMATION",
                                                                   "IRP_MJ_SET_VOLUME_INFORMATION",
                                                                   "IRP_MJ_DIRECTORY_CONTROL",
                                                                   "IRP_MJ_FILE_SYSTEM_CONTROL",
                                                                   "IRP_MJ_DEVICE_CONTROL",
                                                                   "IRP_MJ_INTERNAL_DEVICE_CONTROL",
                                                                   "IRP_MJ_SHUTDOWN",
                                                                   "IRP_MJ_LOCK_CONTROL",
                                                                   "IRP_MJ_CLEANUP",
                                                                   "IRP_MJ_CREATE_MAILSLOT",
                                                                   "IRP_MJ_QUERY_SECURITY",
                                                                   "IRP_MJ_SET_SECURITY",
                                                                   "IRP_MJ_POWER",
                                                                   "IRP_MJ_SYSTEM_CONTROL",
                                                                   "IRP_MJ_DEVICE_CHANGE",
                                                                   "IRP_MJ_QUERY_QUOTA",
                                                                   "IRP_MJ_SET_QUOTA",
                                                                   "IRP_MJ_PNP"};
    return major <= IRP_MJ_MAXIMUM_FUNCTION ? names[major] : "IRP_MJ_(invalid)";
}

// The callers in these files take a null result as a failed allocation and undo the IRP they were
// building.
void *allocateSystemBuffer(size_t size)
{
    return Machine::current().pool().allocate(NonPagedPool, size, kSystemBufferTag, "kernel");
}

void freeSystemBuffer(void *buffer)
{
    Machine::current().pool().free(buffer);
}

void releaseMdls(PIRP irp)
{
    // The list is detached first, so the IRP is not left pointing at freed MDLs. An IRP without
    // MDLs skips the loop.
    PMDL mdl = irp->MdlAddress;
    irp->MdlAddress = nullptr;
    while (mdl != nullptr) {
        // Next is read before IoFreeMdl because the link lives inside the MDL that is about to be
        // freed.
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
}

NTSTATUS invalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    // The status goes in before IoCompleteRequest, since the IRP may be gone once that call
    // returns. For the same reason the function returns the constant and does not read it back
    // from the IRP.
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace tq58::sim::io

using namespace tq58::sim::io;

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    // ChargeQuota has no effect here. The return address has to be taken in this function, where
    // it names the code that called IoAllocateIrp; taken in a helper it would name this file.
    return IoObjects::current().allocateIrp(StackSize, __builtin_return_address(0));
}

VOID IoFreeIrp(PIRP Irp)
{
    // The ownership check runs for an IRP that is not yet freed. One already freed goes straight
    // to freeIrp, which therefore has to cope with a second free itself.
    IoObjects &objects = IoObjects::current();
    if (!objects.wasFreed(Irp))
        IoVerifier::current().checkOwnerMayTouch(Irp, "IoFreeIrp", __builtin_return_address(0));
    objects.freeIrp(Irp);
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    // The packet must hold the IRP header and StackSize stack locations behind it, because the
    // code below clears PacketSize bytes and places a pointer past the last location.
    if (StackSize <= 0 || PacketSize < IoSizeOfIrp(StackSize)) {
        char text[128];
        snprintf(text, sizeof text, "IoInitializeIrp: a packet of %u bytes cannot hold %d stack locations",
                 unsigned(PacketSize), int(StackSize));
        Machine::current().verifier().fail(text);
    }
    IoVerifier &verifier = IoVerifier::current();
    // Both verifier calls come before the memset, while the IRP still has its old contents.
    verifier.checkOwnerMayTouch(Irp, "IoInitializeIrp", __builtin_return_address(0));
    verifier.irpInitialised(Irp);
    memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // A fresh IRP stands one past its last location, and CurrentLocation and CurrentStackLocation
    // must agree on that. With StackSize 2 the index is 3 and the pointer lies just behind the
    // second location; the first IoCallDriver moves to 2, the next to 1.
    Irp->CurrentLocation = CHAR(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<PUCHAR>(Irp) + sizeof(IRP)) + StackSize;
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    IoVerifier::current().checkOwnerMayTouch(Irp, "IoReuseIrp", __builtin_return_address(0));
    if (Irp->CancelRoutine != nullptr)
        Machine::current().verifier().fail(describeIrp(Irp) + " reused with a cancel routine still set");
    // IoInitializeIrp clears the whole packet, so AllocationFlags is saved across the call and put
    // back afterwards. Size and StackCount survive because they are passed by value, read before
    // the clearing starts.
    UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->IoStatus.Status = Iostatus;
    Irp->AllocationFlags = allocationFlags;
}

// Checks the IRP and the target, moves the IRP to its next stack location and runs the dispatch
// routine found there. For a device set to force pending, an immediate completion is held back and
// replayed later, so that callers meet the asynchronous path too.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoObjects &objects = IoObjects::current();
    objects.machine().scheduler().interleavingPoint("IoCallDriver");
    auto &verifier = objects.machine().verifier();
    // The freed test comes first because the tests after it read fields of the IRP.
    if (objects.wasFreed(Irp))
        verifier.fail("IoCallDriver with " + describeIrp(Irp) + ", which was freed");
    if (Irp->Type != IO_TYPE_IRP)
        verifier.fail("IoCallDriver with " + describeIrp(Irp) + ", which is no IRP");
    if (!objects.isDevice(DeviceObject))
        verifier.fail("IoCallDriver to " + describeAddress(DeviceObject) + ", which is no live device object");
    // Locations count down to 1, so an IRP at 1 has been through its last one. An IRP allocated
    // with one location starts at 2: the first send passes and takes it to 1, and forwarding it
    // once more fails here.
    if (Irp->CurrentLocation <= 1)
        verifier.fail(describeIrp(Irp) + " sent to a driver with no stack location left");
    IoVerifier &rules = IoVerifier::current();
    rules.irpSending(Irp, DeviceObject);
    // From here on the current location is the receiving driver's. The sender must have filled it
    // in as the next location before the call, its major function above all, since that picks the
    // dispatch routine.
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        verifier.fail(describeIrp(Irp) + " sent with an invalid major function");
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    PDRIVER_DISPATCH dispatch = driver->MajorFunction[stack->MajorFunction];
    if (dispatch == nullptr)
        dispatch = invalidDeviceRequest;
    // Recorded before the dispatch, so calls that the driver makes from inside it come later in
    // the trace than the call that led to them.
    std::string image = objects.driverImage(driver);
    objects.machine().trace().record(std::string("IoCallDriver ") + majorName(stack->MajorFunction) + " to " +
                                     (image.empty() ? "a driver" : image));

    bool forced = objects.forcesPending(DeviceObject, stack->MajorFunction);
    // Copied now because the driver may move or complete the IRP during the dispatch. The same
    // number has to open and close the forced call.
    CHAR location = Irp->CurrentLocation;
    if (forced)
        objects.beginForcedCall(Irp, location);
    // Tracks this one dispatch for the verifier. It is given the driver's own status through end
    // and, further down, the status the caller really sees, which differ when a completion was
    // deferred.
    IoVerifier::DispatchCall call(rules, Irp, DeviceObject);
    NTSTATUS status;
    try {
        status = dispatch(DeviceObject, Irp);
        call.end(status);
    } catch (...) {
        // The forced call is closed on an exception too, so that no record of it stays behind for
        // this IRP; the exception then goes on to the caller.
        if (forced)
            objects.endForcedCall(Irp, location);
        throw;
    }
    if (forced && objects.endForcedCall(Irp, location)) {
        // The driver completed the IRP at once; its caller hears of it later,
        // as if the driver had marked it pending and returned STATUS_PENDING.
        IoMarkIrpPending(Irp);
        objects.machine().scheduler().callAfter(
            std::chrono::milliseconds(1), [Irp] { IofCompleteRequest(Irp, IO_NO_INCREMENT); },
            "forced pending completion");
        status = STATUS_PENDING;
    }
    call.callerGets(status);
    return status;
}

// Builds an IRP whose completion is finished by the lambda at the end, which also frees it. The
// caller fills in nothing more and must not free or touch the IRP once it has completed; results
// come through IoStatusBlock and Event, either of which may be null. Returns null if an allocation
// fails, with what was allocated before released.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    IoObjects &objects = IoObjects::current();
    PIRP irp = objects.allocateIrp(DeviceObject->StackSize, __builtin_return_address(0));
    if (irp == nullptr)
        return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;

    // The low two bits of the control code pick how the buffers travel.
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
        // One buffer serves both directions, so it takes the larger length. With 8 bytes in and 32
        // out it has 32 bytes: the input in the first 8 and zeroes in the rest.
        ULONG size = std::max(InputBufferLength, OutputBufferLength);
        if (size != 0) {
            void *buffer = allocateSystemBuffer(size);
            if (buffer == nullptr) {
                objects.freeIrp(irp);
                return nullptr;
            }
            memset(buffer, 0, size);
            if (InputBuffer != nullptr && InputBufferLength != 0)
                memcpy(buffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            // This flag is what makes the finisher copy the system buffer back to UserBuffer;
            // without an output buffer there is nothing to copy to.
            if (OutputBuffer != nullptr && OutputBufferLength != 0)
                irp->Flags |= IRP_INPUT_OPERATION;
        }
        irp->UserBuffer = OutputBuffer;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // The input goes through a system buffer and the second buffer through an MDL.
        // IRP_INPUT_OPERATION stays clear, so the finisher copies nothing back: the driver works
        // on the caller's pages themselves.
        if (InputBuffer != nullptr && InputBufferLength != 0) {
            void *buffer = allocateSystemBuffer(InputBufferLength);
            if (buffer == nullptr) {
                objects.freeIrp(irp);
                return nullptr;
            }
            memcpy(buffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBuffer != nullptr && OutputBufferLength != 0) {
            PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
            if (mdl == nullptr) {
                if (irp->AssociatedIrp.SystemBuffer != nullptr)
                    freeSystemBuffer(irp->AssociatedIrp.SystemBuffer);
                objects.freeIrp(irp);
                return nullptr;
            }
            // The access is seen from the device: for METHOD_IN_DIRECT it reads the caller's
            // buffer, for METHOD_OUT_DIRECT it writes to it.
            MmProbeAndLockPages(mdl, KernelMode,
                                METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        break;
    default:
        // METHOD_NEITHER hands over the raw pointers, with no copy and no MDL.
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }

    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Tail.Overlay.Thread = currentThread();
    objects.setIrpFinisher(irp, [OutputBufferLength](PIRP done) {
        // The I/O manager's part of completion, as for any IRP it built.
        if (done->Flags & IRP_BUFFERED_IO) {
            void *system = done->AssociatedIrp.SystemBuffer;
            if ((done->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(done->IoStatus.Status) &&
                done->UserBuffer != nullptr) {
                // Limits the copy to the caller's buffer: with Information 100 and an output
                // length of 64, 64 bytes are copied. A warning such as STATUS_BUFFER_OVERFLOW is
                // no NT_ERROR, so its partial data is still delivered.
                size_t copied = std::min<ULONG_PTR>(done->IoStatus.Information, OutputBufferLength);
                memcpy(done->UserBuffer, system, copied);
            }
            if (done->Flags & IRP_DEALLOCATE_BUFFER)
                freeSystemBuffer(system);
            done->AssociatedIrp.SystemBuffer = nullptr;
        }
        releaseMdls(done);
        // The pointers and the result are copied out because freeIrp ends the life of the IRP that
        // holds them. The status block is written before the event is set, so a woken waiter finds
        // the result in place.
        PIO_STATUS_BLOCK iosb = done->UserIosb;
        PKEVENT event = done->UserEvent;
        IO_STATUS_BLOCK result = done->IoStatus;
        IoObjects::current().freeIrp(done);
        if (iosb != nullptr)
            *iosb = result;
        if (event != nullptr)
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    });
    return irp;
}
