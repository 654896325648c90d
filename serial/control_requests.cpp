// USB control requests addressed to an interface, as the device protocols
// send them: asynchronous ones that travel on an IRP the caller holds (an
// application's IOCTL or the modem-status poller's own IRP) and end in a
// callback, synchronous ones submitted with stall recovery, and the URB
// builder for class and vendor requests to a class object's interface.
#include "serial_internal.h"

// Used both to allocate the URB and as the length written into its header, so the two cannot
// disagree.
#define VENDOR_OR_CLASS_URB_LENGTH sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)

static BOOLEAN IsHaltedUsbdStatus(USBD_STATUS Status)
{
    return USBD_HALTED(Status) ? TRUE : FALSE;
}

static BOOLEAN IsStallUsbdStatus(USBD_STATUS Status)
{
    // The second test compares only the bits kept by USBD_STATUS_CODE_MASK, so a stall is
    // recognised even when the bits outside the mask differ.
    return Status == USBD_STATUS_STALL_PID ||
           ((ULONG)Status & USBD_STATUS_CODE_MASK) == ((ULONG)USBD_STATUS_STALL_PID & USBD_STATUS_CODE_MASK);
}

static BOOLEAN UsbdStatusIs(USBD_STATUS Status, USBD_STATUS Expected)
{
    return Status == Expected || ((ULONG)Status & USBD_STATUS_CODE_MASK) == ((ULONG)Expected & USBD_STATUS_CODE_MASK);
}

// The URB comes back unfilled: callers run FillVendorOrClassUrb before sending it, and release it
// with ExFreePool.
static PURB AllocateVendorOrClassUrb(VOID)
{
    return (PURB)AllocatePortPool(VENDOR_OR_CLASS_URB_LENGTH, SERIAL_POOL_TAG);
}

static VOID FillVendorOrClassUrb(PURB Urb, USHORT Function, ULONG TransferFlags, UCHAR Request, USHORT Value,
                                 USHORT Index, PVOID Buffer, ULONG Length)
{
    // The data is described by a virtual address and not by an MDL, so Buffer must stay valid
    // until the URB has completed. The zero is the reserved bits, and no further URB is linked.
    UsbBuildVendorRequest(Urb, Function, VENDOR_OR_CLASS_URB_LENGTH, TransferFlags, 0, Request, Value, Index, Buffer,
                          NULL, Length, NULL);
}

// Looked at before a request is sent; one already on its way is not affected by a later change of
// the flag.
static BOOLEAN RequestsRefused(const DeviceContext *Context)
{
    return Context->UsbRequestsRefused != 0;
}

// Returns a filled URB that the caller frees, or NULL with the reason in Status. If Buffer is NULL
// and Length is not zero, a buffer is allocated as well; the caller finds it in the URB's
// TransferBuffer and must free it separately.
PURB BuildInterfaceRequestUrb(PVOID ClassObject, NTSTATUS *Status, UCHAR RequestType, UCHAR Request, USHORT Value,
                              PVOID Buffer, ULONG Length)
{
    const ClassObjectHead *head = (const ClassObjectHead *)ClassObject;
    DeviceContext *context = head != NULL && head->DeviceObject != NULL ? GetDeviceContext(head->DeviceObject) : NULL;
    NTSTATUS status = STATUS_SUCCESS;
    USHORT function = 0;
    // A context that is not NULL implies that head is not NULL either, so reading head->Interface
    // after the first test is sound.
    if (context == NULL || head->Interface == NULL) {
        status = STATUS_INVALID_PARAMETER;
    } else if (RequestsRefused(context)) {
        status = STATUS_CANCELLED;
    } else if ((RequestType & CONTROL_REQUEST_TYPE_MASK) == CONTROL_REQUEST_TYPE_CLASS) {
        function = URB_FUNCTION_CLASS_INTERFACE;
    } else if ((RequestType & CONTROL_REQUEST_TYPE_MASK) == CONTROL_REQUEST_TYPE_VENDOR) {
        function = URB_FUNCTION_VENDOR_INTERFACE;
    } else {
        // A request type that is neither class nor vendor, such as a standard request, is refused.
        status = STATUS_INVALID_PARAMETER;
    }
    PURB urb = NULL;
    if (NT_SUCCESS(status)) {
        urb = AllocateVendorOrClassUrb();
        PVOID buffer = Buffer;
        if (urb != NULL && buffer == NULL && Length != 0) {
            buffer = AllocatePortPool(Length, SERIAL_POOL_TAG);
            if (buffer == NULL) {
                // The URB is released here so that the NULL test below reports both allocation
                // failures in the same way.
                ExFreePool(urb);
                urb = NULL;
            }
        }
        if (urb == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // The direction bit of the request type is not looked at: these
            // requests always go host to device.
            FillVendorOrClassUrb(urb, function, 0, Request, Value, (USHORT)head->Interface->InterfaceNumber, buffer,
                                 Length);
        }
    }
    if (Status != NULL) {
        *Status = status;
    }
    return urb;
}

// Releases the record with its URB, and the data buffer only when the request owns it; a buffer
// lent by the caller stays the caller's. Results must be read from the URB and an owned buffer
// before this call.
VOID FreeInterfaceRequest(InterfaceRequest *Request)
{
    if (Request->OwnsBuffer && Request->Buffer != NULL) {
        ExFreePool(Request->Buffer);
    }
    if (Request->Urb != NULL) {
        ExFreePool(Request->Urb);
    }
    ExFreePool(Request);
}

// The end of a request handed to the poller or to the caller's IRP owner.
static NTSTATUS EndInterfaceRequest(PortContext *Port, PIRP Irp, NTSTATUS Result)
{
    Irp->IoStatus.Status = Result;
    // The poller's IRP ends in the poller's own completion routine, whose return value goes back
    // through FinishInterfaceRequest to the I/O manager. For other IRPs the stored status is
    // enough, and whoever runs this completes them.
    if (IsPollIrp(Port, Irp)) {
        return Port->Poller.PollComplete(Port->DeviceObject, Irp, Port->Device);
    }
    return Result;
}

// A gone device makes the request succeed. STATUS_DEVICE_DATA_ERROR is also
// what a CRC or bit-stuffing error on a live device gives: it counts as gone
// only once the port is offline, so that transfer errors still reach the
// application.
static BOOLEAN RequestFoundDeviceGone(PortContext *Port, NTSTATUS Result, PURB Urb)
{
    if (Result == STATUS_DEVICE_NOT_CONNECTED) {
        return TRUE;
    }
    if (Urb != NULL) {
        // The URB is read here, so this check has to come before FreeInterfaceRequest.
        USBD_STATUS usbdStatus = Urb->UrbHeader.Status;
        if (UsbdStatusIs(usbdStatus, USBD_STATUS_DEVICE_GONE) ||
            UsbdStatusIs(usbdStatus, USBD_STATUS_DEV_NOT_RESPONDING)) {
            return TRUE;
        }
    }
    if (Result != STATUS_DEVICE_DATA_ERROR) {
        return FALSE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    BOOLEAN offline = Port->Offline != 0;
    KeReleaseSpinLock(&Port->Lock, irql);
    return offline;
}

// Common end of a sent request, reached from the completion routine or from PortCheckWorker. It
// runs the callback, turns a vanished device into success, frees the request and stores the final
// status in the IRP. It does not complete the IRP itself; the caller does that or lets completion
// go on.
NTSTATUS FinishInterfaceRequest(PIRP Irp, InterfaceRequest *Request)
{
    PortContext *port = Request->Port;
    if (port == NULL || port->Device == NULL) {
        FreeInterfaceRequest(Request);
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    PURB urb = Request->Urb;
    // On completion the USB stack replaces the requested length in the URB with the bytes moved: a
    // request for 8 bytes answered with 2 passes 2 to the callback.
    ULONG transferred = urb != NULL ? urb->UrbControlVendorClassRequest.TransferBufferLength : 0;
    NTSTATUS result = Request->Callback != NULL
                          ? Request->Callback(port, Irp, urb, Request, Request->Buffer, transferred)
                          : Irp->IoStatus.Status;
    // The callback has kept the IRP and the request, so neither may be touched or freed from here
    // on.
    if (result == STATUS_MORE_PROCESSING_REQUIRED) {
        return result;
    }
    if (RequestFoundDeviceGone(port, result, urb)) {
        result = STATUS_SUCCESS;
    }
    FreeInterfaceRequest(Request);
    return EndInterfaceRequest(port, Irp, result);
}

// Runs on a system worker thread, because the port query and the wait below cannot be done in a
// completion routine, which may run at DISPATCH_LEVEL. It holds the IRP that
// InterfaceRequestComplete withheld and has to finish it.
VOID PortCheckWorker(PVOID Parameter)
{
    PortCheckWork *work = (PortCheckWork *)Parameter;
    PIRP irp = work->Irp;
    InterfaceRequest *request = work->Request;
    PortContext *port = request->Port;
    ULONG portStatus = 0;
    NTSTATUS queryStatus = TQUSB_GetPortStatus(work->DeviceObject, &portStatus);
    // A failed query counts as gone just like a clear connect bit; only a successful query with
    // the bit set leaves the request's own failure in place.
    BOOLEAN gone = !NT_SUCCESS(queryStatus) || (portStatus & USBD_PORT_CONNECTED) == 0;
    if (gone) {
        // Set before the callback runs, so that MapControlRequestStatus and
        // IgnoreControlRequestFailure see a success and pass it on unchanged.
        irp->IoStatus.Status = STATUS_SUCCESS;
        if (request->Urb != NULL && IsHaltedUsbdStatus(request->Urb->UrbHeader.Status)) {
            request->Urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
        }
        // The request is held until the surprise removal arrives, so that the
        // application hears of the removal first; but a removal that never
        // comes must not hold it (and this worker thread) for ever.
        if (NT_SUCCESS(queryStatus) && (port->SurpriseRemovalHeuristics & SURPRISE_REMOVAL_WAIT_OFFLINE) != 0 &&
            PortOsVersion(port->Device) >= OS_VERSION_WAITS_FOR_OFFLINE) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = PORT_CHECK_OFFLINE_WAIT;
            // The result of the wait is not looked at: the event and the timeout both lead on to
            // finishing the request.
            WaitAtPassiveLevel(&port->OfflineEvent, &timeout, "PortCheckWorker");
        }
    }
    // The record goes first: once the IRP has completed, the port (and the
    // driver) may go at any moment.
    ExFreePool(work);
    NTSTATUS result = FinishInterfaceRequest(irp, request);
    // If the callback kept the IRP, it also completes it, and touching it here could hit freed
    // memory.
    if (result != STATUS_MORE_PROCESSING_REQUIRED) {
        if (gone) {
            // FinishInterfaceRequest has stored the callback's result in the IRP; for a gone
            // device it is overwritten, so the application sees success whatever the callback
            // returned.
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

// Completion routine for the requests SendInterfaceRequest sends. It either finishes the request
// in place or, for a failure that may mean an unplugged device, hands request and IRP to
// PortCheckWorker.
NTSTATUS InterfaceRequestComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    InterfaceRequest *request = (InterfaceRequest *)Context;
    PortContext *port = request->Port;
    NTSTATUS status = Irp->IoStatus.Status;
    // A completion routine that lets completion continue must pass the pending mark up to its own
    // stack location.
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    // Cancelled requests are left out because their failure is already explained, and the poller's
    // IRP because it must end in PollComplete and not through the worker's IoCompleteRequest.
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED &&
        (port->SurpriseRemovalHeuristics & SURPRISE_REMOVAL_CHECK_PORT) != 0 && !IsPollIrp(port, Irp)) {
        PortCheckWork *work = (PortCheckWork *)AllocatePortPool(sizeof(PortCheckWork), SERIAL_POOL_TAG);
        // Without memory for the work record the check is skipped and the request finishes below
        // with its own status, so it is never left hanging.
        if (work != NULL) {
            work->DeviceObject = port->DeviceObject;
            work->Request = request;
            work->Irp = Irp;
            ExInitializeWorkItem(&work->WorkItem, PortCheckWorker, work);
            // Once queued, the worker may already have freed the record and the request, so
            // nothing here reads them again. The status returned next stops completion and leaves
            // the IRP to the worker.
            ExQueueWorkItem(&work->WorkItem, DelayedWorkQueue);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    }
    // Anything but STATUS_MORE_PROCESSING_REQUIRED lets completion continue; the status the
    // application sees is the one stored in the IRP.
    return FinishInterfaceRequest(Irp, request);
}

// Sets the fields for both kinds of record: those from the pool that travel with an IRP, and the
// temporary one FailInterfaceRequest keeps on its stack.
static VOID DescribeInterfaceRequest(InterfaceRequest *Request, PortContext *Port, PURB Urb, PVOID Buffer, ULONG Length,
                                     UCHAR OwnsBuffer, PVOID Context, InterfaceRequestCallback Callback)
{
    Request->Callback = Callback;
    Request->Buffer = Buffer;
    Request->Length = Length;
    Request->OwnsBuffer = OwnsBuffer;
    Request->Context = Context;
    Request->Urb = Urb;
    Request->Port = Port;
}

// A request that never reached the device: the callback hears of it without
// a URB, and the IRP ends with the failure at once, never left pending.
static NTSTATUS FailInterfaceRequest(PortContext *Port, PIRP Irp, NTSTATUS Status, InterfaceRequestCallback Callback,
                                     PVOID Buffer, ULONG Length, PVOID Context)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    NTSTATUS result = STATUS_SUCCESS;
    if (Callback != NULL) {
        // This record lives on the stack and owns nothing. A callback may read it while it runs,
        // but must not free it or keep a pointer to it.
        InterfaceRequest described;
        DescribeInterfaceRequest(&described, Port, NULL, Buffer, Length, 0, Context, Callback);
        result = Callback(Port, Irp, NULL, &described, Buffer, 0);
    }
    // Stored again because the callback may have changed the IRP's status. The callback's own
    // result cannot replace the failure; it only decides whether the IRP is completed here.
    Irp->IoStatus.Status = Status;
    if (IsPollIrp(Port, Irp)) {
        // The poller's IRP goes to its own routine even if the callback asked to keep it.
        Port->Poller.PollComplete(Port->DeviceObject, Irp, Port->Device);
    } else if (result != STATUS_MORE_PROCESSING_REQUIRED) {
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    // The IRP may already be completed, so the caller should only pass this status on and not
    // complete or read the IRP.
    return Status;
}

// Sends a filled request down on the caller's IRP. The IRP is marked pending
// first and STATUS_PENDING returned whatever the lower driver did: its
// completion may end the request later (after the port check) or with
// another status than the lower driver's, so the dispatch routine must not
// report the lower driver's status as the request's.
static NTSTATUS SendInterfaceRequest(PortContext *Port, PIRP Irp, InterfaceRequest *Request)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Request->Urb;
    // The three TRUE values have the routine called on success, error and cancellation alike; it
    // is what frees the request, so a case left out would leak it.
    IoSetCompletionRoutine(Irp, InterfaceRequestComplete, Request, TRUE, TRUE, TRUE);
    IoMarkIrpPending(Irp);
    // From this call on the IRP may have completed and the request may be freed, so neither is
    // used again.
    IoCallDriver(Port->Device->LowerDeviceObject, Irp);
    return STATUS_PENDING;
}

// Returns NULL when there is no memory and frees nothing: the URB and buffer passed in then still
// belong to the caller.
static InterfaceRequest *NewInterfaceRequest(PortContext *Port, PURB Urb, PVOID Buffer, ULONG Length, UCHAR OwnsBuffer,
                                             PVOID Context, InterfaceRequestCallback Callback)
{
    InterfaceRequest *request = (InterfaceRequest *)AllocatePortPool(sizeof(InterfaceRequest), SERIAL_POOL_TAG);
    if (request != NULL) {
        DescribeInterfaceRequest(request, Port, Urb, Buffer, Length, OwnsBuffer, Context, Callback);
    }
    return request;
}

// Reads up to Length bytes from the device into a buffer that belongs to the request. It is freed
// after the callback returns, so the callback must copy out what it needs, unless it keeps the
// request with STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS SendVendorInRequest(PortContext *Port, PIRP Irp, UCHAR Request, ULONG Length,
                             InterfaceRequestCallback Callback)
{
    if (RequestsRefused(Port->Device)) {
        return FailInterfaceRequest(Port, Irp, STATUS_CANCELLED, Callback, NULL, Length, NULL);
    }
    PURB urb = AllocateVendorOrClassUrb();
    PVOID buffer = urb != NULL && Length != 0 ? AllocatePortPool(Length, SERIAL_POOL_TAG) : NULL;
    InterfaceRequest *request = NULL;
    // A zero Length needs no buffer, so a NULL one counts as a failure only when data was asked
    // for.
    if (urb != NULL && (buffer != NULL || Length == 0)) {
        request = NewInterfaceRequest(Port, urb, buffer, Length, 1, NULL, Callback);
    }
    // The record is allocated last, so reaching this point can mean that the URB, the buffer, both
    // or neither exist.
    if (request == NULL) {
        if (buffer != NULL) {
            ExFreePool(buffer);
        }
        if (urb != NULL) {
            ExFreePool(urb);
        }
        return FailInterfaceRequest(Port, Irp, STATUS_INSUFFICIENT_RESOURCES, Callback, NULL, Length, NULL);
    }
    FillVendorOrClassUrb(urb, URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN, Request, 0,
                         Port->InterfaceNumber, buffer, Length);
    return SendInterfaceRequest(Port, Irp, request);
}

// Buffer is lent, not handed over: it must stay valid until the request has ended, and its owner
// frees it. Context is not used here but reaches the callback through the request record.
NTSTATUS SendVendorOutRequest(PortContext *Port, PIRP Irp, UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length,
                              PVOID Context, InterfaceRequestCallback Callback)
{
    if (RequestsRefused(Port->Device)) {
        return FailInterfaceRequest(Port, Irp, STATUS_CANCELLED, Callback, Buffer, Length, Context);
    }
    PURB urb = AllocateVendorOrClassUrb();
    InterfaceRequest *request =
        urb != NULL ? NewInterfaceRequest(Port, urb, Buffer, Length, 0, Context, Callback) : NULL;
    if (request == NULL) {
        if (urb != NULL) {
            ExFreePool(urb);
        }
        return FailInterfaceRequest(Port, Irp, STATUS_INSUFFICIENT_RESOURCES, Callback, Buffer, Length, Context);
    }
    FillVendorOrClassUrb(urb, URB_FUNCTION_VENDOR_INTERFACE, 0, Request, Value, Port->InterfaceNumber, Buffer, Length);
    return SendInterfaceRequest(Port, Irp, request);
}

NTSTATUS SendClassRequest(PortContext *Port, PIRP Irp, UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length,
                          InterfaceRequestCallback Callback)
{
    // The status reported when requests are refused here; otherwise the builder overwrites it.
    NTSTATUS status = STATUS_CANCELLED;
    PURB urb = NULL;
    if (!RequestsRefused(Port->Device)) {
        urb = BuildInterfaceRequestUrb(Port->Device->ClassObject, &status, CONTROL_REQUEST_TYPE_CLASS, Request, Value,
                                       Buffer, Length);
    }
    // A buffer the builder allocated goes with the request.
    PVOID buffer = urb != NULL ? urb->UrbControlVendorClassRequest.TransferBuffer : Buffer;
    // Owned only if the builder made it: Buffer NULL with Length 7 gives 1, Buffer NULL with
    // Length 0 gives 0, and a buffer from the caller gives 0.
    UCHAR ownsBuffer = Buffer == NULL && buffer != NULL ? 1 : 0;
    InterfaceRequest *request =
        urb != NULL ? NewInterfaceRequest(Port, urb, buffer, Length, ownsBuffer, NULL, Callback) : NULL;
    if (request == NULL) {
        if (urb != NULL) {
            if (ownsBuffer) {
                ExFreePool(buffer);
            }
            ExFreePool(urb);
            // The builder had reported success, so without this the failed request would end as
            // successful.
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        // Passes the caller's Buffer and not the local one, which may just have been freed.
        return FailInterfaceRequest(Port, Irp, status, Callback, Buffer, Length, NULL);
    }
    return SendInterfaceRequest(Port, Irp, request);
}

// Callback for requests whose failure the application should see. Success passes through, a stall
// becomes STATUS_INVALID_PARAMETER, and other failures become STATUS_DELETE_PENDING.
NTSTATUS MapControlRequestStatus(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                                 ULONG Transferred)
{
    NTSTATUS status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
        return status;
    }
    // No URB means the call came from FailInterfaceRequest, which puts its own status back into
    // the IRP; this value only has to differ from STATUS_MORE_PROCESSING_REQUIRED.
    if (Urb == NULL) {
        return STATUS_DELETE_PENDING;
    }
    // Tested before the general halt check, since a stall that also counts as halted would
    // otherwise end as STATUS_DELETE_PENDING.
    if (IsStallUsbdStatus(Urb->UrbHeader.Status)) {
        // The device refused the request.
        return STATUS_INVALID_PARAMETER;
    }
    if (IsHaltedUsbdStatus(Urb->UrbHeader.Status)) {
        // RequestFoundDeviceGone reads the URB after the callback, so this is the code it will
        // see.
        Urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
    }
    return STATUS_DELETE_PENDING;
}

// Callback for requests whose failure should not disturb the application: once sent, they end in
// success. A request that was never sent still ends with its failure, because FailInterfaceRequest
// restores that status.
NTSTATUS IgnoreControlRequestFailure(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                                     ULONG Transferred)
{
    NTSTATUS status = Irp->IoStatus.Status;
    if (NT_SUCCESS(status)) {
        return status;
    }
    if (Urb != NULL && IsHaltedUsbdStatus(Urb->UrbHeader.Status)) {
        Urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
    }
    return STATUS_SUCCESS;
}

// One synchronous vendor or class request on the port's device, with stall
// recovery; Transferred, when given, receives the bytes the data stage moved.
static NTSTATUS SendControlRequestSync(PortContext *Port, USHORT Function, ULONG TransferFlags, UCHAR Request,
                                       USHORT Value, USHORT Index, PVOID Buffer, ULONG Length, PULONG Transferred)
{
    // Cleared first, so every early return and failed transfer reports zero bytes.
    if (Transferred != NULL) {
        *Transferred = 0;
    }
    if (Port == NULL || Port->Device == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (RequestsRefused(Port->Device)) {
        return STATUS_CANCELLED;
    }
    PURB urb = AllocateVendorOrClassUrb();
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FillVendorOrClassUrb(urb, Function, TransferFlags, Request, Value, Index, Buffer, Length);
    NTSTATUS status = TQUSB_CallUSBD_UnStall(Port->DeviceObject, urb);
    if (Transferred != NULL && NT_SUCCESS(status)) {
        *Transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
    }
    // The URB can be freed here because the call above returns only after the transfer has ended;
    // for the same reason Buffer may live on the caller's stack frame no longer than this call.
    ExFreePool(urb);
    return status;
}

// The caller picks the URB function and Index, so this also serves requests not addressed to the
// port's own interface. The number of bytes received is not reported; a caller that needs it has
// to go another way.
NTSTATUS ControlInRequestSync(PortContext *Port, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer, ULONG Length,
                              USHORT UrbFunction)
{
    return SendControlRequestSync(Port, UrbFunction, USBD_TRANSFER_DIRECTION_IN, Request, Value, Index, Buffer, Length,
                                  NULL);
}

NTSTATUS ControlOutRequestSync(PortContext *Port, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer, ULONG Length,
                               USHORT UrbFunction)
{
    return SendControlRequestSync(Port, UrbFunction, 0, Request, Value, Index, Buffer, Length, NULL);
}

// No direction flag is passed, so the data goes from host to device. Index is the caller's and is
// not taken from the port.
NTSTATUS CommFeatureRequestSync(PortContext *Port, UCHAR Request, USHORT Index, PVOID Buffer, ULONG Length)
{
    return SendControlRequestSync(Port, URB_FUNCTION_CLASS_INTERFACE, 0, Request, COMM_FEATURE_ABSTRACT_STATE, Index,
                                  Buffer, Length, NULL);
}

NTSTATUS VendorOutRequestSync(PortContext *Port, UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length)
{
    // Port is tested before its interface number is read, so a NULL port gets as far as the check
    // in SendControlRequestSync and returns STATUS_INVALID_PARAMETER.
    return SendControlRequestSync(Port, URB_FUNCTION_VENDOR_INTERFACE, 0, Request, Value,
                                  Port != NULL ? Port->InterfaceNumber : 0, Buffer, Length, NULL);
}

// The length is fixed and not a parameter, so Buffer must have room for VENDOR_PROPERTIES_LENGTH
// bytes. Transferred tells how many of them the device filled; bytes beyond that count should not
// be relied on.
NTSTATUS VendorPropertiesRequestSync(PortContext *Port, PVOID Buffer, PULONG Transferred)
{
    return SendControlRequestSync(Port, URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN,
                                  VENDOR_PROPERTIES_REQUEST, 0, Port != NULL ? Port->InterfaceNumber : 0, Buffer,
                                  VENDOR_PROPERTIES_LENGTH, Transferred);
}
