// Reads of a port. A read takes what the receive ring holds at once; when it
// needs more it is handed to the receive path, which copies new bytes
// straight into it. The total and interval timers, a cancel, the receive
// path filling it or a device that has gone end it, each through the
// reference protocol of TryToCompleteCurrent.
#include "serial_internal.h"

#define READ_TICKS_PER_MS 10000ULL
// The longest relative time a timer can be given, in milliseconds.
#define READ_LONGEST_TIMEOUT_MS (0x7FFFFFFFFFFFFFFFULL / READ_TICKS_PER_MS)

// How a read waits, from the SERIAL_TIMEOUTS taken when it starts.
struct ReadPlan {
    BOOLEAN ReturnWhatIsPresent; // never wait
    BOOLEAN ReturnWhenAnyByte;   // finish as soon as the read holds a byte
    BOOLEAN CutToOneByte;
    BOOLEAN UseTotalTimer;
    BOOLEAN UseIntervalTimer;
    LONGLONG TotalTime; // 100 ns
};

static PUCHAR ReadBufferOf(PIRP Irp)
{
    return (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
}

static ULONG ReadLengthOf(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
}

// Length x multiplier + constant milliseconds, in 100 ns; a product that
// no timer can hold is cut to the longest one instead of wrapping round
// to a short time-out.
static LONGLONG TotalTimeoutOf(ULONG Length, ULONG Multiplier, ULONG Constant)
{
    ULONGLONG milliseconds = (ULONGLONG)Length * Multiplier + Constant;
    if (milliseconds > READ_LONGEST_TIMEOUT_MS) {
        milliseconds = READ_LONGEST_TIMEOUT_MS;
    }
    return (LONGLONG)(milliseconds * READ_TICKS_PER_MS);
}

static VOID PlanRead(PortContext *Port, PIRP Irp, ReadPlan *Plan)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    SERIAL_TIMEOUTS timeouts = Port->Timeouts;
    KeReleaseSpinLock(&Port->Lock, irql);
    ULONG interval = timeouts.ReadIntervalTimeout;
    ULONG multiplier = timeouts.ReadTotalTimeoutMultiplier;
    ULONG constant = timeouts.ReadTotalTimeoutConstant;
    RtlZeroMemory(Plan, sizeof(*Plan));

    if (interval == MAXULONG) {
        if (multiplier == 0 && constant == 0) {
            Plan->ReturnWhatIsPresent = TRUE;
        } else if (constant != MAXULONG) {
            Plan->ReturnWhenAnyByte = TRUE;
            Plan->UseTotalTimer = TRUE;
            if (multiplier == MAXULONG) {
                Plan->CutToOneByte = TRUE;
                Plan->TotalTime = TotalTimeoutOf(0, 0, constant);
            } else {
                Plan->TotalTime = TotalTimeoutOf(ReadLengthOf(Irp), multiplier, constant);
            }
        }
        return;
    }
    if (multiplier != 0 || constant != 0) {
        Plan->UseTotalTimer = TRUE;
        Plan->TotalTime = TotalTimeoutOf(ReadLengthOf(Irp), multiplier, constant);
    }
    if (interval != 0) {
        Plan->UseIntervalTimer = TRUE;
        Port->IntervalTime = (LONGLONG)interval * (LONGLONG)READ_TICKS_PER_MS;
        Port->PollAmountInUse =
            Port->IntervalTime < Port->CutOverAmount ? &Port->ShortPollAmount : &Port->LongPollAmount;
    }
}

ULONG CopyFromRing(PortContext *Port)
{
    PIRP irp = Port->CurrentRead;
    ReceiveRing *ring = Port->Ring;
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    ULONG needed = Port->ReadBytesNeeded;
    KeReleaseSpinLock(&Port->Lock, irql);
    PUCHAR destination = ReadBufferOf(irp) + (ReadLengthOf(irp) - needed);
    ULONG copied = 0;
    while (copied < needed) {
        ULONG wanted = needed - copied;
        KeAcquireSpinLock(&Port->Lock, &irql);
        PUCHAR read = ring->ReadPointer;
        PUCHAR write = ring->WritePointer;
        KeReleaseSpinLock(&Port->Lock, irql);
        if (read == write) {
            break;
        }
        ULONG chunk;
        PUCHAR newRead;
        if (write > read) {
            chunk = (ULONG)(write - read);
            if (chunk > wanted) {
                chunk = wanted;
            }
            newRead = read + chunk;
        } else {
            chunk = (ULONG)(ring->End - read);
            if (chunk > wanted) {
                chunk = wanted;
                newRead = read + chunk;
            } else {
                newRead = ring->Base;
            }
        }
        RtlCopyMemory(destination + copied, read, chunk);
        KeAcquireSpinLock(&Port->Lock, &irql);
        // A purge that moved the read pointer meanwhile voids the chunk.
        if (ring->ReadPointer == read) {
            ring->ReadPointer = newRead;
            copied += chunk;
        }
        KeReleaseSpinLock(&Port->Lock, irql);
    }
    KeAcquireSpinLock(&Port->Lock, &irql);
    Port->ReadBytesNeeded -= copied;
    KeReleaseSpinLock(&Port->Lock, irql);
    irp->IoStatus.Information += copied;
    return copied;
}

// A read that ends in an error status hands the application nothing: the
// bytes it took from the ring go back to the ring's front, so that the next
// read delivers them instead of their being lost.
static VOID ReturnBytesToRing(PortContext *Port, PIRP Irp)
{
    ReceiveRing *ring = Port->Ring;
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    ULONG held = ReadLengthOf(Irp) - Port->ReadBytesNeeded;
    ULONG room = Port->RingSize - 1 - RingFill(Port);
    ULONG count = held < room ? held : room;
    PUCHAR source = ReadBufferOf(Irp) + held;
    for (ULONG i = 0; i < count; ++i) {
        if (ring->ReadPointer == ring->Base) {
            ring->ReadPointer = ring->End;
        }
        *--ring->ReadPointer = *--source;
    }
    Port->ReadBytesNeeded += count;
    KeReleaseSpinLock(&Port->Lock, irql);
}

VOID GetNextRead(PortContext *Port, PIRP *Current, SerialIrpQueue *Queue, PIRP *Next, UCHAR CompleteCurrent)
{
    PIRP irp = *Current;
    if (irp != NULL && NT_ERROR(irp->IoStatus.Status)) {
        ReturnBytesToRing(Port, irp);
        irp->IoStatus.Information = 0;
    }
    GetNextIrp(Port, Current, Queue, Next, CompleteCurrent);
}

static VOID CompleteCurrentRead(PortContext *Port, SerialSyncRoutine Sync, KIRQL CancelIrql, NTSTATUS Status,
                                ULONG ReferenceBit)
{
    TryToCompleteCurrent(Port, Sync, CancelIrql, Status, &Port->CurrentRead, &Port->ReadQueue, &Port->ReadIntervalTimer,
                         &Port->ReadTotalTimer, StartRead, GetNextRead, ReferenceBit);
}

BOOLEAN SwitchReadToReceivePath(PortContext *Port)
{
    if (Port->ReadBytesNeeded != 0) {
        PIRP irp = Port->CurrentRead;
        Port->CountOnLastRead = (LONG)irp->IoStatus.Information;
        Port->ReadByReceivePath = 0;
        Port->ReadOwnedByReceivePath = 1;
        *ReferenceWordOf(irp) |= SERIAL_REF_ENGINE | SERIAL_REF_CANCEL;
        IoSetCancelRoutine(irp, CancelCurrentRead);
    }
    return FALSE;
}

UCHAR GrabReadFromReceivePath(PVOID Argument)
{
    PortContext *port = (PortContext *)Argument;
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    if (port->ReadOwnedByReceivePath) {
        port->ReadOwnedByReceivePath = 0;
        *ReferenceWordOf(port->CurrentRead) &= ~(ULONG_PTR)SERIAL_REF_ENGINE;
    }
    KeReleaseSpinLock(&port->Lock, irql);
    return FALSE;
}

// While the read start or the receive path holds the read, a cancel or a
// time-out cannot take it back from the receive path: it drops its own
// reference and the cancel routine's, and leaves the engine's to the
// holder. The holder ends the read for it here. Bytes that arrive after the
// last copy are served before the read goes back, under the same lock the
// receive path takes to see whether it owns the read.
VOID ServeReadFromRing(PortContext *Port)
{
    for (;;) {
        CopyFromRing(Port);
        KIRQL cancelIrql;
        IoAcquireCancelSpinLock(&cancelIrql);
        KIRQL irql;
        KeAcquireSpinLock(&Port->Lock, &irql);
        if (Port->ReadBytesNeeded == 0) {
            KeInsertQueueDpc(&Port->ReadCompleteDpc, NULL, NULL);
            KeReleaseSpinLock(&Port->Lock, irql);
            IoReleaseCancelSpinLock(cancelIrql);
            return;
        }
        if (RingFill(Port) != 0) {
            KeReleaseSpinLock(&Port->Lock, irql);
            IoReleaseCancelSpinLock(cancelIrql);
            continue;
        }
        PIRP irp = Port->CurrentRead;
        if ((*ReferenceWordOf(irp) & SERIAL_REF_CANCEL) == 0) {
            // Someone tried to complete the read meanwhile.
            NTSTATUS status = Port->CountOnLastRead == READ_COUNT_CANCELLED ? STATUS_CANCELLED : STATUS_TIMEOUT;
            KeReleaseSpinLock(&Port->Lock, irql);
            CompleteCurrentRead(Port, NULL, cancelIrql, status, SERIAL_REF_ENGINE);
            return;
        }
        Port->ReadOwnedByReceivePath = 1;
        KeReleaseSpinLock(&Port->Lock, irql);
        IoReleaseCancelSpinLock(cancelIrql);
        return;
    }
}

static BOOLEAN ReceiveTransferInFlight(PortContext *Port)
{
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    BOOLEAN inFlight = Port->ReceiveInFlight != 0;
    IoReleaseCancelSpinLock(cancelIrql);
    return inFlight;
}

// Asks the protocol whether reception may go on with Fill bytes in the ring.
static BOOLEAN ReceiveMayRestart(PortContext *Port, ULONG Fill)
{
    const SerialProtocol *protocol = Port->Protocol;
    return protocol != NULL && protocol->ReceiveRoom != NULL &&
           NT_SUCCESS(protocol->ReceiveRoom(Port->DeviceObject, Fill));
}

static VOID RunRestartReceive(PortContext *Port)
{
    const SerialProtocol *protocol = Port->Protocol;
    if (protocol != NULL && protocol->RestartReceive != NULL) {
        protocol->RestartReceive(Port->DeviceObject);
    }
}

// A read that finished at once: restart a paused receive path and report
// the events that depend on the ring's fill.
static VOID FinishReadNow(PortContext *Port, PIRP Irp)
{
    BOOLEAN inFlight = ReceiveTransferInFlight(Port);
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    ULONG fill = RingFill(Port);
    ULONG events = 0;
    if (fill >= RingEightyPercentMark(Port->RingSize)) {
        events |= SERIAL_EV_RX80FULL;
    }
    if ((Port->WaitMask & SERIAL_EV_RXFLAG) != 0 && Port->EventCharBacklog != 0) {
        if (fill != 0) {
            InterlockedDecrement(&Port->EventCharBacklog);
            events |= SERIAL_EV_RXFLAG;
        } else {
            Port->EventCharBacklog = 0;
        }
    }
    KeReleaseSpinLock(&Port->Lock, irql);
    BOOLEAN restart = !inFlight && ReceiveMayRestart(Port, fill);
    if (events != 0) {
        ReportSerialEvents(Port, events, FALSE);
    }
    if (restart) {
        RunRestartReceive(Port);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
}

// A read that needs more than the ring holds waits for the receive path and
// its timers. Returns STATUS_PENDING, or the status it ends with at once.
static NTSTATUS WaitForMore(PortContext *Port, PIRP Irp, const ReadPlan *Plan)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    *ReferenceWordOf(Irp) = 0;
    KeReleaseSpinLock(&Port->Lock, irql);

    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    NTSTATUS refusal = STATUS_SUCCESS;
    if (Irp->Cancel) {
        refusal = STATUS_CANCELLED;
    } else if (Port->Device->UsbRequestsRefused) {
        refusal = STATUS_DELETE_PENDING;
    }
    if (refusal != STATUS_SUCCESS) {
        IoReleaseCancelSpinLock(cancelIrql);
        Irp->IoStatus.Status = refusal;
        return refusal;
    }
    KeAcquireSpinLock(&Port->Lock, &irql);
    if (Plan->CutToOneByte) {
        Port->ReadBytesNeeded = 1;
        IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length = 1;
    }
    SwitchReadToReceivePath(Port);
    if (Plan->UseTotalTimer) {
        *ReferenceWordOf(Irp) |= SERIAL_REF_TOTAL_TIMER;
        LARGE_INTEGER due;
        due.QuadPart = -Plan->TotalTime;
        KeSetTimer(&Port->ReadTotalTimer, due, &Port->ReadTotalTimeoutDpc);
    }
    if (Plan->UseIntervalTimer) {
        *ReferenceWordOf(Irp) |= SERIAL_REF_INTERVAL_TIMER;
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        Port->LastCharacterTime = now.QuadPart;
        LARGE_INTEGER due;
        due.QuadPart = *Port->PollAmountInUse;
        KeSetTimer(&Port->ReadIntervalTimer, due, &Port->ReadIntervalTimeoutDpc);
    }
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Status = STATUS_PENDING;
    // Data arrived also covers bytes that a transfer put into the ring after
    // the first copy: the receive path saw the read not yet handed over.
    BOOLEAN dataArrived = Port->DataArrived != 0 || RingFill(Port) != 0;
    BOOLEAN inFlight = Port->ReceiveInFlight != 0;
    if (dataArrived) {
        Port->ReadOwnedByReceivePath = 0;
    }
    KeReleaseSpinLock(&Port->Lock, irql);
    IoReleaseCancelSpinLock(cancelIrql);

    if (!inFlight && ReceiveMayRestart(Port, 0)) {
        RunRestartReceive(Port);
    }
    if (dataArrived) {
        ServeReadFromRing(Port);
    }
    return STATUS_PENDING;
}

NTSTATUS StartRead(PortContext *Port)
{
    NTSTATUS firstStatus = STATUS_PENDING;
    BOOLEAN first = TRUE;
    for (;;) {
        PIRP irp = Port->CurrentRead;
        KIRQL irql;
        KeAcquireSpinLock(&Port->Lock, &irql);
        Port->ReadBytesNeeded = ReadLengthOf(irp);
        KeReleaseSpinLock(&Port->Lock, irql);
        ReadPlan plan;
        PlanRead(Port, irp, &plan);
        KeAcquireSpinLock(&Port->Lock, &irql);
        Port->DataArrived = 0;
        KeReleaseSpinLock(&Port->Lock, irql);
        CopyFromRing(Port);

        NTSTATUS status;
        if (plan.ReturnWhatIsPresent || Port->ReadBytesNeeded == 0 ||
            (plan.ReturnWhenAnyByte && irp->IoStatus.Information != 0)) {
            FinishReadNow(Port, irp);
            status = STATUS_SUCCESS;
        } else {
            status = WaitForMore(Port, irp, &plan);
            if (status == STATUS_PENDING) {
                return first ? STATUS_PENDING : firstStatus;
            }
        }
        if (first) {
            firstStatus = status;
            first = FALSE;
        }
        PIRP next = NULL;
        GetNextRead(Port, &Port->CurrentRead, &Port->ReadQueue, &next, TRUE);
        if (next == NULL) {
            return firstStatus;
        }
    }
}

static NTSTATUS QueueRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortContext *port = GetPortContext(DeviceObject);
    Irp->IoStatus.Information = 0;
    if (ReadLengthOf(Irp) == 0) {
        CompleteWithStatus(Irp, STATUS_SUCCESS, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    return StartOrQueue(port, Irp, &port->ReadQueue, &port->CurrentRead, StartRead);
}

NTSTATUS DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CompleteIfError(QueueRead, DeviceObject, Irp);
}

VOID CancelCurrentRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortContext *port = GetPortContext(DeviceObject);
    port->CountOnLastRead = READ_COUNT_CANCELLED;
    CompleteCurrentRead(port, GrabReadFromReceivePath, Irp->CancelIrql, STATUS_CANCELLED, SERIAL_REF_CANCEL);
}

// A DPC that ends the current read: marks why under the cancel spin lock
// and drops its reference.
static VOID EndReadFromDpc(PortContext *Port, LONG Why, SerialSyncRoutine Sync, NTSTATUS Status, ULONG ReferenceBit)
{
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    Port->CountOnLastRead = Why;
    CompleteCurrentRead(Port, Sync, cancelIrql, Status, ReferenceBit);
}

VOID ReadCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    EndReadFromDpc((PortContext *)DeferredContext, READ_COUNT_COMPLETE, NULL, STATUS_SUCCESS, SERIAL_REF_ENGINE);
}

VOID ReadTotalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    EndReadFromDpc((PortContext *)DeferredContext, READ_COUNT_TOTAL_TIMEOUT, GrabReadFromReceivePath, STATUS_TIMEOUT,
                   SERIAL_REF_TOTAL_TIMER);
}

static VOID RearmIntervalTimer(PortContext *Port)
{
    LARGE_INTEGER due;
    due.QuadPart = *Port->PollAmountInUse;
    KeSetTimer(&Port->ReadIntervalTimer, due, &Port->ReadIntervalTimeoutDpc);
}

static VOID CompleteFromIntervalTimer(PortContext *Port, KIRQL CancelIrql, NTSTATUS Status)
{
    CompleteCurrentRead(Port, GrabReadFromReceivePath, CancelIrql, Status, SERIAL_REF_INTERVAL_TIMER);
}

VOID ReadIntervalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PortContext *port = (PortContext *)DeferredContext;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    LONG count = port->CountOnLastRead;
    if (count == READ_COUNT_TOTAL_TIMEOUT) {
        CompleteFromIntervalTimer(port, cancelIrql, STATUS_TIMEOUT);
        return;
    }
    if (count == READ_COUNT_COMPLETE) {
        CompleteFromIntervalTimer(port, cancelIrql, STATUS_SUCCESS);
        return;
    }
    if (count == READ_COUNT_CANCELLED) {
        CompleteFromIntervalTimer(port, cancelIrql, STATUS_CANCELLED);
        return;
    }
    if (port->Device->UsbRequestsRefused) {
        port->CountOnLastRead = READ_COUNT_CANCELLED;
        CompleteFromIntervalTimer(port, cancelIrql, STATUS_CANCELLED);
        return;
    }
    if (count == READ_COUNT_ALREADY_COMPLETED) {
        IoReleaseCancelSpinLock(cancelIrql);
        return;
    }
    if ((port->SurpriseRemovalHeuristics & SURPRISE_REMOVAL_DEVICE_GONE) != 0) {
        port->CountOnLastRead = READ_COUNT_CANCELLED;
        CompleteFromIntervalTimer(port, cancelIrql, STATUS_DELETE_PENDING);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    ULONG arrived = port->ReadByReceivePath;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    if (arrived != 0) {
        port->CountOnLastRead = (LONG)arrived;
        port->ReadByReceivePath = 0;
        port->LastCharacterTime = now.QuadPart;
    }
    BOOLEAN expired = count != 0 && arrived == 0 && now.QuadPart - port->LastCharacterTime >= port->IntervalTime;
    KeReleaseSpinLock(&port->Lock, irql);
    if (expired) {
        CompleteFromIntervalTimer(port, cancelIrql, STATUS_TIMEOUT);
        return;
    }
    RearmIntervalTimer(port);
    IoReleaseCancelSpinLock(cancelIrql);
}

VOID InitializeReadEngine(PortContext *Port)
{
    KeInitializeDpc(&Port->ReadCompleteDpc, ReadCompleteDpc, Port);
    KeInitializeDpc(&Port->ReadTotalTimeoutDpc, ReadTotalTimeoutDpc, Port);
    KeInitializeDpc(&Port->ReadIntervalTimeoutDpc, ReadIntervalTimeoutDpc, Port);
}
