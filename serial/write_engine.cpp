// The write engine: IRP_MJ_WRITE and IRP_MJ_FLUSH_BUFFERS, the write queue's
// start and get-next routines, and the path of one write. The write IRP
// itself carries its bulk-OUT URB down the stack, one chunk of at most the
// pipe's maximum transfer size at a time, and each next chunk is sent from
// the completion routine until the write is done; nothing is allocated on
// the way but a pipe reset's work record at DISPATCH_LEVEL. Also the write
// total time-out, the transmit-pipe reset after a stall, the padded 4-byte
// framing and SERIAL_EV_TXEMPTY.
#include "serial_internal.h"

#define HUNDRED_NS_PER_MS 10000LL
// The longest write total time-out the timer is given: any longer one
// would overflow its 64-bit due time, and never fires in practice anyway.
#define LONGEST_DUE_TIME 0x7FFFFFFFFFFFFFFFLL
#define WRITE_TIMEOUT_MAXIMUM_MS (LONGEST_DUE_TIME / HUNDRED_NS_PER_MS)
// A framing group: two pad bytes and up to two data bytes.
#define FRAMING_PAD_BYTES 2u
#define FRAMING_DATA_BYTES 2u
#define FRAMING_GROUP_BYTES (FRAMING_PAD_BYTES + FRAMING_DATA_BYTES)
// The pipe-reset URB's header length on the oldest system, and elsewhere.
#define RESET_URB_LENGTH_OLDEST 32u
#define RESET_URB_LENGTH 40u
#define OS_VERSION_OLDEST 1

static VOID SetReferenceBits(PortContext *Port, PIRP Irp, ULONG Bits)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    *ReferenceWordOf(Irp) |= Bits;
    KeReleaseSpinLock(&Port->Lock, irql);
}

static VOID ClearWriteReferenceBits(PortContext *Port, PIRP Irp, ULONG Bits)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    *ReferenceWordOf(Irp) &= ~(ULONG_PTR)Bits;
    KeReleaseSpinLock(&Port->Lock, irql);
}

static BOOLEAN IsFlushIrp(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_FLUSH_BUFFERS;
}

// n is a whole number of the pipe's packets. A pipe that names no packet
// size has no packet boundaries to keep.
static BOOLEAN IsWholePackets(const USBD_PIPE_INFORMATION *Pipe, ULONG Length)
{
    ULONG packet = Pipe->MaximumPacketSize;
    return packet != 0 && Length != 0 && (Length & (packet - 1)) == 0;
}

static BOOLEAN ZeroLengthPacketsApply(PortContext *Port)
{
    return (Port->WriteHeuristics & WRITE_ZERO_LENGTH_PACKET) != 0 && IsNtFamily(PortOsVersion(Port->Device));
}

// ---------------------------------------------------------------------------
// Building the transfers.

// Fills the next stack location of the write IRP for its URB.
static VOID PrepareWriteStack(PortContext *Port, PIRP WriteIrp, PURB Urb)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(WriteIrp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(WriteIrp, WriteIrpComplete, Port, TRUE, TRUE, TRUE);
}

// Step 1 of both builders: a zeroed bulk-OUT URB on the bound pipe.
static NTSTATUS StartBulkOutUrb(PortContext *Port, PURB Urb)
{
    RtlZeroMemory(Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    PUSBD_PIPE_INFORMATION pipe = Port->BulkOutPipe;
    if (pipe != NULL) {
        Urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        Urb->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        Urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe->PipeHandle;
        Urb->UrbBulkOrInterruptTransfer.TransferFlags = 0;
    } else if (Port->Protocol == NULL || Port->Protocol->TransmitFormatter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    Urb->UrbBulkOrInterruptTransfer.UrbLink = NULL;
    return STATUS_SUCCESS;
}

ULONG FramePaddedBytes(PUCHAR Target, ULONG Limit, UCHAR PadByte, const UCHAR *Data, ULONG Length, PULONG Taken)
{
    ULONG framed = 0;
    ULONG taken = 0;
    while (taken < Length) {
        ULONG data = Length - taken >= FRAMING_DATA_BYTES ? FRAMING_DATA_BYTES : 1;
        if (framed + FRAMING_PAD_BYTES + data > Limit) {
            break;
        }
        Target[framed++] = PadByte;
        Target[framed++] = PadByte;
        for (ULONG i = 0; i < data; ++i) {
            Target[framed++] = Data[taken++];
        }
    }
    *Taken = taken;
    return framed;
}

NTSTATUS FramePaddedTransmit(PortContext *Port, PIRP WriteIrp, PURB Urb, PUCHAR Data, ULONG Length)
{
    ULONG limit = Port->BulkOutPipe->MaximumTransferSize;
    if (limit > TRANSMIT_STAGING_SIZE) {
        limit = TRANSMIT_STAGING_SIZE;
    }
    PUCHAR staging = Port->StagingBuffer;
    ULONG taken = 0;
    ULONG framed = FramePaddedBytes(staging, limit, Port->PadByte, Data, Length, &taken);
    Port->DataBytesFramed = taken;
    Port->FramedBytes = framed;
    Urb->UrbBulkOrInterruptTransfer.TransferBuffer = staging;
    Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = framed;
    if (!Port->ZeroLengthPacketPending && ZeroLengthPacketsApply(Port) && IsWholePackets(Port->BulkOutPipe, framed)) {
        Port->ZeroLengthPacketPending = 1;
    }
    return STATUS_SUCCESS;
}

// The plain transfer: as much of the data as one transfer holds, with the
// packet-boundary rules on the transfer that ends the write.
static VOID FillPlainTransfer(PortContext *Port, PURB Urb, PUCHAR Data, ULONG Length)
{
    PUSBD_PIPE_INFORMATION pipe = Port->BulkOutPipe;
    ULONG n = pipe->MaximumTransferSize < Length ? pipe->MaximumTransferSize : Length;
    Urb->UrbBulkOrInterruptTransfer.TransferBuffer = Data;
    Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = n;
    if (n != Port->WriteLengthRemaining || !IsWholePackets(pipe, n)) {
        return;
    }
    if (ZeroLengthPacketsApply(Port)) {
        Port->ZeroLengthPacketPending = 1;
    } else if ((Port->WriteHeuristics & WRITE_SPLIT_LAST_PACKET) != 0 && n > 1) {
        Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = n - 1;
    }
}

NTSTATUS BuildWriteUrb(PDEVICE_OBJECT DeviceObject, PIRP WriteIrp, PURB Urb, PUCHAR Data, ULONG Length)
{
    PortContext *port = GetPortContext(DeviceObject);
    NTSTATUS status = StartBulkOutUrb(port, Urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const SerialProtocol *protocol = port->Protocol;
    if (protocol != NULL && protocol->TransmitFormatter != NULL) {
        status = protocol->TransmitFormatter(port, WriteIrp, Urb, Data, Length);
    } else if (port->FramingOn != 0) {
        status = FramePaddedTransmit(port, WriteIrp, Urb, Data, Length);
    } else {
        FillPlainTransfer(port, Urb, Data, Length);
    }
    if (status == STATUS_MORE_PROCESSING_REQUIRED || !NT_SUCCESS(status)) {
        return status;
    }
    PrepareWriteStack(port, WriteIrp, Urb);
    return status;
}

NTSTATUS BuildZeroLengthWriteUrb(PDEVICE_OBJECT DeviceObject, PIRP WriteIrp, PURB Urb)
{
    PortContext *port = GetPortContext(DeviceObject);
    NTSTATUS status = StartBulkOutUrb(port, Urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    port->ZeroLengthPacketPending = 0;
    const SerialProtocol *protocol = port->Protocol;
    if (protocol != NULL && protocol->TransmitFormatter != NULL) {
        status = protocol->TransmitFormatter(port, WriteIrp, Urb, NULL, 0);
    } else if (port->FramingOn != 0) {
        status = FramePaddedTransmit(port, WriteIrp, Urb, NULL, 0);
    } else {
        Urb->UrbBulkOrInterruptTransfer.TransferBuffer = NULL;
        Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
    if (status == STATUS_MORE_PROCESSING_REQUIRED || !NT_SUCCESS(status)) {
        return status;
    }
    port->ZeroLengthPacketSent = 1;
    PrepareWriteStack(port, WriteIrp, Urb);
    return status;
}

// ---------------------------------------------------------------------------
// Completion of a transfer.

// The data bytes among the first Sent bytes of the framed transfer. The
// groups were laid out here, so the count follows from their layout alone:
// data bytes of 0xFF are not mistaken for pad bytes.
static ULONG FramedDataBytesSent(const PortContext *Port, ULONG Sent)
{
    if (Sent >= Port->FramedBytes) {
        return Port->DataBytesFramed;
    }
    ULONG partial = Sent % FRAMING_GROUP_BYTES;
    ULONG data = (Sent / FRAMING_GROUP_BYTES) * FRAMING_DATA_BYTES;
    if (partial > FRAMING_PAD_BYTES) {
        data += partial - FRAMING_PAD_BYTES;
    }
    return data < Port->DataBytesFramed ? data : Port->DataBytesFramed;
}

static ULONG CountTransferBytes(PortContext *Port, PIRP Irp, PURB Urb)
{
    const SerialProtocol *protocol = Port->Protocol;
    if (protocol != NULL && protocol->TransmitCount != NULL) {
        protocol->TransmitCount(Port, Irp, Urb);
        return (ULONG)Irp->IoStatus.Information;
    }
    ULONG sent = Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (Port->FramingOn != 0) {
        return FramedDataBytesSent(Port, sent);
    }
    return sent;
}

static NTSTATUS FinishWrite(PortContext *Port, PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = (ULONG_PTR)(Port->WritePosition - (PUCHAR)Irp->AssociatedIrp.SystemBuffer);
    KeInsertQueueDpc(&Port->WriteCompleteDpc, NULL, NULL);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ContinueWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, PortContext *Port)
{
    if (Port->Device == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Irp != Port->CurrentWrite) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PURB urb = Port->TransmitUrb;
    NTSTATUS status = Irp->IoStatus.Status;
    BOOLEAN zeroLengthSent = Port->ZeroLengthPacketSent != 0;
    Port->ZeroLengthPacketSent = 0;
    if ((Irp->Cancel || status == STATUS_CANCELLED) && Port->WriteTimedOut) {
        status = STATUS_TIMEOUT;
        if (USBD_PENDING(urb->UrbHeader.Status) && urb->UrbBulkOrInterruptTransfer.TransferBufferLength != 0) {
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        }
    }
    ULONG counted = CountTransferBytes(Port, Irp, urb);
    Irp->IoStatus.Information = counted;
    Port->LastTransmitStatus = 0;

    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    ULONG advance = counted > Port->WriteLengthRemaining ? Port->WriteLengthRemaining : counted;
    Port->WritePosition += advance;
    Port->WriteBytesSent += advance;
    Port->Statistics.TransmittedCount += advance;
    Port->WriteLengthRemaining -= advance;
    ULONG remaining = Port->WriteLengthRemaining;
    KeReleaseSpinLock(&Port->Lock, irql);

    if (NT_SUCCESS(status) && remaining == 0) {
        // A write that timed out but whose last transfer took everything
        // succeeds.
        status = STATUS_SUCCESS;
    } else if (NT_SUCCESS(status) && status != STATUS_TIMEOUT && advance == 0 && !zeroLengthSent) {
        // A device that takes nothing of a transfer would have it sent
        // again for ever.
        status = STATUS_IO_DEVICE_ERROR;
    }
    if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT || (remaining == 0 && !Port->ZeroLengthPacketPending)) {
        return FinishWrite(Port, Irp, status);
    }
    // A framed transfer of whole packets is followed by its zero-length
    // packet at once; a plain write owes one only after its last byte.
    BOOLEAN zeroLengthNow = Port->ZeroLengthPacketPending && (remaining == 0 || Port->FramingOn != 0);
    NTSTATUS built = zeroLengthNow ? BuildZeroLengthWriteUrb(Port->DeviceObject, Irp, urb)
                                   : BuildWriteUrb(Port->DeviceObject, Irp, urb, Port->WritePosition, remaining);
    if (built == STATUS_MORE_PROCESSING_REQUIRED) {
        return built;
    }
    if (!NT_SUCCESS(built)) {
        return FinishWrite(Port, Irp, built);
    }
    IoCallDriver(Port->Device->LowerDeviceObject, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------
// The transmit-pipe reset.

NTSTATUS ResetTransmitPipeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    DeviceContext *context = (DeviceContext *)Context;
    PortContext *port = (PortContext *)context->DriverRecord;
    BOOLEAN resume = !port->TransmitResetWithoutResume;
    port->TransmitResetWithoutResume = 0;
    BOOLEAN referenced = port->TransmitResetReferences != 0;
    if (referenced) {
        InterlockedDecrement(&port->TransmitResetReferences);
    }
    // The reset is over before the write it held finishes, so that the
    // write behind it may reset the pipe again.
    InterlockedDecrement(&port->TransmitResetInProgress);
    if (resume && port->CurrentWrite != NULL) {
        ContinueWrite(port->DeviceObject, port->CurrentWrite, port);
    }
    if (referenced) {
        ObDereferenceObject(port->DeviceObject);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The reset, with *Sent telling whether it went on its way (and its
// completion runs or ran) or was refused before anything happened.
static NTSTATUS SendTransmitPipeReset(DeviceContext *Context, UCHAR WithoutResume, PBOOLEAN Sent)
{
    *Sent = FALSE;
    PortContext *port = Context != NULL ? (PortContext *)Context->DriverRecord : NULL;
    PUSBD_PIPE_INFORMATION pipe = port != NULL ? port->BulkOutPipe : NULL;
    if (pipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (InterlockedIncrement(&port->TransmitResetInProgress) != 1) {
        InterlockedDecrement(&port->TransmitResetInProgress);
        return STATUS_UNSUCCESSFUL;
    }
    *Sent = TRUE;
    port->TransmitResetWithoutResume = WithoutResume;

    PURB urb = port->TransmitPipeResetUrb;
    RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbHeader.Length =
        (USHORT)(PortOsVersion(Context) == OS_VERSION_OLDEST ? RESET_URB_LENGTH_OLDEST : RESET_URB_LENGTH);
    urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;

    PIRP irp = port->TransmitPipeResetIrp;
    CCHAR stackSize = (CCHAR)(Context->LowerDeviceObject->StackSize + 1);
    IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, ResetTransmitPipeComplete, Context, TRUE, TRUE, TRUE);

    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        return IoCallDriver(Context->LowerDeviceObject, irp);
    }
    ForwardIrpRecord *record =
        (ForwardIrpRecord *)ExAllocatePoolWithTag(NonPagedPool, sizeof(ForwardIrpRecord), SERIAL_POOL_TAG);
    if (record == NULL) {
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = 0;
        ResetTransmitPipeComplete(port->DeviceObject, irp, Context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ObReferenceObject(port->DeviceObject);
    InterlockedIncrement(&port->TransmitResetReferences);
    record->DeviceObject = port->DeviceObject;
    record->Irp = irp;
    record->Release = NULL;
    ExInitializeWorkItem(&record->WorkItem, ForwardIrpWorker, record);
    ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
    return STATUS_PENDING;
}

NTSTATUS ResetTransmitPipe(DeviceContext *Context, UCHAR WithoutResume)
{
    BOOLEAN sent;
    return SendTransmitPipeReset(Context, WithoutResume, &sent);
}

NTSTATUS WriteIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PortContext *port = (PortContext *)Context;
    if (Irp != port->CurrentWrite) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    NTSTATUS status = Irp->IoStatus.Status;
    USBD_STATUS usbdStatus = port->TransmitUrb->UrbHeader.Status;
    port->LastTransmitStatus = usbdStatus;
    if (NT_SUCCESS(status) || status == STATUS_CANCELLED || status == STATUS_DEVICE_DATA_ERROR ||
        status == STATUS_DEVICE_NOT_CONNECTED || !TransmitPipeNeedsReset(usbdStatus) || port->BulkOutPipe == NULL) {
        ContinueWrite(DeviceObject, Irp, port);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The reset's completion finishes the write. A reset refused before it
    // went anywhere (another one is outstanding, or the pipe went away
    // meanwhile) runs no completion: the write finishes here.
    BOOLEAN sent;
    SendTransmitPipeReset(port->Device, 0, &sent);
    if (!sent) {
        ContinueWrite(DeviceObject, Irp, port);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------
// The write queue.

UCHAR SignalTransmitEmpty(PVOID Argument)
{
    PortContext *port = (PortContext *)Argument;
    if ((port->WaitMask & SERIAL_EV_TXEMPTY) != 0 && port->Transmitted && port->ImmediateCharsInFlight == 0 &&
        port->CurrentWrite == NULL && IsListEmpty(&port->WriteQueue.Irps)) {
        ReportSerialEvents(port, SERIAL_EV_TXEMPTY, TRUE);
    }
    port->Transmitted = 0;
    return FALSE;
}

VOID GetNextWrite(PortContext *Port, PIRP *Current, SerialIrpQueue *Queue, PIRP *Next, UCHAR CompleteCurrent)
{
    KIRQL cancelIrql;
    for (;;) {
        PIRP old = *Current;
        if (old != NULL && IsWriteIrp(old)) {
            IoAcquireCancelSpinLock(&cancelIrql);
            Port->CharactersQueued -= WriteLengthOf(old);
            IoReleaseCancelSpinLock(cancelIrql);
        }
        GetNextIrp(Port, Current, Queue, Next, CompleteCurrent);
        if (*Next == NULL || !IsFlushIrp(*Next)) {
            break;
        }
        // A flush that comes up has waited for every write before it.
        (*Next)->IoStatus.Status = STATUS_SUCCESS;
        CompleteCurrent = TRUE;
    }
    if (*Next == NULL) {
        IoAcquireCancelSpinLock(&cancelIrql);
        CallUnderSpinLock(&Port->SyncLock, SignalTransmitEmpty, Port);
        IoReleaseCancelSpinLock(cancelIrql);
    }
}

// The write total time-out in 100 ns units (relative), or 0 for none.
static LONGLONG WriteTotalTimeout(PortContext *Port, ULONG Length)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    SERIAL_TIMEOUTS timeouts = Port->Timeouts;
    KeReleaseSpinLock(&Port->Lock, irql);
    if (timeouts.WriteTotalTimeoutMultiplier == 0 && timeouts.WriteTotalTimeoutConstant == 0) {
        return 0;
    }
    ULONGLONG milliseconds =
        (ULONGLONG)timeouts.WriteTotalTimeoutMultiplier * Length + timeouts.WriteTotalTimeoutConstant;
    if (milliseconds > (ULONGLONG)WRITE_TIMEOUT_MAXIMUM_MS) {
        milliseconds = (ULONGLONG)WRITE_TIMEOUT_MAXIMUM_MS;
    }
    return -(LONGLONG)milliseconds * HUNDRED_NS_PER_MS;
}

// Why the current write cannot start, or STATUS_SUCCESS; the caller holds
// the cancel spin lock.
static NTSTATUS WriteRefusal(PortContext *Port, PIRP Irp)
{
    DeviceContext *context = Port->Device;
    if (Irp->Cancel) {
        return STATUS_CANCELLED;
    }
    if (context->UsbRequestsRefused) {
        return STATUS_DELETE_PENDING;
    }
    if (context->NotStarted) {
        return STATUS_CANCELLED;
    }
    if (Port->BulkOutPipe == NULL && (Port->Protocol == NULL || Port->Protocol->TransmitFormatter == NULL)) {
        return STATUS_CANCELLED;
    }
    return STATUS_SUCCESS;
}

// Sends the first transfer of the current write; entered with the cancel
// spin lock held, releases it. The write always ends through the
// write-complete DPC.
static NTSTATUS SubmitWrite(PortContext *Port, KIRQL CancelIrql)
{
    PIRP irp = Port->CurrentWrite;
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    Port->CurrentWriteLength = WriteLengthOf(irp);
    Port->WriteLengthRemaining = Port->CurrentWriteLength;
    Port->WriteBytesSent = 0;
    Port->WritePosition = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    // A zero-length packet still owed by a write that failed is not this
    // write's.
    Port->ZeroLengthPacketPending = 0;
    Port->ZeroLengthPacketSent = 0;
    *ReferenceWordOf(irp) |= SERIAL_REF_ENGINE;
    Port->Transmitted = 1;
    KeReleaseSpinLock(&Port->Lock, irql);
    IoReleaseCancelSpinLock(CancelIrql);

    NTSTATUS status =
        BuildWriteUrb(Port->DeviceObject, irp, Port->TransmitUrb, Port->WritePosition, Port->WriteLengthRemaining);
    if (status == STATUS_MORE_PROCESSING_REQUIRED) {
        return STATUS_PENDING;
    }
    if (!NT_SUCCESS(status)) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        KeInsertQueueDpc(&Port->WriteCompleteDpc, NULL, NULL);
        return STATUS_PENDING;
    }
    IoCallDriver(Port->Device->LowerDeviceObject, irp);
    return STATUS_PENDING;
}

NTSTATUS StartWrite(PortContext *Port)
{
    if (Port == NULL || Port->Device == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS firstStatus = STATUS_PENDING;
    BOOLEAN first = TRUE;
    for (PIRP irp = Port->CurrentWrite; irp != NULL;) {
        LONGLONG timeout = WriteTotalTimeout(Port, WriteLengthOf(irp));
        ClearWriteReferenceBits(Port, irp, ~0u);

        KIRQL cancelIrql;
        IoAcquireCancelSpinLock(&cancelIrql);
        NTSTATUS status = WriteRefusal(Port, irp);
        if (NT_SUCCESS(status)) {
            if (first) {
                IoMarkIrpPending(irp);
            }
            if (timeout != 0) {
                LARGE_INTEGER due;
                due.QuadPart = timeout;
                KeSetTimer(&Port->WriteTotalTimer, due, &Port->WriteTotalTimeoutDpc);
                SetReferenceBits(Port, irp, SERIAL_REF_TOTAL_TIMER);
            }
            Port->WriteTimedOut = 0;
            status = SubmitWrite(Port, cancelIrql);
        } else {
            irp->IoStatus.Status = status;
            irp->IoStatus.Information = 0;
            IoReleaseCancelSpinLock(cancelIrql);
        }
        if (first) {
            firstStatus = status;
            first = FALSE;
        }
        if (status == STATUS_PENDING) {
            break;
        }
        GetNextWrite(Port, &Port->CurrentWrite, &Port->WriteQueue, &irp, TRUE);
    }
    return firstStatus;
}

// The flush is completed at once, so its own result is success whatever
// the write behind it does.
NTSTATUS StartFlush(PortContext *Port)
{
    Port->CurrentWrite->IoStatus.Status = STATUS_SUCCESS;
    PIRP next = NULL;
    GetNextWrite(Port, &Port->CurrentWrite, &Port->WriteQueue, &next, TRUE);
    if (next != NULL) {
        StartWrite(Port);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The DPCs.

// The current write with the cancel spin lock held, or null with it
// released.
static PIRP HoldCurrentWrite(PortContext *Port, PKIRQL CancelIrql)
{
    IoAcquireCancelSpinLock(CancelIrql);
    PIRP irp = Port->CurrentWrite;
    if (irp == NULL) {
        IoReleaseCancelSpinLock(*CancelIrql);
    }
    return irp;
}

VOID WriteCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PortContext *port = (PortContext *)DeferredContext;
    KIRQL cancelIrql;
    PIRP irp = HoldCurrentWrite(port, &cancelIrql);
    if (irp == NULL) {
        return;
    }
    // The total timer's reference is dropped by its own DPC once it ran,
    // so that the timer's cancel of the IRP never meets a completed one.
    TryToCompleteCurrent(port, NULL, cancelIrql, irp->IoStatus.Status, &port->CurrentWrite, &port->WriteQueue, NULL,
                         &port->WriteTotalTimer, StartWrite, GetNextWrite, SERIAL_REF_ENGINE);
}

VOID WriteTotalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PortContext *port = (PortContext *)DeferredContext;
    KIRQL cancelIrql;
    PIRP irp = HoldCurrentWrite(port, &cancelIrql);
    if (irp == NULL) {
        return;
    }
    if (port->WriteLengthRemaining != 0) {
        port->WriteTimedOut = 1;
        IoReleaseCancelSpinLock(cancelIrql);
        // The timer's reference still holds the write: it cannot complete
        // (and its IRP go back to the application) under this cancel.
        IoCancelIrp(irp);
        IoAcquireCancelSpinLock(&cancelIrql);
    }
    if ((*ReferenceWordOf(irp) & SERIAL_REF_ENGINE) != 0) {
        // The write-complete DPC finishes it.
        ClearWriteReferenceBits(port, irp, SERIAL_REF_TOTAL_TIMER);
        IoReleaseCancelSpinLock(cancelIrql);
        return;
    }
    TryToCompleteCurrent(port, NULL, cancelIrql, irp->IoStatus.Status, &port->CurrentWrite, &port->WriteQueue, NULL,
                         NULL, StartWrite, GetNextWrite, SERIAL_REF_TOTAL_TIMER);
}

VOID InitializeWriteEngine(PortContext *Port)
{
    KeInitializeDpc(&Port->WriteCompleteDpc, WriteCompleteDpc, Port);
    KeInitializeDpc(&Port->WriteTotalTimeoutDpc, WriteTotalTimeoutDpc, Port);
    Port->PadByte = TRANSMIT_PAD_BYTE;
}

// ---------------------------------------------------------------------------
// The dispatch routines.

// The error gate of both requests; *Status is what the dispatch routine
// returns when the request was completed here (the port is null then).
static PortContext *PortForWriteQueue(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS *Status)
{
    Irp->IoStatus.Information = 0;
    *Status = CompleteIfError(NULL, DeviceObject, Irp);
    if (*Status != STATUS_SUCCESS) {
        return NULL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    if (port == NULL) {
        *Status = STATUS_NO_SUCH_DEVICE;
        CompleteWithStatus(Irp, STATUS_NO_SUCH_DEVICE, IO_NO_INCREMENT);
    }
    return port;
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status;
    PortContext *port = PortForWriteQueue(DeviceObject, Irp, &status);
    if (port == NULL) {
        return status;
    }
    if (WriteLengthOf(Irp) == 0) {
        CompleteWithStatus(Irp, STATUS_SUCCESS, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    return StartOrQueue(port, Irp, &port->WriteQueue, &port->CurrentWrite, StartWrite);
}

NTSTATUS DispatchFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status;
    PortContext *port = PortForWriteQueue(DeviceObject, Irp, &status);
    if (port == NULL) {
        return status;
    }
    return StartOrQueue(port, Irp, &port->WriteQueue, &port->CurrentWrite, StartFlush);
}
