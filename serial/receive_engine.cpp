// The receive engine: one bulk-IN transfer of the port's own receive IRP
// kept in flight while the port is open, read straight into the receive
// ring's free space, the serial receive rules applied as the data enters
// the ring, a waiting read served from it, reception paused while the ring
// is nearly full, and the bulk-IN pipe reset after a stall.
//
// Reception is claimed before a transfer is built: the in-flight flag is
// tested and set under the cancel spin lock together with the receive
// event's reset, and only the completion path gives it up, after it is done
// with the receive IRP. Two restarts at once thus never send the one IRP
// twice, and a kill that waits for the event never returns while the IRP is
// still out.
#include "serial_internal.h"

#define USBD_STATUS_CODE_MASK 0x0FFFFFFFu
#define RESET_PIPE_URB_LENGTH_OS1 32
#define OS_VERSION_FIRST 1
#define KILL_WAIT_STEP (-100000LL) // 10 ms, relative

static BOOLEAN UsbdCodeIs(USBD_STATUS Status, USBD_STATUS Code)
{
    return ((ULONG)Status & USBD_STATUS_CODE_MASK) == ((ULONG)Code & USBD_STATUS_CODE_MASK);
}

static BOOLEAN IsStallFamily(USBD_STATUS Status)
{
    return UsbdCodeIs(Status, USBD_STATUS_STALL_PID) || UsbdCodeIs(Status, USBD_STATUS_XACT_ERROR);
}

static BOOLEAN SaysDeviceGone(USBD_STATUS Status)
{
    return UsbdCodeIs(Status, USBD_STATUS_DEV_NOT_RESPONDING) || UsbdCodeIs(Status, USBD_STATUS_DEVICE_GONE);
}

static PortContext *PortOfDevice(DeviceContext *Context)
{
    return (PortContext *)Context->DriverRecord;
}

// The room the engine keeps free before it pauses: two packets, as long as
// the ring is larger than that; in a smaller ring one packet, or none when
// not even one fits, so that reception neither restarts after every read
// nor stops for good.
static ULONG ReceivePauseMargin(ULONG RingSize, ULONG PacketSize)
{
    if ((ULONGLONG)PacketSize * 2 < RingSize) {
        return PacketSize * 2;
    }
    return PacketSize < RingSize ? PacketSize : 0;
}

// The contiguous room at the write pointer; the caller holds the port lock.
// The write pointer never catches up with the read pointer.
static ULONG ContiguousRoom(const PortContext *Port)
{
    const ReceiveRing *ring = Port->Ring;
    if (ring->ReadPointer > ring->WritePointer) {
        return (ULONG)(ring->ReadPointer - ring->WritePointer) - 1;
    }
    ULONG room = (ULONG)(ring->End - ring->WritePointer);
    if (ring->ReadPointer == ring->Base && room != 0) {
        room -= 1;
    }
    return room;
}

static ULONG FreeBytes(PortContext *Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    ULONG free = Port->RingSize - RingFill(Port);
    KeReleaseSpinLock(&Port->Lock, irql);
    return free;
}

// Reception ends: the receive IRP is the port's again.
static VOID EndReception(PortContext *Port)
{
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeSetEvent(&Port->ReceiveEvent, IO_NO_INCREMENT, FALSE);
    Port->ReceiveInFlight = 0;
    IoReleaseCancelSpinLock(cancelIrql);
}

// Takes reception for a new transfer. *Claimed tells whether this caller
// now owns it; a transfer already in flight is success without a claim.
static NTSTATUS ClaimReception(PortContext *Port, PBOOLEAN Claimed)
{
    *Claimed = FALSE;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    NTSTATUS status = STATUS_SUCCESS;
    if (Port->KillRequested || Port->KillInProgress) {
        status = STATUS_CANCELLED;
    } else if (Port->BulkInPipe == NULL) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (!Port->ReceiveInFlight) {
        Port->ReceiveInFlight = 1;
        KeClearEvent(&Port->ReceiveEvent);
        *Claimed = TRUE;
    }
    IoReleaseCancelSpinLock(cancelIrql);
    return status;
}

// The device's and the port's records of a port device object; FALSE when
// either is missing.
static BOOLEAN RecordsOf(PDEVICE_OBJECT DeviceObject, DeviceContext **Context, PortContext **Port)
{
    *Context = GetDeviceContext(DeviceObject);
    *Port = GetPortContext(DeviceObject);
    return *Context != NULL && *Port != NULL;
}

NTSTATUS QueryBoundPipes(DeviceContext *Context, PipeReport *Report)
{
    RtlZeroMemory(Report, sizeof(*Report));
    const InterfaceClassOps *ops = Context->BoundClass;
    if (ops == NULL || ops->Operations.ReportPipes == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    return ops->Operations.ReportPipes(Context->DeviceObject, Report);
}

NTSTATUS BindDataPipes(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context;
    PortContext *port;
    if (!RecordsOf(DeviceObject, &context, &port)) {
        return STATUS_INVALID_PARAMETER;
    }
    PipeReport report;
    NTSTATUS status = QueryBoundPipes(context, &report);
    if (!NT_SUCCESS(status) || report.InterfaceInformation == NULL || report.InPipe == NULL || report.OutPipe == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    port->InterfaceNumber = report.InterfaceInformation->InterfaceNumber;
    port->BulkInPipe = report.InPipe;
    port->BulkOutPipe = report.OutPipe;
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_SUCCESS;
}

NTSTATUS OpenReceive(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context;
    PortContext *port;
    if (!RecordsOf(DeviceObject, &context, &port)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (port->BulkInPipe == NULL || port->BulkOutPipe == NULL) {
        NTSTATUS status = BindDataPipes(DeviceObject);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    ULONG size = port->BulkInPipe->MaximumPacketSize;
    if (size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // A reopen at the return to D0 finds the buffer of the first open; it
    // keeps it unless the packet size changed while nothing is in flight.
    if (port->PacketBuffer != NULL && port->PacketBufferSize != size && !port->ReceiveInFlight) {
        ExFreePoolWithTag(port->PacketBuffer, SERIAL_POOL_TAG);
        port->PacketBuffer = NULL;
    }
    if (port->PacketBuffer == NULL) {
        port->PacketBuffer = (PUCHAR)AllocatePortPool(size, SERIAL_POOL_TAG);
        if (port->PacketBuffer == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        port->PacketBufferSize = size;
    }
    if (context->ResumeWhileOpen) {
        port->ReceivePipeResetPending = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RestartReceive(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context;
    PortContext *port;
    if (!RecordsOf(DeviceObject, &context, &port)) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN claimed;
    NTSTATUS status = ClaimReception(port, &claimed);
    if (!claimed) {
        return status;
    }
    status = SubmitReceive(context);
    if (NT_SUCCESS(status)) {
        port->ReceiveStarted = 1;
    }
    return status;
}

NTSTATUS StartReceive(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    if (port == NULL || port->BulkInPipe == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (port->ReceiveStarted) {
        return STATUS_SUCCESS;
    }
    return RestartReceive(DeviceObject);
}

NTSTATUS HasReceiveRoom(PDEVICE_OBJECT DeviceObject, ULONG BytesInRing)
{
    DeviceContext *context;
    PortContext *port;
    if (!RecordsOf(DeviceObject, &context, &port)) {
        return STATUS_INVALID_PARAMETER;
    }
    PUSBD_PIPE_INFORMATION pipe = port->BulkInPipe;
    if (context->UsbRequestsRefused || pipe == NULL || pipe->MaximumPacketSize == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG margin = ReceivePauseMargin(port->RingSize, pipe->MaximumPacketSize);
    return BytesInRing < port->RingSize - margin ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Sizes the transfer by the zero-copy rule: as many whole packets as fit
// contiguously at the write pointer, else one packet into the packet buffer.
static VOID SizeTransferIntoRing(PortContext *Port, PUSBD_PIPE_INFORMATION Pipe, PVOID *Buffer, PULONG Packets)
{
    ULONG packetSize = Pipe->MaximumPacketSize;
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    ULONG space = ContiguousRoom(Port);
    PUCHAR write = Port->Ring->WritePointer;
    KeReleaseSpinLock(&Port->Lock, irql);
    if (space > Pipe->MaximumTransferSize) {
        space = Pipe->MaximumTransferSize;
    }
    ULONG packets = space / packetSize;
    if (packets > 1 && PortOsVersion(Port->Device) == OS_VERSION_FIRST) {
        packets = 1;
    }
    if (packets == 0) {
        *Buffer = Port->PacketBuffer;
        *Packets = 1;
    } else {
        *Buffer = write;
        *Packets = packets;
    }
}

// Called with reception claimed.
NTSTATUS SubmitReceive(DeviceContext *Context)
{
    PortContext *port = PortOfDevice(Context);
    PUSBD_PIPE_INFORMATION pipe = port->BulkInPipe;
    if (pipe == NULL || pipe->MaximumPacketSize == 0) {
        EndReception(port);
        return pipe == NULL ? STATUS_NO_SUCH_DEVICE : STATUS_INVALID_PARAMETER;
    }
    PURB urb = port->ReceiveUrb;
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    struct _URB_BULK_OR_INTERRUPT_TRANSFER *transfer = &urb->UrbBulkOrInterruptTransfer;
    transfer->UrbLink = NULL;
    transfer->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    transfer->PipeHandle = pipe->PipeHandle;

    const SerialProtocol *protocol = port->Protocol;
    if (protocol == NULL || protocol->BuildReceiveUrb == NULL || !protocol->BuildReceiveUrb(port, urb)) {
        PVOID buffer = port->PacketBuffer;
        ULONG packets = 1;
        if (pipe->PipeType != UsbdPipeTypeInterrupt) {
            SizeTransferIntoRing(port, pipe, &buffer, &packets);
        }
        if (buffer == NULL) {
            EndReception(port);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        transfer->TransferBuffer = buffer;
        transfer->TransferBufferLength = packets * pipe->MaximumPacketSize;
        port->PacketsRequested = packets;
    }
    port->ReceiveRequestedLength = transfer->TransferBufferLength;

    if (port->ReceivePipeResetPending) {
        port->ReceivePipeResetPending = 0;
        return ResetReceivePipe(Context);
    }
    return SubmitReceiveIrp(Context, ReceiveComplete);
}

NTSTATUS SubmitReceiveIrp(DeviceContext *Context, ReceiveCallbackRoutine Callback)
{
    PortContext *port = PortOfDevice(Context);
    PIRP irp = port->ReceiveIrp;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    BOOLEAN allowed = !port->KillRequested;
    if (allowed) {
        port->ReceiveIrpInLowerDriver = 1;
    }
    port->ReceiveCallback = Callback;
    IoReleaseCancelSpinLock(cancelIrql);
    if (!allowed) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        ReceiveIrpComplete(port->DeviceObject, irp, Context);
        return STATUS_CANCELLED;
    }
    CCHAR stackSize = (CCHAR)(Context->LowerDeviceObject->StackSize + 1);
    IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = port->DeviceObject;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = port->ReceiveUrb;
    IoSetCompletionRoutine(irp, ReceiveIrpComplete, Context, TRUE, TRUE, TRUE);
    return IoCallDriver(Context->LowerDeviceObject, irp);
}

NTSTATUS ReceiveIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    DeviceContext *context = (DeviceContext *)Context;
    PortContext *port = PortOfDevice(context);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    port->ReceiveIrpInLowerDriver = 0;
    ReceiveCallbackRoutine callback = port->ReceiveCallback;
    IoReleaseCancelSpinLock(cancelIrql);
    if (callback(port->DeviceObject, Irp, context) != STATUS_MORE_PROCESSING_REQUIRED) {
        EndReception(port);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// On the first systems a short transfer that ends a packet count of the
// other parity than asked for leaves the pipe's data toggle out of step.
static VOID CheckShortTransferToggle(PortContext *Port, ULONG Length, ULONG PacketSize)
{
    if (PortOsVersion(Port->Device) != OS_VERSION_FIRST || Length >= Port->ReceiveRequestedLength) {
        return;
    }
    ULONG packets = (Length + PacketSize - 1) / PacketSize;
    if (Length % PacketSize == 0) {
        packets += 1;
    }
    if (packets < Port->PacketsRequested && ((packets ^ Port->PacketsRequested) & 1) != 0) {
        Port->ReceivePipeResetPending = 1;
    }
}

NTSTATUS ReceiveComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, DeviceContext *Context)
{
    PortContext *port = PortOfDevice(Context);
    PURB urb = port->ReceiveUrb;
    NTSTATUS status = Irp->IoStatus.Status;
    USBD_STATUS usbd = urb->UrbHeader.Status;
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    port->DataArrived = 1;
    KeReleaseSpinLock(&port->Lock, irql);
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED && UsbdCodeIs(usbd, USBD_STATUS_DATA_UNDERRUN)) {
        status = STATUS_SUCCESS;
    }
    PUSBD_PIPE_INFORMATION pipe = port->BulkInPipe;
    if (pipe == NULL) {
        return STATUS_SUCCESS;
    }
    ULONG packetSize = pipe->MaximumPacketSize;
    ULONG freeSpace;
    if (NT_SUCCESS(status)) {
        PUCHAR data = (PUCHAR)urb->UrbBulkOrInterruptTransfer.TransferBuffer;
        ULONG length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        // The stack below is trusted no further than the buffer it was given.
        if (length > port->ReceiveRequestedLength) {
            length = port->ReceiveRequestedLength;
        }
        const SerialProtocol *protocol = port->Protocol;
        if (protocol != NULL && protocol->ReceiveFilter != NULL) {
            status = protocol->ReceiveFilter(port, data, length, &data, &length, 0);
        } else if (pipe->PipeType == UsbdPipeTypeInterrupt) {
            if (length != 0) {
                data += 1;
                length -= 1;
            }
        } else if (packetSize != 0) {
            CheckShortTransferToggle(port, length, packetSize);
        }
        // While an AT command is out its echo and answer leave the stream.
        if (NT_SUCCESS(status) && length != 0 && port->AtCommandInProgress) {
            UCHAR consumed = 0;
            AtResponseFilter(port, data, length, &consumed);
            if (consumed) {
                length = 0;
            }
        }
        freeSpace = NT_SUCCESS(status) ? InsertReceivedData(port, data, length) : FreeBytes(port);
    } else {
        freeSpace = FreeBytes(port);
    }
    BOOLEAN stalled = IsStallFamily(usbd);
    BOOLEAN resubmit = (NT_SUCCESS(status) || stalled) && packetSize != 0 &&
                       freeSpace > ReceivePauseMargin(port->RingSize, packetSize);
    if (stalled) {
        port->ReceivePipeResetPending = 1;
    }
    if (status == STATUS_CANCELLED) {
        return STATUS_CANCELLED;
    }
    if (resubmit && !Context->UsbRequestsRefused) {
        SubmitReceive(Context);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (!Context->UsbRequestsRefused && port->CR3027 != 0 && SaysDeviceGone(usbd)) {
        KIRQL cancelIrql;
        IoAcquireCancelSpinLock(&cancelIrql);
        port->SurpriseRemovalHeuristics |= SURPRISE_REMOVAL_DEVICE_GONE;
        IoReleaseCancelSpinLock(cancelIrql);
    }
    return STATUS_SUCCESS;
}

// The receive rules that a byte meets on its way into the ring.
struct ReceiveRules {
    UCHAR Mask;
    UCHAR Escape;
    UCHAR EventChar;
    BOOLEAN StripNul;
    BOOLEAN WatchEventChar;
};

static VOID TakeReceiveRules(PortContext *Port, ReceiveRules *Rules)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    Rules->Mask = Port->DataMask;
    Rules->Escape = Port->EscapeChar;
    Rules->EventChar = Port->SpecialChars.EventChar;
    Rules->StripNul = (Port->Handflow.FlowReplace & SERIAL_NULL_STRIPPING) != 0;
    Rules->WatchEventChar = (Port->WaitMask & SERIAL_EV_RXFLAG) != 0;
    KeReleaseSpinLock(&Port->Lock, irql);
}

static BOOLEAN RulesChangeNothing(const ReceiveRules *Rules)
{
    return Rules->Mask == 0xFF && !Rules->StripNul && !Rules->WatchEventChar && Rules->Escape == 0;
}

// Moves the write pointer Count bytes on; the caller holds the port lock.
static VOID AdvanceWritePointer(ReceiveRing *Ring, ULONG Count)
{
    ULONG toEnd = (ULONG)(Ring->End - Ring->WritePointer);
    Ring->WritePointer = Count < toEnd ? Ring->WritePointer + Count : Ring->Base + (Count - toEnd);
}

static PUCHAR RingPosition(ReceiveRing *Ring, PUCHAR From, ULONG Offset)
{
    ULONG toEnd = (ULONG)(Ring->End - From);
    return Offset < toEnd ? From + Offset : Ring->Base + (Offset - toEnd);
}

static VOID NoteEventChar(PortContext *Port, const ReceiveRules *Rules, UCHAR Character, PULONG Events)
{
    if (Rules->WatchEventChar && Character == Rules->EventChar) {
        InterlockedIncrement(&Port->EventCharBacklog);
        *Events |= SERIAL_EV_RXFLAG;
    }
}

// Data that lies anywhere but in the ring, pass by pass: each pass stores
// up to the contiguous room, ending early at a stripped NUL or an escape
// character. Returns FALSE on an overrun.
static BOOLEAN InsertCopiedData(PortContext *Port, const ReceiveRules *Rules, PUCHAR Data, ULONG Length, PULONG Events)
{
    ReceiveRing *ring = Port->Ring;
    BOOLEAN plain = RulesChangeNothing(Rules);
    while (Length > 0) {
        KIRQL irql;
        KeAcquireSpinLock(&Port->Lock, &irql);
        ULONG room = ContiguousRoom(Port);
        PUCHAR write = ring->WritePointer;
        KeReleaseSpinLock(&Port->Lock, irql);
        if (room == 0) {
            return FALSE;
        }
        ULONG take = Length < room ? Length : room;
        ULONG consumed = take;
        ULONG stored = take;
        BOOLEAN escaped = FALSE;
        if (plain) {
            if (write != Data) {
                RtlMoveMemory(write, Data, take);
            }
        } else {
            for (ULONG i = 0; i < take; ++i) {
                UCHAR c = (UCHAR)(Data[i] & Rules->Mask);
                if (c == 0 && Rules->StripNul) {
                    consumed = i + 1;
                    stored = i;
                    break;
                }
                NoteEventChar(Port, Rules, c, Events);
                if (Rules->Escape != 0 && c == Rules->Escape) {
                    consumed = stored = i + 1;
                    escaped = TRUE;
                    break;
                }
            }
            for (ULONG i = 0; i < stored; ++i) {
                write[i] = (UCHAR)(Data[i] & Rules->Mask);
            }
        }
        KeAcquireSpinLock(&Port->Lock, &irql);
        AdvanceWritePointer(ring, stored);
        BOOLEAN overrun = FALSE;
        if (escaped) {
            if (RingPosition(ring, ring->WritePointer, 1) == ring->ReadPointer) {
                ring->WritePointer = ring->WritePointer == ring->Base ? ring->End - 1 : ring->WritePointer - 1;
                overrun = TRUE;
            } else {
                *ring->WritePointer = SERIAL_LSRMST_ESCAPE;
                AdvanceWritePointer(ring, 1);
            }
        }
        KeReleaseSpinLock(&Port->Lock, irql);
        *Events |= SERIAL_EV_RXCHAR;
        if (overrun) {
            return FALSE;
        }
        Data += consumed;
        Length -= consumed;
    }
    return TRUE;
}

// Data the device put straight into the ring at the write pointer. Masking
// and NUL stripping only shrink it and run forward in place; the escape
// insertion grows it, so it runs backward over what the first pass kept and
// never writes over a byte it has still to read. Returns FALSE on an
// overrun.
static BOOLEAN InsertDataInPlace(PortContext *Port, const ReceiveRules *Rules, PUCHAR Data, ULONG Length, PULONG Events)
{
    ReceiveRing *ring = Port->Ring;
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    PUCHAR start = ring->WritePointer;
    ULONG room = Port->RingSize - 1 - RingFill(Port);
    KeReleaseSpinLock(&Port->Lock, irql);

    ULONG kept = 0;
    for (ULONG i = 0; i < Length; ++i) {
        UCHAR c = (UCHAR)(Data[i] & Rules->Mask);
        if (c == 0 && Rules->StripNul) {
            continue;
        }
        NoteEventChar(Port, Rules, c, Events);
        start[kept++] = c;
    }
    BOOLEAN fits = TRUE;
    ULONG count = 0;
    ULONG total = 0;
    for (; count < kept; ++count) {
        ULONG size = Rules->Escape != 0 && start[count] == Rules->Escape ? 2 : 1;
        if (total + size > room) {
            fits = FALSE;
            break;
        }
        total += size;
    }
    ULONG out = total;
    for (ULONG i = count; i-- > 0;) {
        if (Rules->Escape != 0 && start[i] == Rules->Escape) {
            *RingPosition(ring, start, --out) = SERIAL_LSRMST_ESCAPE;
        }
        *RingPosition(ring, start, --out) = start[i];
    }
    KeAcquireSpinLock(&Port->Lock, &irql);
    AdvanceWritePointer(ring, total);
    KeReleaseSpinLock(&Port->Lock, irql);
    if (total != 0) {
        *Events |= SERIAL_EV_RXCHAR;
    }
    return fits;
}

static BOOLEAN LiesInRing(const ReceiveRing *Ring, PUCHAR Data)
{
    return Data >= Ring->Base && Data < Ring->End;
}

static VOID RecordOverrun(PortContext *Port)
{
    ReceiveRing *ring = Port->Ring;
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    Port->Statistics.BufferOverrunErrorCount += 1;
    Port->ErrorWord |= SERIAL_ERROR_QUEUEOVERRUN;
    if ((Port->Handflow.FlowReplace & SERIAL_ERROR_CHAR) != 0 && RingFill(Port) != 0) {
        PUCHAR last = ring->WritePointer == ring->Base ? ring->End - 1 : ring->WritePointer - 1;
        *last = Port->SpecialChars.ErrorChar;
    }
    BOOLEAN abort = (Port->Handflow.ControlHandShake & SERIAL_ERROR_ABORT) != 0;
    KeReleaseSpinLock(&Port->Lock, irql);
    if (abort) {
        KeInsertQueueDpc(&Port->KillAllDpc, NULL, NULL);
    }
}

ULONG InsertReceivedData(PortContext *Port, PUCHAR Data, ULONG Length)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    Port->Statistics.ReceivedCount += Length;
    KeReleaseSpinLock(&Port->Lock, irql);
    ReceiveRules rules;
    TakeReceiveRules(Port, &rules);
    ULONG events = 0;
    BOOLEAN fits = TRUE;
    if (Length != 0) {
        fits = LiesInRing(Port->Ring, Data) && !RulesChangeNothing(&rules)
                   ? InsertDataInPlace(Port, &rules, Data, Length, &events)
                   : InsertCopiedData(Port, &rules, Data, Length, &events);
    }

    KeAcquireSpinLock(&Port->Lock, &irql);
    Port->ReadByReceivePath += Length;
    BOOLEAN owned = Port->ReadOwnedByReceivePath != 0;
    Port->ReadOwnedByReceivePath = 0;
    KeReleaseSpinLock(&Port->Lock, irql);
    if (owned) {
        ServeReadFromRing(Port);
    }
    KeAcquireSpinLock(&Port->Lock, &irql);
    if (RingFill(Port) >= RingEightyPercentMark(Port->RingSize)) {
        events |= SERIAL_EV_RX80FULL;
    }
    KeReleaseSpinLock(&Port->Lock, irql);
    if ((events & SERIAL_EV_RXFLAG) != 0) {
        InterlockedDecrement(&Port->EventCharBacklog);
    }
    if (events != 0) {
        ReportSerialEvents(Port, events, FALSE);
    }
    if (!fits) {
        RecordOverrun(Port);
    }
    KeAcquireSpinLock(&Port->Lock, &irql);
    ULONG free = Port->RingSize - RingFill(Port) - 1;
    KeReleaseSpinLock(&Port->Lock, irql);
    return free;
}

NTSTATUS ResetReceivePipe(DeviceContext *Context)
{
    if (Context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PortContext *port = PortOfDevice(Context);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (port->ReceiveResetInProgress) {
        IoReleaseCancelSpinLock(cancelIrql);
        return STATUS_CANCELLED;
    }
    port->ReceiveResetInProgress = 1;
    IoReleaseCancelSpinLock(cancelIrql);

    PURB urb = port->ReceivePipeResetUrb;
    RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbHeader.Length =
        PortOsVersion(Context) == OS_VERSION_FIRST ? RESET_PIPE_URB_LENGTH_OS1 : sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbPipeRequest.PipeHandle = port->BulkInPipe->PipeHandle;

    PIRP irp = port->ReceivePipeResetIrp;
    CCHAR stackSize = (CCHAR)(Context->LowerDeviceObject->StackSize + 1);
    IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = port->DeviceObject;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, ResetReceivePipeComplete, Context, TRUE, TRUE, TRUE);
    port->ReceiveCallback = ReceiveComplete;

    // The reset goes to the default pipe, where it may wait behind a control
    // request that only a later step of a close cancels: the kill cancels
    // the reset too, and a reset after the kill began never goes down.
    IoAcquireCancelSpinLock(&cancelIrql);
    BOOLEAN allowed = !port->KillRequested;
    if (allowed) {
        port->ReceiveResetInLowerDriver = 1;
    }
    IoReleaseCancelSpinLock(cancelIrql);
    if (!allowed) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        ResetReceivePipeComplete(port->DeviceObject, irp, Context);
        return STATUS_CANCELLED;
    }
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        return IoCallDriver(Context->LowerDeviceObject, irp);
    }
    // A pipe reset is a synchronous request below: it is sent from a worker.
    ForwardIrpRecord *record =
        (ForwardIrpRecord *)ExAllocatePoolWithTag(NonPagedPool, sizeof(ForwardIrpRecord), SERIAL_POOL_TAG);
    if (record == NULL) {
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        ResetReceivePipeComplete(port->DeviceObject, irp, Context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->DeviceObject = port->DeviceObject;
    record->Irp = irp;
    record->Release = NULL;
    ExInitializeWorkItem(&record->WorkItem, ForwardIrpWorker, record);
    ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
    return STATUS_PENDING;
}

NTSTATUS ResetReceivePipeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    DeviceContext *context = (DeviceContext *)Context;
    PortContext *port = PortOfDevice(context);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    port->ReceiveResetInProgress = 0;
    port->ReceiveResetInLowerDriver = 0;
    IoReleaseCancelSpinLock(cancelIrql);
    NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED) {
        // The next restart retries the reset, unless the device is gone.
        if (!SaysDeviceGone(port->ReceivePipeResetUrb->UrbHeader.Status)) {
            port->ReceivePipeResetPending = 1;
        }
        EndReception(port);
    } else {
        SubmitReceiveIrp(context, port->ReceiveCallback);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Stops reception and waits for the transfer in flight. Kill requested is
// set whether or not a transfer is out, so that a restart racing the kill
// cannot send one after it looked.
NTSTATUS TQMODEM_KillRxIrp(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    if (port == NULL) {
        return STATUS_SUCCESS;
    }
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    port->KillRequested = 1;
    port->KillInProgress = 1;
    BOOLEAN inFlight = port->ReceiveInFlight != 0;
    IoReleaseCancelSpinLock(cancelIrql);
    if (inFlight) {
        for (;;) {
            IoAcquireCancelSpinLock(&cancelIrql);
            BOOLEAN inLowerDriver = port->ReceiveIrpInLowerDriver != 0;
            BOOLEAN resetInLowerDriver = port->ReceiveResetInLowerDriver != 0;
            IoReleaseCancelSpinLock(cancelIrql);
            if (inLowerDriver) {
                IoCancelIrp(port->ReceiveIrp);
            }
            if (resetInLowerDriver) {
                IoCancelIrp(port->ReceivePipeResetIrp);
            }
            LARGE_INTEGER step;
            step.QuadPart = KILL_WAIT_STEP;
            if (WaitAtPassiveLevel(&port->ReceiveEvent, &step, "TQMODEM_KillRxIrp") != STATUS_TIMEOUT) {
                break;
            }
        }
    }
    if (port->PacketBuffer != NULL) {
        ExFreePoolWithTag(port->PacketBuffer, SERIAL_POOL_TAG);
        port->PacketBuffer = NULL;
    }
    IoAcquireCancelSpinLock(&cancelIrql);
    port->BulkInPipe = NULL;
    port->BulkOutPipe = NULL;
    port->ReceiveStarted = 0;
    port->KillRequested = 0;
    port->KillInProgress = 0;
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_SUCCESS;
}
