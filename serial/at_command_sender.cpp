// One AT command sent to the modem function on the port's own bulk-OUT pipe,
// and the filter that takes its echo and answer out of the receive stream
// while the command is out. Nothing in the system calls the sender; a port
// without a caller behaves exactly as without it.
#include "serial_internal.h"

#define AT_TRANSMIT_WAIT (-5000000LL) // 0.5 s, relative
#define HUNDRED_NS_PER_MS 10000LL
#define AT_CARRIAGE_RETURN 0x0Du
#define AT_LINE_FEED 0x0Au
#define ABORT_PIPE_URB_LENGTH_OS1 32
#define OS_VERSION_FIRST 1
#define USBD_HALTED_BITS 0xC0000000u

static const UCHAR AtOk[] = {'O', 'K', AT_CARRIAGE_RETURN, AT_LINE_FEED};
static const UCHAR AtError[] = {'E', 'R', 'R', 'O', 'R', AT_CARRIAGE_RETURN, AT_LINE_FEED};

// Each pointer is cleared once freed, so a partly built transfer or a second call does no harm.
// While the lower driver holds the IRP this must not run: the sender waits for AtTransmitDone
// first.
static VOID FreeAtTransfer(PortContext *Port)
{
    if (Port->AtTransferUrb != NULL) {
        ExFreePoolWithTag(Port->AtTransferUrb, SERIAL_POOL_TAG);
        Port->AtTransferUrb = NULL;
    }
    if (Port->AtTransferIrp != NULL) {
        ExFreePoolWithTag(Port->AtTransferIrp, SERIAL_IRP_POOL_TAG);
        Port->AtTransferIrp = NULL;
    }
    if (Port->AtFramedCommand != NULL) {
        ExFreePoolWithTag(Port->AtFramedCommand, SERIAL_POOL_TAG);
        Port->AtFramedCommand = NULL;
    }
}

// An IRP for the lower device and a zero-filled URB of Size bytes, both or
// neither.
static BOOLEAN AllocateIrpAndUrb(DeviceContext *Context, ULONG UrbSize, PIRP *Irp, PURB *Urb)
{
    // One stack location more than the lower device asks for: a StackSize of 3 gives 4. The IRP
    // size comes from the same count, since IoInitializeIrp is given both.
    CCHAR stackSize = (CCHAR)(Context->LowerDeviceObject->StackSize + 1);
    USHORT irpSize = IoSizeOfIrp(stackSize);
    PIRP irp = (PIRP)AllocatePortPool(irpSize, SERIAL_IRP_POOL_TAG);
    PURB urb = irp != NULL ? (PURB)AllocatePortPool(UrbSize, SERIAL_POOL_TAG) : NULL;
    if (urb == NULL) {
        if (irp != NULL) {
            ExFreePoolWithTag(irp, SERIAL_IRP_POOL_TAG);
        }
        return FALSE;
    }
    // The IRP lives in the driver's own pool block, so both completion routines return
    // STATUS_MORE_PROCESSING_REQUIRED to keep the I/O manager from freeing it.
    IoInitializeIrp(irp, irpSize, stackSize);
    *Irp = irp;
    *Urb = urb;
    return TRUE;
}

static BOOLEAN StartsWith(const UCHAR *Data, ULONG Length, const UCHAR *Prefix, ULONG PrefixLength)
{
    // The length test comes first, so a short buffer is not read past its end. An empty prefix
    // matches anything, which is why the filter checks the echo length separately.
    return Length >= PrefixLength && RtlCompareMemory(Data, Prefix, PrefixLength) == PrefixLength;
}

static BOOLEAN EndsWith(const UCHAR *Data, ULONG Length, const UCHAR *Suffix, ULONG SuffixLength)
{
    // For 6 bytes and the 4-byte OK ending the comparison starts at offset 2; the length test in
    // front keeps the subtraction from wrapping.
    return Length >= SuffixLength && StartsWith(Data + Length - SuffixLength, SuffixLength, Suffix, SuffixLength);
}

// With padded framing on, the handset de-frames what it receives: the
// command is framed as a write would be, in a buffer of its own, since the
// staging buffer may hold the current write.
static NTSTATUS FillAtTransfer(PortContext *Port, PURB Urb, PUCHAR Buffer, ULONG Length)
{
    PUSBD_PIPE_INFORMATION pipe = Port->BulkOutPipe;
    // Without framing the URB points straight at the caller's buffer, which must therefore outlive
    // the transfer. TQMODEM_SendAtCmd frees it after the transmit wait.
    if (Port->FramingOn == 0) {
        Urb->UrbBulkOrInterruptTransfer.TransferBuffer = Buffer;
        Urb->UrbBulkOrInterruptTransfer.TransferBufferLength =
            Length < pipe->MaximumTransferSize ? Length : pipe->MaximumTransferSize;
        return STATUS_SUCCESS;
    }
    ULONG size = FRAMED_LENGTH(Length);
    Port->AtFramedCommand = (PUCHAR)AllocatePortPool(size, SERIAL_POOL_TAG);
    if (Port->AtFramedCommand == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The framed output is bounded by both the allocation and the largest transfer the pipe
    // accepts.
    ULONG limit = size < pipe->MaximumTransferSize ? size : pipe->MaximumTransferSize;
    ULONG taken = 0;
    Urb->UrbBulkOrInterruptTransfer.TransferBuffer = Port->AtFramedCommand;
    Urb->UrbBulkOrInterruptTransfer.TransferBufferLength =
        FramePaddedBytes(Port->AtFramedCommand, limit, Port->PadByte, Buffer, Length, &taken);
    return STATUS_SUCCESS;
}

NTSTATUS AtCmdTransmitComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PortContext *port = (PortContext *)Context;
    // An IRP that is not the port's current transfer is left untouched, and no event is set for
    // it.
    if (Irp != port->AtTransferIrp) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    USBD_STATUS usbd = port->AtTransferUrb->UrbHeader.Status;
    // A halted pipe shows as both top bits set: 0xC0000004 masked with 0xC0000000 gives
    // 0xC0000000. The second test catches the stall code whatever the state bits say. Either way
    // the pipe is reset, as a halted endpoint takes no further transfers.
    if (!NT_SUCCESS(Irp->IoStatus.Status) && port->BulkOutPipe != NULL &&
        (((ULONG)usbd & USBD_HALTED_BITS) == USBD_HALTED_BITS ||
         ((ULONG)usbd & USBD_STATUS_CODE_MASK) == ((ULONG)USBD_STATUS_STALL_PID & USBD_STATUS_CODE_MASK))) {
        ResetTransmitPipe(port->Device, 1);
    }
    // The sender frees the transfer once it has seen this event: until then
    // it may still cancel the IRP.
    KeSetEvent(&port->AtTransmitDone, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// On success the transfer is on its way, and the caller must wait for AtTransmitDone before
// freeing anything. On failure the IRP, the URB and any framed copy are already freed and the
// in-progress flag is cleared.
NTSTATUS SendAtCommandData(PortContext *Port, PUCHAR Buffer, ULONG Length)
{
    DeviceContext *context = Port->Device;
    PIRP irp;
    PURB urb;
    if (!AllocateIrpAndUrb(context, sizeof(URB), &irp, &urb)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Port->AtTransferIrp = irp;
    Port->AtTransferUrb = urb;
    const SerialProtocol *protocol = Port->Protocol;
    BOOLEAN formatter = protocol != NULL && protocol->TransmitFormatter != NULL;
    // Filled in before the formatter runs, so that it receives a URB that already names the pipe.
    if (Port->BulkOutPipe != NULL) {
        urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        urb->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        urb->UrbBulkOrInterruptTransfer.PipeHandle = Port->BulkOutPipe->PipeHandle;
        urb->UrbBulkOrInterruptTransfer.TransferFlags = 0;
        urb->UrbBulkOrInterruptTransfer.UrbLink = NULL;
    }
    // The command counts as out before it leaves: an answer quicker than the
    // return from the lower driver already belongs to the filter.
    Port->AtCommandInProgress = 1;
    NTSTATUS status;
    if (formatter) {
        status = protocol->TransmitFormatter(Port, irp, urb, Buffer, Length);
        // Must be tested before the NT_SUCCESS check below, because this status is an error code
        // and would free the transfer. STATUS_PENDING counts as success, so the sender goes on to
        // wait for AtTransmitDone.
        if (status == STATUS_MORE_PROCESSING_REQUIRED) {
            return STATUS_PENDING;
        }
    } else if (Port->BulkOutPipe != NULL) {
        status = FillAtTransfer(Port, urb, Buffer, Length);
    } else {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        Port->AtCommandInProgress = 0;
        FreeAtTransfer(Port);
        return status;
    }
    PrepareSubmitUrbIrp(irp, Port->DeviceObject, urb, AtCmdTransmitComplete, Port);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        // The return value is not needed: the completion routine reports the end of the transfer
        // through AtTransmitDone, even when it ends at once.
        IoCallDriver(context->LowerDeviceObject, irp);
        return STATUS_SUCCESS;
    }
    // At DISPATCH_LEVEL the IRP is queued instead of sent from here. If queuing fails, no
    // completion will come, so the transfer is undone on the spot.
    if (!QueueForwardIrp(Port->DeviceObject, irp)) {
        Port->AtCommandInProgress = 0;
        FreeAtTransfer(Port);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS AbortTransmitPipeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    // The context here is the device, not the port as in AtCmdTransmitComplete.
    PortContext *port = (PortContext *)((DeviceContext *)Context)->DriverRecord;
    if (port->AtAbortUrb != NULL) {
        ExFreePoolWithTag(port->AtAbortUrb, SERIAL_POOL_TAG);
    }
    port->AtAbortUrb = NULL;
    port->AtAbortIrp = NULL;
    ExFreePoolWithTag(Irp, SERIAL_IRP_POOL_TAG);
    // Set last, after the abort's IRP and URB are freed and their pointers cleared, so a waiter
    // finds the port ready for another abort.
    KeSetEvent(&port->AtAbortDone, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Aborting the pipe makes the USB stack complete the transfers outstanding on it, the AT command
// included, which in turn sets AtTransmitDone. Application writes pending on the same pipe end as
// well.
NTSTATUS AbortTransmitPipe(DeviceContext *Context)
{
    PortContext *port = Context != NULL ? (PortContext *)Context->DriverRecord : NULL;
    if (port == NULL || port->BulkOutPipe == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PIRP irp;
    PURB urb;
    if (!AllocateIrpAndUrb(Context, sizeof(struct _URB_PIPE_REQUEST), &irp, &urb)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    port->AtAbortIrp = irp;
    port->AtAbortUrb = urb;
    urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    urb->UrbHeader.Length =
        PortOsVersion(Context) == OS_VERSION_FIRST ? ABORT_PIPE_URB_LENGTH_OS1 : sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbPipeRequest.PipeHandle = port->BulkOutPipe->PipeHandle;
    PrepareSubmitUrbIrp(irp, port->DeviceObject, urb, AbortTransmitPipeComplete, Context);
    // Initialised before the call, since the completion routine may set it before IoCallDriver
    // returns.
    KeInitializeEvent(&port->AtAbortDone, NotificationEvent, FALSE);
    NTSTATUS status = IoCallDriver(Context->LowerDeviceObject, irp);
    // Waiting is possible at PASSIVE_LEVEL only; at a higher level the function returns while the
    // abort may still be running. The IRP and URB belong to the completion routine and must not be
    // touched after the call.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        WaitAtPassiveLevel(&port->AtAbortDone, NULL, "AbortTransmitPipe");
    }
    return status;
}

static VOID CompleteAnswer(PortContext *Port, BOOLEAN Ok)
{
    Port->AtResponseOk = Ok ? 1 : 0;
    Port->AtResponseLength = 0;
    // The answer is whole: what follows is the application's data again,
    // and the outcome stays as it is until the sender has read it.
    Port->AtCommandInProgress = 0;
    // Comes after the outcome is stored, because the woken sender reads AtResponseOk at once.
    KeSetEvent(&Port->AtResponseDone, IO_NO_INCREMENT, FALSE);
}

// Appends a piece of the answer; an answer longer than the buffer is
// dropped piece by piece, and the sender's wait runs out.
static VOID CollectAnswer(PortContext *Port, const UCHAR *Data, ULONG Length)
{
    if (Port->AtResponseLength + Length > AT_COMMAND_BUFFER_SIZE) {
        return;
    }
    RtlCopyMemory(Port->AtResponse + Port->AtResponseLength, Data, Length);
    Port->AtResponseLength += Length;
    // The test looks at the joined text, so an ending split over two transfers is still found: CR
    // LF O followed by K CR LF matches on the last four bytes.
    if (EndsWith(Port->AtResponse, Port->AtResponseLength, AtOk, sizeof(AtOk))) {
        CompleteAnswer(Port, TRUE);
    } else if (EndsWith(Port->AtResponse, Port->AtResponseLength, AtError, sizeof(AtError))) {
        CompleteAnswer(Port, FALSE);
    }
}

// Returns the index of the first other byte, or Length if there is none: for CR LF OK CR LF
// starting at 0 the result is 2.
static ULONG SkipLineEnds(const UCHAR *Data, ULONG Length, ULONG At)
{
    while (At < Length && (Data[At] == AT_CARRIAGE_RETURN || Data[At] == AT_LINE_FEED)) {
        ++At;
    }
    return At;
}

// The final CR LF is part of the match, so a lone OK without its line end does not count.
static BOOLEAN StartsAnswer(const UCHAR *Data, ULONG Length)
{
    return StartsWith(Data, Length, AtOk, sizeof(AtOk)) || StartsWith(Data, Length, AtError, sizeof(AtError));
}

// Sets Consumed to 1 when the transfer belongs to the command and 0 when it is the application's.
// With AtFilterOn zero, everything received while a command is out is collected. Otherwise the
// filter first looks for the echo, then for an answer directly behind it.
NTSTATUS AtResponseFilter(PortContext *Port, PUCHAR Data, ULONG Length, PUCHAR Consumed)
{
    *Consumed = 0;
    if (!Port->AtCommandInProgress) {
        return STATUS_SUCCESS;
    }
    // Once part of an answer is stored, later pieces skip the echo search and go straight to
    // CollectAnswer.
    if (Port->AtFilterOn != 0 && Port->AtResponseLength == 0) {
        ULONG examined = Length < AT_COMMAND_BUFFER_SIZE - 1 ? Length : AT_COMMAND_BUFFER_SIZE - 1;
        ULONG at = SkipLineEnds(Data, examined, 0);
        ULONG echo = Port->AtEchoLength;
        if (echo != 0 && StartsWith(Data + at, examined - at, Port->AtEcho, echo)) {
            *Consumed = 1;
            Port->AtEchoSeen = 1;
            // The echo and the answer may come in one transfer.
            at = SkipLineEnds(Data, examined, at + echo);
            if (at < examined && StartsAnswer(Data + at, examined - at)) {
                CollectAnswer(Port, Data + at, Length - at);
                Port->AtEchoSeen = 0;
            }
            return STATUS_SUCCESS;
        }
        // Data that is neither the echo nor an answer right after it goes to the application, and
        // the echo has to be seen anew.
        if (!Port->AtEchoSeen || !StartsAnswer(Data + at, examined - at)) {
            Port->AtEchoSeen = 0;
            return STATUS_SUCCESS;
        }
    }
    *Consumed = 1;
    CollectAnswer(Port, Data, Length);
    Port->AtEchoSeen = 0;
    return STATUS_SUCCESS;
}

// Sends one command and waits for its answer, so it must run at PASSIVE_LEVEL. The echo, the
// answer and the events are held once per port, which leaves room for one command at a time.
NTSTATUS TQMODEM_SendAtCmd(PDEVICE_OBJECT DeviceObject, ULONG Length, PUCHAR Command, ULONGLONG TimeoutMs)
{
    PortContext *port = GetPortContext(DeviceObject);
    // Keeps Length + 1, the command with its carriage return, from wrapping to 0 or exceeding
    // AT_COMMAND_BUFFER_SIZE.
    if (port == NULL || Command == NULL || Length == 0xFFFFFFFFu || Length >= AT_COMMAND_BUFFER_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    // Cleared up front, so that an answer that does not arrive in time reads as a failure.
    port->AtResponseOk = 0;
    ULONGLONG waitMs = TimeoutMs != 0 ? TimeoutMs : port->AtResponseTimeout;
    KeInitializeEvent(&port->AtTransmitDone, NotificationEvent, FALSE);
    KeInitializeEvent(&port->AtResponseDone, NotificationEvent, FALSE);
    PUCHAR buffer = (PUCHAR)AllocatePortPool(Length + 1, SERIAL_POOL_TAG);
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(buffer, Command, Length);
    buffer[Length] = AT_CARRIAGE_RETURN;
    KeClearEvent(&port->AtTransmitDone);
    KeClearEvent(&port->AtResponseDone);
    // The echo is kept without the carriage return, which the filter skips as a line end. It has
    // to be in place before the send, as the answer may arrive before SendAtCommandData returns.
    RtlCopyMemory(port->AtEcho, Command, Length);
    port->AtEcho[Length] = 0;
    port->AtEchoLength = Length;
    port->AtEchoSeen = 0;
    port->AtResponseLength = 0;

    NTSTATUS status = SendAtCommandData(port, buffer, Length + 1);
    if (NT_SUCCESS(status)) {
        LARGE_INTEGER wait;
        wait.QuadPart = AT_TRANSMIT_WAIT;
        if (WaitAtPassiveLevel(&port->AtTransmitDone, &wait, "TQMODEM_SendAtCmd: Transmit phase.") == STATUS_TIMEOUT) {
            // Without the abort (no memory for it, or the pipe went) the
            // transfer is cancelled: the wait below must end either way.
            if (!NT_SUCCESS(AbortTransmitPipe(port->Device))) {
                IoCancelIrp(port->AtTransferIrp);
            }
            // The lower driver owns the IRP until it completes, so this wait has no limit; freeing
            // the transfer earlier would pull memory from under the USB stack.
            WaitAtPassiveLevel(&port->AtTransmitDone, NULL, "TQMODEM_SendAtCmd: Transmit phase.");
            KeClearEvent(&port->AtTransmitDone);
            status = STATUS_IO_TIMEOUT;
        } else {
            KeClearEvent(&port->AtTransmitDone);
            // Negative means relative, in units of 100 ns: 3000 ms becomes -30000000, which is 3
            // seconds.
            wait.QuadPart = -(LONGLONG)(waitMs * HUNDRED_NS_PER_MS);
            WaitAtPassiveLevel(&port->AtResponseDone, &wait, "TQMODEM_SendAtCmd: Transmit phase.");
            // The wait's own result is not looked at: a timeout and an ERROR answer both leave
            // AtResponseOk at 0 and give the same status.
            status = port->AtResponseOk ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        }
        // After a timeout the flag is still set; clearing it hands later received data back to the
        // application.
        port->AtCommandInProgress = 0;
        FreeAtTransfer(port);
    }
    port->AtResponseLength = 0;
    RtlZeroMemory(port->AtEcho, sizeof(port->AtEcho));
    port->AtEchoLength = 0;
    ExFreePoolWithTag(buffer, SERIAL_POOL_TAG);
    return status;
}
