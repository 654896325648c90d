// Two queued serial services of the port. IOCTL_SERIAL_PURGE flushes the
// pending reads or writes and empties the receive ring (EnablePurgeHeuristics
// may keep its data), restarting a receive path that paused for lack of
// room. The wait-mask requests keep one pending WAIT_ON_MASK IRP, completed
// when a watched SERIAL_EV_* event is reported by the read, write, receive
// or modem-status paths through ReportSerialEvents. Also the kill-all DPC
// that the receive path queues after an error under SERIAL_ERROR_ABORT.
#include "serial_internal.h"

// PurgeHeuristics: drop the ring's data only when the last GET_COMMSTATUS
// saw some.
#define PURGE_ONLY_SEEN_DATA 0x1u

// These requests use one buffer for input and output, so writing a result overwrites the mask that
// came in.
static PVOID SystemBufferOf(PIRP Irp)
{
    return Irp->AssociatedIrp.SystemBuffer;
}

// Clear is applied before Set, so a bit named in both ends up set. Clear is widened before it is
// inverted; otherwise the upper half of a 64-bit reference word would be wiped. Port->Lock is
// taken here, so the caller must not already hold it.
static VOID ChangeReferenceBits(PortContext *Port, PIRP Irp, ULONG Set, ULONG Clear)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    *ReferenceWordOf(Irp) = (*ReferenceWordOf(Irp) & ~(ULONG_PTR)Clear) | Set;
    KeReleaseSpinLock(&Port->Lock, irql);
}

// ---------------------------------------------------------------------------
// Purge.

// RXCLEAR: the ring's data goes unless the heuristics keep it; a receive
// path that paused for lack of room starts again.
static VOID ClearReceiveRing(PortContext *Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    ULONG heuristics = Port->PurgeHeuristics;
    // With no heuristics the data goes. With PURGE_ONLY_SEEN_DATA it goes only if
    // DataSeenAtLastCommStatus is nonzero. Other bits without that one keep it in every case.
    if (heuristics == 0 || ((heuristics & PURGE_ONLY_SEEN_DATA) != 0 && Port->DataSeenAtLastCommStatus != 0)) {
        Port->Ring->ReadPointer = Port->Ring->WritePointer;
    }
    // Both flags are copied under the lock, because the protocol hooks below are called after its
    // release.
    BOOLEAN inFlight = Port->ReceiveInFlight != 0;
    BOOLEAN started = Port->ReceiveStarted != 0;
    KeReleaseSpinLock(&Port->Lock, irql);

    const SerialProtocol *protocol = Port->Protocol;
    // A receive still in flight means the path has not paused, and one that never started must not
    // be started by a purge.
    if (!started || inFlight || protocol == NULL) {
        return;
    }
    // A protocol without ReceiveRoom counts as having room; a failure from it holds back the
    // restart.
    NTSTATUS status = protocol->ReceiveRoom != NULL ? protocol->ReceiveRoom(Port->DeviceObject, 0) : STATUS_SUCCESS;
    if (NT_SUCCESS(status) && protocol->RestartReceive != NULL) {
        protocol->RestartReceive(Port->DeviceObject);
    }
}

// Each bit is acted on separately: TXABORT with RXCLEAR ends the writes and empties the ring, but
// leaves pending reads waiting. Reads are aborted before the ring is cleared. The IRP is only
// given its result here; StartPurge has it completed through GetNextIrp.
ULONG ProcessPurge(PortContext *Port)
{
    PIRP irp = Port->CurrentPurge;
    ULONG mask = *(PULONG)SystemBufferOf(irp);
    if ((mask & SERIAL_PURGE_TXABORT) != 0) {
        KillAllQueued(Port->DeviceObject, &Port->WriteQueue, &Port->CurrentWrite);
    }
    if ((mask & SERIAL_PURGE_RXABORT) != 0) {
        KillAllQueued(Port->DeviceObject, &Port->ReadQueue, &Port->CurrentRead);
    }
    if ((mask & SERIAL_PURGE_RXCLEAR) != 0) {
        ClearReceiveRing(Port);
    }
    // TXCLEAR: the port keeps no transmit buffer to clear.
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    return mask;
}

NTSTATUS StartPurge(PortContext *Port)
{
    PIRP next = NULL;
    // GetNextIrp finishes the current purge and puts the next one in CurrentPurge, which
    // ProcessPurge reads again on each pass. The loop ends when the queue is empty.
    do {
        ProcessPurge(Port);
        GetNextIrp(Port, &Port->CurrentPurge, &Port->PurgeQueue, &next, TRUE);
    } while (next != NULL);
    return STATUS_SUCCESS;
}

// The early error returns leave CompleteNow as the caller set it. Once it is 0 the queue has the
// IRP, and this path must not touch it again.
NTSTATUS QueuePurge(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow, SerialStartRoutine Start)
{
    if (InputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG mask = *(PULONG)SystemBufferOf(Irp);
    // An empty mask or an unknown bit is refused before queueing, which is why ProcessPurge can
    // use the mask without checking it.
    if (mask == 0 || (mask & ~SERIAL_PURGE_ALL) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PortContext *port = GetPortContext(DeviceObject);
    *CompleteNow = 0;
    return StartOrQueue(port, Irp, &port->PurgeQueue, &port->CurrentPurge, Start);
}

NTSTATUS SerialPurge(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return QueuePurge(DeviceObject, Irp, CompleteNow, StartPurge);
}

// ---------------------------------------------------------------------------
// The event path. Everything here runs with the cancel spin lock held; the
// synchronised routines also under the sync lock.

// Hands the pending wait its events (or 0) and queues its completion.
static VOID ReportToWait(PortContext *Port, ULONG Events)
{
    *Port->EventTarget = Events;
    // A null target marks the wait as already answered, so a later event cannot write to its
    // buffer or answer it twice.
    Port->EventTarget = NULL;
    Port->CurrentWait->IoStatus.Information = sizeof(ULONG);
    // Completion is left to a DPC because CompleteWaitDpc acquires the cancel spin lock, which the
    // caller of this routine already holds.
    KeInsertQueueDpc(&Port->CompleteWaitDpc, NULL, NULL);
}

// A new mask ends the pending wait with 0 events. Events found earlier survive if the new mask
// still watches them: found 0x5 with a new mask of 0x4 leaves 0x4, which the next wait gets at
// once.
UCHAR FinishOldWait(PVOID Argument)
{
    PortContext *port = (PortContext *)Argument;
    if (port->EventTarget != NULL) {
        ReportToWait(port, 0);
    }
    ULONG mask = *(PULONG)SystemBufferOf(port->CurrentMask);
    port->EventsFound &= mask;
    port->WaitMask = mask;
    return FALSE;
}

UCHAR GiveWaitToEventPath(PVOID Argument)
{
    PortContext *port = (PortContext *)Argument;
    PIRP wait = port->CurrentWait;
    // Taken before either branch, since both end in CompleteWaitDpc, which gives this reference
    // up.
    ChangeReferenceBits(port, wait, SERIAL_REF_ENGINE, 0);
    if (port->EventsFound != 0) {
        *(PULONG)SystemBufferOf(wait) = port->EventsFound;
        port->EventsFound = 0;
        wait->IoStatus.Information = sizeof(ULONG);
        wait->IoStatus.Status = STATUS_SUCCESS;
        KeInsertQueueDpc(&port->CompleteWaitDpc, NULL, NULL);
    } else {
        // With nothing found yet, the wait's own buffer becomes the place where ReportToWait will
        // write the events.
        port->EventTarget = (PULONG)SystemBufferOf(wait);
    }
    return FALSE;
}

UCHAR GrabWaitFromEventPath(PVOID Argument)
{
    PortContext *port = (PortContext *)Argument;
    // A null target means the event path has already answered the wait and queued the DPC, so its
    // reference must stay for the DPC to drop. Otherwise no DPC will come, and the reference is
    // dropped here.
    if (port->EventTarget != NULL) {
        *port->EventTarget = 0;
        port->EventTarget = NULL;
        port->CurrentWait->IoStatus.Information = sizeof(ULONG);
        ChangeReferenceBits(port, port->CurrentWait, 0, SERIAL_REF_ENGINE);
    }
    return FALSE;
}

ULONG ReportSerialEvents(PortContext *Port, ULONG Events, UCHAR CancelLockHeld)
{
    // Events outside the mask are dropped, not remembered: with a mask of 0x5, a report of 0x6
    // records and returns 0x4.
    Events &= Port->WaitMask;
    if (Events == 0) {
        return 0;
    }
    KIRQL cancelIrql = PASSIVE_LEVEL;
    // Spin locks are not recursive, so a caller that already holds the cancel lock must say so or
    // it would deadlock here.
    if (!CancelLockHeld) {
        IoAcquireCancelSpinLock(&cancelIrql);
    }
    Port->EventsFound |= Events;
    if (Port->EventTarget != NULL) {
        // The wait gets everything gathered so far, not just this report, and the store is emptied
        // so that no event is delivered twice.
        ULONG found = Port->EventsFound;
        Port->EventsFound = 0;
        ReportToWait(Port, found);
    }
    if (!CancelLockHeld) {
        IoReleaseCancelSpinLock(cancelIrql);
    }
    return Events;
}

VOID CompleteWaitDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PortContext *port = (PortContext *)DeferredContext;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    // The cancel lock is not released here: TryToCompleteCurrent gets its saved IRQL and takes
    // over the release. Waits have no queue of their own, hence the null queue arguments.
    TryToCompleteCurrent(port, NULL, cancelIrql, STATUS_SUCCESS, &port->CurrentWait, NULL, NULL, NULL, NULL, NULL,
                         SERIAL_REF_ENGINE);
}

VOID CancelWait(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortContext *port = GetPortContext(DeviceObject);
    // The I/O manager calls a cancel routine with the cancel spin lock held and its old IRQL in
    // the IRP, so that value is passed on for the release.
    TryToCompleteCurrent(port, GrabWaitFromEventPath, Irp->CancelIrql, STATUS_CANCELLED, &port->CurrentWait, NULL, NULL,
                         NULL, NULL, NULL, SERIAL_REF_CANCEL);
}

VOID KillAllDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PortContext *port = (PortContext *)DeferredContext;
    KillAllQueued(port->DeviceObject, &port->WriteQueue, &port->CurrentWrite);
    KillAllQueued(port->DeviceObject, &port->ReadQueue, &port->CurrentRead);
}

// ---------------------------------------------------------------------------
// The mask queue.

// The current mask IRP's outcome; a WAIT_ON_MASK that becomes the pending
// wait is STATUS_PENDING. The caller holds the cancel spin lock.
static NTSTATUS ProcessMaskIrp(PortContext *Port, PIRP Irp, BOOLEAN First)
{
    if (IoctlCodeOf(Irp) == IOCTL_SERIAL_SET_WAIT_MASK) {
        // Runs with the cancel lock already held, so the order is cancel lock, then sync lock.
        // Code that takes both must keep to it.
        CallUnderSpinLock(&Port->SyncLock, FinishOldWait, Port);
        return STATUS_SUCCESS;
    }
    // With an empty mask no event could ever end the wait, and there is room for only one pending
    // wait.
    if (Port->WaitMask == 0 || Port->CurrentWait != NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // If cancellation came before the routine was set, nobody would call CancelWait later, so it
    // must be caught now. The cancel lock keeps the flag steady until the routine is in place.
    if (Irp->Cancel) {
        return STATUS_CANCELLED;
    }
    // The first IRP's outcome goes back through StartMask's return value, and returning
    // STATUS_PENDING requires the IRP to be marked.
    if (First) {
        IoMarkIrpPending(Irp);
    }
    Port->CurrentWait = Irp;
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    *ReferenceWordOf(Irp) = 0;
    IoSetCancelRoutine(Irp, CancelWait);
    *ReferenceWordOf(Irp) |= SERIAL_REF_CANCEL;
    KeReleaseSpinLock(&Port->Lock, irql);
    // Must come last: events already found queue the completion at once, which relies on
    // CurrentWait and the cancel reference being set.
    CallUnderSpinLock(&Port->SyncLock, GiveWaitToEventPath, Port);
    return STATUS_PENDING;
}

NTSTATUS StartMask(PortContext *Port)
{
    NTSTATUS firstStatus = STATUS_PENDING;
    BOOLEAN first = TRUE;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    PIRP irp = Port->CurrentMask;
    while (irp != NULL) {
        NTSTATUS status = ProcessMaskIrp(Port, irp, first);
        BOOLEAN becameWait = status == STATUS_PENDING;
        if (!becameWait) {
            irp->IoStatus.Status = status;
        }
        if (first) {
            firstStatus = status;
            first = FALSE;
        }
        // The lock is dropped because GetNextIrp may complete the IRP, and that must not happen
        // under a spin lock.
        IoReleaseCancelSpinLock(cancelIrql);
        PIRP next = NULL;
        // An IRP that became the pending wait is not completed, but it still leaves the mask
        // queue. That lets a later SET_WAIT_MASK through to end it.
        GetNextIrp(Port, &Port->CurrentMask, &Port->MaskQueue, &next, !becameWait);
        IoAcquireCancelSpinLock(&cancelIrql);
        // The current IRP may have changed while the lock was free, so the loop goes on only if
        // the one it was given is still current.
        irp = next != NULL && next == Port->CurrentMask ? next : NULL;
    }
    IoReleaseCancelSpinLock(cancelIrql);
    return firstStatus;
}

// Answered at once, not through the mask queue, so a queued change of mask does not show yet.
NTSTATUS SerialGetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *(PULONG)SystemBufferOf(Irp) = GetPortContext(DeviceObject)->WaitMask;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS SerialSetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Zero is accepted: it ends a pending wait, and later waits then fail until a new mask is set.
    if ((*(PULONG)SystemBufferOf(Irp) & ~SERIAL_EVENT_MASK_ALL) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PortContext *port = GetPortContext(DeviceObject);
    *CompleteNow = 0;
    return StartOrQueue(port, Irp, &port->MaskQueue, &port->CurrentMask, StartMask);
}

NTSTATUS SerialWaitOnMask(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    *CompleteNow = 0;
    // Waits share the queue of the mask changes, so both are handled one at a time through
    // CurrentMask.
    return StartOrQueue(port, Irp, &port->MaskQueue, &port->CurrentMask, StartMask);
}

// Must run before any event or error abort can queue these DPCs, which find their port through the
// context given here.
VOID InitializeWaitAndPurge(PortContext *Port)
{
    KeInitializeDpc(&Port->CompleteWaitDpc, CompleteWaitDpc, Port);
    KeInitializeDpc(&Port->KillAllDpc, KillAllDpc, Port);
}
