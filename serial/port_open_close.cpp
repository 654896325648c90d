// An application's handle on the port: the exclusive open with its reset of
// the port's state, cleanup and close, the order in which they drive the
// bound protocol's open and close hooks, and the internal IOCTLs by which a
// driver above holds off selective suspend.
#include "serial_internal.h"

// The opener whose handle holds the device out of selective suspend.
static const WCHAR HoldOffOpenerName[] = L"\\Tsp";

// DispatchCreate and DispatchClose hold this mutex over nearly their whole body, so open counts
// and the choice to destroy the device are never worked out by two of them at once. The wait has
// no timeout, so call it only where a thread may block.
static VOID AcquirePowerMutex(DeviceContext *Context)
{
    KeWaitForSingleObject(&Context->PowerMutex, Executive, KernelMode, FALSE, NULL);
}

static VOID ReleasePowerMutex(DeviceContext *Context)
{
    KeReleaseMutex(&Context->PowerMutex, FALSE);
}

// A missing hook counts as success but leaves Ran alone. Ran is set and never cleared here, so one
// flag can gather the result of several hooks.
static NTSTATUS RunHook(SerialDeviceRoutine Hook, PDEVICE_OBJECT DeviceObject, PUCHAR Ran)
{
    if (Hook == NULL) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = Hook(DeviceObject);
    if (NT_SUCCESS(status)) {
        *Ran = 1;
    }
    return status;
}

// PreOpen comes first, and StartReceiveAfterClassOpen decides whether StartReceive goes before or
// after ClassOpen. On a failure the steps that succeeded are undone and the first failing status
// is returned.
NTSTATUS OpenPortProtocol(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    const SerialProtocol *protocol = port->Protocol;
    // Set ahead of the protocol test, so a port without a protocol gets it too.
    port->ReceivePipeResetPending = 1;
    if (protocol == NULL) {
        return STATUS_SUCCESS;
    }
    UCHAR receivePrepared = 0;
    UCHAR classOpened = 0;
    NTSTATUS status = RunHook(protocol->PreOpen, DeviceObject, &receivePrepared);
    // Nothing has succeeded yet at this point, so there is nothing to undo.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!port->StartReceiveAfterClassOpen) {
        status = RunHook(protocol->StartReceive, DeviceObject, &receivePrepared);
    }
    if (NT_SUCCESS(status) && protocol->ClassOpen != NULL) {
        status = protocol->ClassOpen(DeviceObject, 0);
        // Tracked apart from receivePrepared, so that a failed or skipped ClassOpen is not
        // answered with a ClassClose.
        classOpened = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status) && port->StartReceiveAfterClassOpen) {
        status = RunHook(protocol->StartReceive, DeviceObject, &receivePrepared);
    }
    if (NT_SUCCESS(status)) {
        return status;
    }
    // The flag is also set by PreOpen. If PreOpen succeeds and StartReceive then fails,
    // StopReceive still runs to undo the preparation.
    if (receivePrepared && protocol->StopReceive != NULL) {
        protocol->StopReceive(DeviceObject);
    }
    if (classOpened && protocol->ClassClose != NULL) {
        protocol->ClassClose(DeviceObject, 0);
    }
    return status;
}

// Unlike the undo path in OpenPortProtocol, this keeps no record of what ran: each hook that
// exists is called. Call it only for a protocol that was opened; CloseProtocolForHandle ensures
// that through ClassOpens.
VOID ClosePortProtocol(PDEVICE_OBJECT DeviceObject)
{
    const SerialProtocol *protocol = GetPortContext(DeviceObject)->Protocol;
    if (protocol == NULL) {
        return;
    }
    if (protocol->StopReceive != NULL) {
        protocol->StopReceive(DeviceObject);
    }
    if (protocol->ClassClose != NULL) {
        protocol->ClassClose(DeviceObject, 0);
    }
}

static BOOLEAN IsHoldOffOpener(PFILE_OBJECT FileObject)
{
    // FileName.Length counts bytes without a terminator. The constant holds 5 characters with its
    // null, 10 bytes, so the length must be 8. Equal lengths also keep the comparison below inside
    // both buffers.
    if (FileObject == NULL || FileObject->FileName.Length != sizeof(HoldOffOpenerName) - sizeof(WCHAR)) {
        return FALSE;
    }
    // RtlCompareMemory returns the number of leading bytes that match, so only a result of 8 is a
    // full match. The comparison is case-sensitive.
    return RtlCompareMemory(FileObject->FileName.Buffer, HoldOffOpenerName, FileObject->FileName.Length) ==
           FileObject->FileName.Length;
}

// Buffered data, counts, events and limits start afresh for each opener.
static VOID ResetPortForOpener(PortContext *Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    // Moving the read pointer up to the write pointer empties the ring without touching its bytes.
    Port->Ring->ReadPointer = Port->Ring->WritePointer;
    Port->CharactersQueued = 0;
    Port->IdleSnapshotReceived = 0;
    Port->IdleSnapshotTransmitted = 0;
    Port->DataSeenAtLastCommStatus = 0;
    Port->EventTarget = NULL;
    Port->EventsFound = 0;
    Port->WaitMask = 0;
    // With a ring of 4096 bytes the limits become 512 for XoffLimit and 2048 for XonLimit.
    Port->Handflow.XoffLimit = (LONG)(Port->RingSize / 8);
    Port->Handflow.XonLimit = (LONG)(Port->RingSize / 2);
    RtlZeroMemory(&Port->Statistics, sizeof(Port->Statistics));
    Port->EscapeChar = 0;
    KeReleaseSpinLock(&Port->Lock, irql);
}

// ClassOpens is negative when opens are refused, zero when the protocol is closed, and otherwise
// the number of opens. The hooks run only on the step from 0 to 1. The mutex stays held while they
// run, so no other opener or closer sees a half-open protocol. Whatever status a hook fails with,
// the opener gets STATUS_NO_SUCH_DEVICE.
static NTSTATUS OpenProtocolForCreate(PDEVICE_OBJECT DeviceObject, PortContext *Port)
{
    NTSTATUS status = STATUS_SUCCESS;
    KeWaitForSingleObject(&Port->ClassOpenMutex, Executive, KernelMode, FALSE, NULL);
    if (Port->ClassOpens < 0) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (Port->ClassOpens > 0) {
        ++Port->ClassOpens;
    } else if (NT_SUCCESS(OpenPortProtocol(DeviceObject))) {
        Port->ClassOpens = 1;
    } else {
        status = STATUS_NO_SUCH_DEVICE;
    }
    KeReleaseMutex(&Port->ClassOpenMutex, FALSE);
    return status;
}

static NTSTATUS CheckCreate(DeviceContext *Context, PortContext *Port, PIO_STACK_LOCATION Stack)
{
    if (Stack->MajorFunction != IRP_MJ_CREATE) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Context->NotStarted) {
        return STATUS_CANCELLED;
    }
    if (Context->UsbRequestsRefused) {
        return STATUS_DEVICE_BUSY;
    }
    // The device checks above do not need a port, but the exclusive-open check below reads it, so
    // this test has to stay between them.
    if (Port == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (Port->Opens != 0) {
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

// A destruction that waited for the last handle runs in a work item.
static VOID QueueDeferredDestruction(DeviceContext *Context)
{
    // Cleared before queueing, so that a later create or close finds the flag down and does not
    // initialize and queue the same embedded work item a second time. Callers hold the power
    // mutex.
    Context->DeferredDestruction = 0;
    ExInitializeWorkItem(&Context->DeferredDestructionWorkItem, DestroyDeviceWorker, Context->DeviceObject);
    ExQueueWorkItem(&Context->DeferredDestructionWorkItem, DelayedWorkQueue);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PortContext *port = GetPortContext(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Raised before the wait for the mutex, so the count also covers creates that are still
    // blocked on it.
    InterlockedIncrement(&context->CreateInProgress);
    AcquirePowerMutex(context);
    Irp->IoStatus.Information = 0;

    NTSTATUS status = CheckCreate(context, port, stack);
    if (NT_SUCCESS(status)) {
        // Hold-off is decided anew for each accepted opener: the old bit goes, and it returns only
        // if the port allows it and the opened name matches.
        port->SelectiveSuspendHeuristics &= ~SS_HEURISTIC_HOLD_OFF;
        if ((port->SelectiveSuspendHeuristics & SS_HEURISTIC_HOLD_OFF_ALLOWED) != 0 &&
            IsHoldOffOpener(stack->FileObject)) {
            port->SelectiveSuspendHeuristics |= SS_HEURISTIC_HOLD_OFF;
        }
        if ((stack->Parameters.Create.Options & FILE_DIRECTORY_FILE) != 0) {
            status = STATUS_NOT_A_DIRECTORY;
        }
    }
    if (NT_SUCCESS(status)) {
        // The reset has to come before the protocol opens. Done afterwards, it would wipe data and
        // events that arrive once the hooks have started the receive path.
        ResetPortForOpener(port);
        status = OpenProtocolForCreate(DeviceObject, port);
    }
    if (NT_SUCCESS(status)) {
        // Both counts rise only after the protocol is open. From then on CheckCreate refuses a
        // second opener, until DispatchClose lowers Opens again.
        ++context->OpenCount;
        ++port->Opens;
    } else if (port != NULL) {
        // A refused opener leaves no hold-off behind.
        if (port->Opens == 0) {
            port->SelectiveSuspendHeuristics &= ~SS_HEURISTIC_HOLD_OFF;
        }
    }
    CompleteWithStatus(Irp, status, IO_NO_INCREMENT);
    InterlockedDecrement(&context->CreateInProgress);
    // A create that fails while destruction is waiting may leave no handle whose close would start
    // it, so it is started here. The local status is used because the IRP must not be read after
    // completion.
    if (!NT_SUCCESS(status) && context->OpenCount == 0 && context->DeferredDestruction) {
        QueueDeferredDestruction(context);
    }
    ReleasePowerMutex(context);
    return status;
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortContext *port = GetPortContext(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    if (port != NULL) {
        if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CLEANUP) {
            // Cleanup comes when the last handle goes, while requests may still be outstanding.
            // They are ended here so that the close can follow.
            KillAllPending(port);
            if (port->Identity.Enabled != 0 && port->Identity.WaitPending) {
                CompleteRemovalWait(port, STATUS_CANCELLED);
            }
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    CompleteWithStatus(Irp, status, IO_NO_INCREMENT);
    return status;
}

static VOID CloseProtocolForHandle(PDEVICE_OBJECT DeviceObject, PortContext *Port)
{
    KeWaitForSingleObject(&Port->ClassOpenMutex, Executive, KernelMode, FALSE, NULL);
    // The reverse of OpenProtocolForCreate: the hooks run only for the last open, and a larger
    // count just drops by one. A zero or negative count is left alone, so a refusal mark survives
    // the close.
    if (Port->ClassOpens == 1) {
        ClosePortProtocol(DeviceObject);
        Port->ClassOpens = 0;
    } else if (Port->ClassOpens > 1) {
        --Port->ClassOpens;
    }
    KeReleaseMutex(&Port->ClassOpenMutex, FALSE);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PortContext *port = GetPortContext(DeviceObject);
    AcquirePowerMutex(context);
    NTSTATUS status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    if (port == NULL) {
        --context->OpenCount;
    } else if (IoGetCurrentIrpStackLocation(Irp)->MajorFunction != IRP_MJ_CLOSE) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        // Pending requests are ended before the protocol's hooks stop receiving and close the
        // class.
        KillAllPending(port);
        CloseProtocolForHandle(DeviceObject, port);
        port->SelectiveSuspendHeuristics &= ~SS_HEURISTIC_HOLD_OFF;
        --context->OpenCount;
        --port->Opens;
    }
    // An IRP rejected above changed no count and cannot trigger destruction. A close that takes
    // OpenCount from 1 to 0 does so if DeferredDestruction is set.
    BOOLEAN destroy = NT_SUCCESS(status) && context->OpenCount == 0 && context->DeferredDestruction;
    CompleteWithStatus(Irp, status, IO_NO_INCREMENT);
    if (destroy) {
        QueueDeferredDestruction(context);
    }
    ReleasePowerMutex(context);
    return status;
}

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PortContext *port = GetPortContext(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (port == NULL || stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        Irp->IoStatus.Information = 0;
        CompleteWithStatus(Irp, STATUS_INVALID_PARAMETER, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_INTERNAL_PORT_HOLD_IDLE || code == IOCTL_INTERNAL_PORT_RELEASE_IDLE) {
        // A hold request on a port that does not allow hold-off changes nothing yet still
        // succeeds, so the caller cannot tell from the status.
        if (code == IOCTL_INTERNAL_PORT_RELEASE_IDLE) {
            port->SelectiveSuspendHeuristics &= ~SS_HEURISTIC_HOLD_OFF;
        } else if ((port->SelectiveSuspendHeuristics & SS_HEURISTIC_HOLD_OFF_ALLOWED) != 0) {
            port->SelectiveSuspendHeuristics |= SS_HEURISTIC_HOLD_OFF;
        }
        Irp->IoStatus.Information = 0;
        CompleteWithStatus(Irp, STATUS_SUCCESS, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    Irp->IoStatus.Information = 0;
    // Other codes pass down with the same parameters. The IRP then belongs to the lower driver and
    // must not be touched after the call.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(context->LowerDeviceObject, Irp);
}
