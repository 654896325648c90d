// The port's four cancel-safe request queues: the one routine that starts or
// queues a request, the advance to the next one, the reference-counted
// completion of a current request and the flushes of cleanup, close,
// surprise removal and power-down.
#include "serial_internal.h"

ULONG_PTR *ReferenceWordOf(PIRP Irp)
{
    return (ULONG_PTR *)&IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument4;
}

static VOID ClearReferenceBits(PortContext *Port, PIRP Irp, ULONG Bits)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    *ReferenceWordOf(Irp) &= ~(ULONG_PTR)Bits;
    KeReleaseSpinLock(&Port->Lock, irql);
}

NTSTATUS StartOrQueue(PortContext *Port, PIRP Irp, SerialIrpQueue *Queue, PIRP *Current, SerialStartRoutine Start)
{
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (IsWriteIrp(Irp)) {
        Port->CharactersQueued += WriteLengthOf(Irp);
    }
    if (IsListEmpty(&Queue->Irps) && *Current == NULL) {
        *Current = Irp;
        IoReleaseCancelSpinLock(cancelIrql);
        return Start(Port);
    }
    if (Irp->Cancel) {
        // A refused write must not stay counted as queued.
        if (IsWriteIrp(Irp)) {
            Port->CharactersQueued -= WriteLengthOf(Irp);
        }
        IoReleaseCancelSpinLock(cancelIrql);
        Irp->IoStatus.Information = 0;
        CompleteWithStatus(Irp, STATUS_CANCELLED, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
    }
    Irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(Irp);
    InsertTailList(&Queue->Irps, &Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, CancelQueued);
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_PENDING;
}

VOID CancelQueued(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortContext *port = GetPortContext(DeviceObject);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    if (port != NULL && IsWriteIrp(Irp)) {
        port->CharactersQueued -= WriteLengthOf(Irp);
    }
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IoCompleteRequest(Irp, IO_SERIAL_INCREMENT);
}

VOID GetNextIrp(PortContext *Port, PIRP *Current, SerialIrpQueue *Queue, PIRP *Next, UCHAR CompleteCurrent)
{
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    PIRP old = *Current;
    if (IsListEmpty(&Queue->Irps)) {
        *Current = NULL;
    } else {
        PLIST_ENTRY head = RemoveHeadList(&Queue->Irps);
        PIRP next = CONTAINING_RECORD(head, IRP, Tail.Overlay.ListEntry);
        IoSetCancelRoutine(next, NULL);
        *Current = next;
    }
    *Next = *Current;
    IoReleaseCancelSpinLock(cancelIrql);
    if (CompleteCurrent && old != NULL) {
        IoCompleteRequest(old, IO_SERIAL_INCREMENT);
    }
}

// Drops the timer references that a cancelled timer no longer holds.
static VOID DropCancelledTimer(PortContext *Port, PIRP Irp, PKTIMER Timer, ULONG Bit)
{
    if (Timer != NULL && KeCancelTimer(Timer)) {
        ClearReferenceBits(Port, Irp, Bit);
    }
}

// Entered with the cancel spin lock held at CancelIrql; always releases it.
// The IRP completes only when its last reference goes: a timer or engine
// that still holds it completes it later through this routine. (The
// interval timer's reference is dropped by the interval DPC itself on every
// system, so a DPC still queued never acts on the read that follows.)
VOID TryToCompleteCurrent(PortContext *Port, SerialSyncRoutine Sync, KIRQL CancelIrql, NTSTATUS Status, PIRP *Current,
                          SerialIrpQueue *Queue, PKTIMER IntervalTimer, PKTIMER TotalTimer, SerialStartRoutine Start,
                          SerialGetNextRoutine GetNext, ULONG ReferenceBits)
{
    PIRP irp = *Current;
    if (irp == NULL) {
        IoReleaseCancelSpinLock(CancelIrql);
        return;
    }
    ClearReferenceBits(Port, irp, ReferenceBits);
    if (Sync != NULL) {
        CallUnderSpinLock(&Port->SyncLock, Sync, Port);
    }
    if (irp->CancelRoutine != NULL) {
        ClearReferenceBits(Port, irp, SERIAL_REF_CANCEL);
        IoSetCancelRoutine(irp, NULL);
    }
    DropCancelledTimer(Port, irp, IntervalTimer, SERIAL_REF_INTERVAL_TIMER);
    DropCancelledTimer(Port, irp, TotalTimer, SERIAL_REF_TOTAL_TIMER);

    if (*ReferenceWordOf(irp) != 0) {
        IoReleaseCancelSpinLock(CancelIrql);
        return;
    }
    irp->IoStatus.Status = Status;
    if (Status == STATUS_CANCELLED) {
        irp->IoStatus.Information = 0;
    }
    if (GetNext != NULL) {
        IoReleaseCancelSpinLock(CancelIrql);
        PIRP next = NULL;
        GetNext(Port, Current, Queue, &next, TRUE);
        if (next != NULL && Start != NULL) {
            Start(Port);
        }
        return;
    }
    *Current = NULL;
    IoReleaseCancelSpinLock(CancelIrql);
    IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
}

VOID KillAllQueued(PDEVICE_OBJECT DeviceObject, SerialIrpQueue *Queue, PIRP *Current)
{
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    while (!IsListEmpty(&Queue->Irps)) {
        PIRP irp = CONTAINING_RECORD(Queue->Irps.Blink, IRP, Tail.Overlay.ListEntry);
        if (!CancelIrpLocked(irp, &cancelIrql)) {
            // Its cancel routine is already running and unlinks it.
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            InitializeListHead(&irp->Tail.Overlay.ListEntry);
        }
    }
    if (*Current != NULL) {
        CancelIrpLocked(*Current, &cancelIrql);
    }
    if (port != NULL && Queue == &port->ReadQueue && port->CurrentRead == NULL) {
        port->CountOnLastRead = READ_COUNT_CANCELLED;
    }
    IoReleaseCancelSpinLock(cancelIrql);
}

VOID KillAllPending(PortContext *Port)
{
    PDEVICE_OBJECT device = Port->DeviceObject;
    KillAllQueued(device, &Port->WriteQueue, &Port->CurrentWrite);
    KillAllQueued(device, &Port->ReadQueue, &Port->CurrentRead);
    KillAllQueued(device, &Port->PurgeQueue, &Port->CurrentPurge);
    KillAllQueued(device, &Port->MaskQueue, &Port->CurrentMask);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (Port->CurrentWait != NULL) {
        CancelIrpLocked(Port->CurrentWait, &cancelIrql);
    }
    if (TransmitPipeNeedsReset(Port->LastTransmitStatus) && Port->TransmitPipeResetIrp != NULL &&
        Port->TransmitPipeResetIrp->Type == IO_TYPE_IRP) {
        CancelIrpLocked(Port->TransmitPipeResetIrp, &cancelIrql);
    }
    IoReleaseCancelSpinLock(cancelIrql);
}

NTSTATUS CompleteIfError(PDRIVER_DISPATCH Routine, PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortContext *port = GetPortContext(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BOOLEAN commStatus = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
                         stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_GET_COMMSTATUS;
    if (port != NULL && (port->Handflow.ControlHandShake & SERIAL_ERROR_ABORT) != 0 && port->ErrorWord != 0 &&
        !commStatus) {
        Irp->IoStatus.Information = 0;
        CompleteWithStatus(Irp, STATUS_CANCELLED, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
    }
    if (Routine == NULL) {
        return STATUS_SUCCESS;
    }
    return Routine(DeviceObject, Irp);
}
