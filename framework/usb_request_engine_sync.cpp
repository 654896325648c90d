// The synchronous TQUSB_ routines, tracked requests with stall recovery and
// the hub port's status.
//
// A synchronous routine cannot wait above PASSIVE_LEVEL. Rather than send the
// request and return while its completion may still write into a wait block
// that is gone, such a call is refused before anything is sent, with the
// status the wait would have returned.
#include "usb_request_engine.h"

#include "framework_internal.h"

// Sends URBs and a port status request to the lower driver and brings the result back through a
// wait block, a callback or the return value. The public routines choose a time-out and a mode,
// then go through SendAndWait or SendTrackedRequest to SubmitUrbAsync. The completion stores the
// result; when a tracked request failed in a way that calls for it, a work item clears the halt
// first and the result is delivered afterwards. A wait block has to be initialised before the send
// and outlive the completion, so the waits carry no time limit of their own and depend on the
// completion being run.
#define USB_PIPE_REQUEST_LENGTH ((USHORT)sizeof(struct _URB_PIPE_REQUEST))
#define USB_LEGACY_PIPE_REQUEST_LENGTH ((USHORT)32)

// Must run before the request is sent, since a completion may arrive at once. STATUS_PENDING marks
// a block without a result, and WaitForUsbRequest keeps waiting for as long as it reads that
// value.
VOID InitializeUsbRequestWait(UsbRequestWait *Wait, PDEVICE_OBJECT DeviceObject)
{
    Wait->Status = STATUS_PENDING;
    Wait->Information = 0;
    KeInitializeEvent(&Wait->Event, NotificationEvent, FALSE);
    Wait->DeviceObject = DeviceObject;
}

static VOID SignalWait(UsbRequestWait *Wait, NTSTATUS Status, ULONG64 Information)
{
    // The order matters: the waiter takes a Status other than STATUS_PENDING as final, so
    // Information is in place before it, and the event is set last.
    Wait->Information = Information;
    Wait->Status = Status;
    KeSetEvent(&Wait->Event, IO_NO_INCREMENT, FALSE);
}

// A synchronous request asked for where it cannot wait: nothing is sent.
static NTSTATUS RefuseAbovePassive(PURB Urb)
{
    if (Urb != NULL) {
        // A URB that is used again may still hold the status of its previous trip; zeroing it
        // keeps that from being read as the outcome of this refused call.
        Urb->UrbHeader.Status = 0;
    }
    return STATUS_WAIT_REFUSED_ABOVE_PASSIVE;
}

VOID CallUsbdComplete(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                      UCHAR FromCompletion)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Urb);
    UNREFERENCED_PARAMETER(FromCompletion);
    SignalWait((UsbRequestWait *)Context, IoStatus->Status, IoStatus->Information);
}

// Returns the request's own status, not that of the wait. The wait has no time limit, so a request
// that never completes holds the caller here; any bound has to come from the time-out given when
// the URB was submitted. Above PASSIVE_LEVEL the loop body is not entered and the refusal status
// comes back, with the request possibly still outstanding.
NTSTATUS WaitForUsbRequest(UsbRequestWait *Wait, PCSTR RoutineLabel)
{
    UNREFERENCED_PARAMETER(RoutineLabel);
    while (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        NTSTATUS status = KeWaitForSingleObject(&Wait->Event, Executive, KernelMode, FALSE, NULL);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (Wait->Status != STATUS_PENDING) {
            return Wait->Status;
        }
        // A notification event stays signalled after a wait. Without the reset, a wake-up that
        // found Status still STATUS_PENDING would turn this loop into a busy spin.
        KeResetEvent(&Wait->Event);
    }
    return STATUS_WAIT_REFUSED_ABOVE_PASSIVE;
}

// ---------------------------------------------------------------------------
// Tracked requests.

static VOID FreeTracker(UsbRequestTracker *Tracker)
{
    ExFreePoolWithTag(Tracker, FRAMEWORK_POOL_TAG);
}

// Hands a tracked request's result to its caller and frees the tracker.
static VOID DeliverTrackedResult(UsbRequestTracker *Tracker)
{
    // TrackedUrbComplete has already written status and information into the caller's block, so
    // only the event is left to set. A callback instead reads the IoStatus inside the tracker,
    // which is why the tracker is freed after the call.
    if (Tracker->Mode == USB_TRACK_CALLER_WAIT) {
        UsbRequestWait *wait = (UsbRequestWait *)Tracker->WaitOrContext;
        KeSetEvent(&wait->Event, IO_NO_INCREMENT, FALSE);
    } else if (Tracker->Mode == USB_TRACK_CALLBACK) {
        Tracker->Callback(Tracker->DeviceObject, Tracker->Urb, Tracker->WaitOrContext, &Tracker->IoStatus,
                          Tracker->CallbackFlag);
    }
    FreeTracker(Tracker);
}

static NTSTATUS ClearHaltWithin(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe, LONGLONG FallbackTimeout);

// Both the request and its URB must have failed. With request status 0xC0000001 the top two bits
// are 3, so the URB status decides: 0xC0000004 also has 3 on top and gives TRUE, and 0x80000004
// passes through its low 28 bits, which are 4. 0xC0007000 gives FALSE despite its top bits, as a
// device that is gone cannot answer a recovery. A URB status of 0 gives FALSE too.
static BOOLEAN NeedsStallRecovery(NTSTATUS Status, USBD_STATUS UrbStatus)
{
    ULONG s = (ULONG)Status;
    ULONG u = (ULONG)UrbStatus;
    if ((s >> 30) != 3) {
        return FALSE;
    }
    if (u == (ULONG)USBD_STATUS_DEVICE_GONE || (u & 0x0FFFFFFF) == 0x7000) {
        return FALSE;
    }
    return (u >> 30) == 3 || u == (ULONG)USBD_STATUS_STALL_PID || (u & 0x0FFFFFFF) == 4;
}

// Decides who owns the tracker next. In own-wait mode it stays with SendTrackedRequest, which
// frees it. Otherwise it is delivered and freed here, or handed to StallRecoveryWorker when
// STATUS_PENDING is returned; either way the caller must not touch it again. If the work item
// cannot be allocated, the result is delivered without a recovery, so the requester is still told.
NTSTATUS FinishUsbRequest(UsbRequestTracker *Tracker)
{
    NTSTATUS status = Tracker->IoStatus.Status;
    if (Tracker->Mode == USB_TRACK_OWN_WAIT) {
        return status;
    }
    if (NeedsStallRecovery(status, Tracker->Urb->UrbHeader.Status)) {
        StallRecoveryWork *work =
            (StallRecoveryWork *)AllocateZeroedPool(sizeof(StallRecoveryWork), FRAMEWORK_POOL_TAG);
        if (work != NULL) {
            work->DeviceObject = Tracker->DeviceObject;
            // With no pipe named, the worker's ClearHaltWithin sends just the clear-feature
            // request with index 0x80 and skips the pipe reset.
            work->Pipe = NULL;
            work->Tracker = Tracker;
            // Work items hold a reference on their device object.
            ObReferenceObject(Tracker->DeviceObject);
            ExInitializeWorkItem(&work->WorkItem, StallRecoveryWorker, work);
            ExQueueWorkItem(&work->WorkItem, CriticalWorkQueue);
            return STATUS_PENDING;
        }
    }
    DeliverTrackedResult(Tracker);
    return status;
}

// Runs as a work item because clearing the halt waits, which a completion above PASSIVE_LEVEL
// could not do. The outcome of the recovery is dropped: the requester gets the status of its
// original request. The device reference goes last, since both the recovery and the callback use
// the device object.
VOID StallRecoveryWorker(PVOID Parameter)
{
    StallRecoveryWork *work = (StallRecoveryWork *)Parameter;
    PDEVICE_OBJECT deviceObject = work->DeviceObject;
    PUSBD_PIPE_INFORMATION pipe = work->Pipe;
    UsbRequestTracker *tracker = work->Tracker;
    ExFreePoolWithTag(work, FRAMEWORK_POOL_TAG);
    ClearHaltWithin(deviceObject, pipe, tracker->Timeout);
    DeliverTrackedResult(tracker);
    ObDereferenceObject(deviceObject);
}

VOID TrackedUrbComplete(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                        UCHAR FromCompletion)
{
    UNREFERENCED_PARAMETER(Urb);
    UNREFERENCED_PARAMETER(FromCompletion);
    UsbRequestTracker *tracker = (UsbRequestTracker *)Context;
    DeviceContext *context = GetDeviceContext(DeviceObject);
    switch (tracker->Mode) {
    case USB_TRACK_OWN_WAIT:
        // The waiter frees the tracker once signalled: nothing of it is
        // touched afterwards.
        SignalWait((UsbRequestWait *)tracker->WaitOrContext, IoStatus->Status, IoStatus->Information);
        break;
    case USB_TRACK_CALLER_WAIT: {
        // The result is stored but the event is left alone. Setting it here would wake the caller
        // before a halt had been cleared; DeliverTrackedResult sets it once any recovery is over.
        UsbRequestWait *wait = (UsbRequestWait *)tracker->WaitOrContext;
        wait->Information = IoStatus->Information;
        wait->Status = IoStatus->Status;
        tracker->IoStatus = *IoStatus;
        FinishUsbRequest(tracker);
        break;
    }
    default:
        tracker->IoStatus = *IoStatus;
        FinishUsbRequest(tracker);
        break;
    }
    if (context != NULL) {
        // Pairs with the AcquireIoReference in SendTrackedRequest. A queued recovery outlives this
        // reference and relies on the object reference taken for its work item.
        ReleaseIoReference(context);
    }
}

// A tracked request that failed before its tracker existed.
static NTSTATUS FailUntracked(PDEVICE_OBJECT DeviceObject, PURB Urb, ULONG Mode, UsbRequestCallback Callback,
                              PVOID WaitOrContext, NTSTATUS Status)
{
    Urb->UrbHeader.Status = 0;
    // The failure is reported through the same channel as a completed request, so a requester that
    // waits or counts on its callback is not left hanging. DeviceObject can be NULL in that
    // callback.
    if (Mode == USB_TRACK_CALLBACK) {
        IO_STATUS_BLOCK ioStatus;
        ioStatus.Status = Status;
        ioStatus.Information = 0;
        Callback(DeviceObject, Urb, WaitOrContext, &ioStatus, 0);
    } else if (Mode == USB_TRACK_CALLER_WAIT) {
        SignalWait((UsbRequestWait *)WaitOrContext, Status, 0);
    }
    return Status;
}

static NTSTATUS SendTrackedRequest(PDEVICE_OBJECT DeviceObject, PURB Urb, ULONG Mode, UsbRequestCallback Callback,
                                   PVOID WaitOrContext, LONGLONG Timeout, PCSTR RoutineLabel)
{
    // This return neither runs the callback nor signals the wait block, so a caller must check the
    // status before waiting.
    if (Urb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceContext *context = DeviceObject != NULL ? GetDeviceContext(DeviceObject) : NULL;
    if (context == NULL) {
        return FailUntracked(DeviceObject, Urb, Mode, Callback, WaitOrContext, STATUS_INVALID_PARAMETER);
    }
    if (Mode == USB_TRACK_OWN_WAIT && KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return RefuseAbovePassive(Urb);
    }
    UsbRequestTracker *tracker = (UsbRequestTracker *)AllocateZeroedPool(sizeof(UsbRequestTracker), FRAMEWORK_POOL_TAG);
    if (tracker == NULL) {
        return FailUntracked(DeviceObject, Urb, Mode, Callback, WaitOrContext, STATUS_INSUFFICIENT_RESOURCES);
    }
    tracker->Mode = Mode;
    tracker->DeviceObject = DeviceObject;
    tracker->Urb = Urb;
    tracker->Callback = Callback;
    tracker->WaitOrContext = WaitOrContext;
    tracker->CallbackFlag = 0;
    tracker->Timeout = Timeout;
    UsbRequestWait *ownWait = NULL;
    if (Mode == USB_TRACK_OWN_WAIT) {
        ownWait = (UsbRequestWait *)AllocateZeroedPool(sizeof(UsbRequestWait), FRAMEWORK_POOL_TAG);
        if (ownWait == NULL) {
            FreeTracker(tracker);
            Urb->UrbHeader.Status = 0;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        InitializeUsbRequestWait(ownWait, DeviceObject);
        tracker->WaitOrContext = ownWait;
    }

    // Taken before the submit because the completion, which releases it, may run before
    // SubmitUrbAsync returns. For the same reason the tracker is completely filled in by now and,
    // outside own-wait mode, is not touched after the call.
    AcquireIoReference(context);
    NTSTATUS status = SubmitUrbAsync(DeviceObject, Urb, TrackedUrbComplete, tracker, Timeout);
    if (Mode != USB_TRACK_OWN_WAIT) {
        return status;
    }
    status = WaitForUsbRequest(ownWait, RoutineLabel);
    ExFreePoolWithTag(ownWait, FRAMEWORK_POOL_TAG);
    // In own-wait mode this returns at once without recovery or delivery, which leaves the tracker
    // to be freed exactly once below.
    FinishUsbRequest(tracker);
    FreeTracker(tracker);
    return status;
}

// A synchronous request: its own wait block, the URB sent plainly or through
// the tracker with stall recovery, and the wait for the result.
static NTSTATUS SendAndWait(PDEVICE_OBJECT DeviceObject, PURB Urb, BOOLEAN Tracked, LONGLONG Timeout,
                            PCSTR RoutineLabel)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return RefuseAbovePassive(Urb);
    }
    UsbRequestWait *wait = (UsbRequestWait *)AllocateZeroedPool(sizeof(UsbRequestWait), FRAMEWORK_POOL_TAG);
    if (wait == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InitializeUsbRequestWait(wait, DeviceObject);
    if (Tracked) {
        // The returned status is ignored in both branches, because the result is read from the
        // wait block. The URB must not be NULL here: the tracked path would return without a
        // signal and the wait below would not end. The public callers check it first.
        SendTrackedRequest(DeviceObject, Urb, USB_TRACK_CALLER_WAIT, NULL, wait, Timeout, RoutineLabel);
    } else {
        SubmitUrbAsync(DeviceObject, Urb, CallUsbdComplete, wait, Timeout);
    }
    NTSTATUS status = WaitForUsbRequest(wait, RoutineLabel);
    ExFreePoolWithTag(wait, FRAMEWORK_POOL_TAG);
    return status;
}

// TQUSB_CallUSBD with the device's URB time-out, or FallbackTimeout when the
// device has none.
static NTSTATUS CallUsbdWithin(PDEVICE_OBJECT DeviceObject, PURB Urb, LONGLONG FallbackTimeout)
{
    DeviceContext *context = DeviceObject != NULL ? GetDeviceContext(DeviceObject) : NULL;
    if (context == NULL || Urb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The device's own value wins when positive: with UrbTimeout 5000 and a fallback of 300 the
    // result is 5000, with UrbTimeout 0 it is 300.
    LONGLONG timeout = context->UrbTimeout > 0 ? context->UrbTimeout : FallbackTimeout;
    return SendAndWait(DeviceObject, Urb, FALSE, timeout, "TQUSB_CallUSBD");
}

NTSTATUS TQUSB_CallUSBD(PDEVICE_OBJECT DeviceObject, PURB Urb)
{
    return CallUsbdWithin(DeviceObject, Urb, 0);
}

NTSTATUS TQUSB_CallUSBD_UnStall(PDEVICE_OBJECT DeviceObject, PURB Urb)
{
    DeviceContext *context = DeviceObject != NULL ? GetDeviceContext(DeviceObject) : NULL;
    if (context == NULL || Urb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return SendAndWait(DeviceObject, Urb, TRUE, context->UrbTimeout, "TQUSB_CallUSBD_UnStall");
}

NTSTATUS TQUSB_CallUSBD_UnStall_Async(PDEVICE_OBJECT DeviceObject, PURB Urb, UsbRequestWait *Wait)
{
    DeviceContext *context = DeviceObject != NULL ? GetDeviceContext(DeviceObject) : NULL;
    LONGLONG timeout = context != NULL ? context->UrbTimeout : 0;
    // Without a wait block the call is synchronous despite its name, and is refused above
    // PASSIVE_LEVEL. A missing device context is left to SendTrackedRequest, which also signals
    // the caller's block.
    return SendTrackedRequest(DeviceObject, Urb, Wait != NULL ? USB_TRACK_CALLER_WAIT : USB_TRACK_OWN_WAIT, NULL, Wait,
                              timeout, "TQUSB_CallUSBD_UnStall_Async");
}

NTSTATUS TQUSB_CallUSBD_UnStall_Async_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb, UsbRequestCallback Callback,
                                            PVOID ContextOrWait)
{
    // A callback takes precedence, and ContextOrWait is then handed to it as plain context.
    // Without a callback the same pointer must be a UsbRequestWait; with neither, the call blocks
    // until the result is there.
    ULONG mode = Callback != NULL        ? USB_TRACK_CALLBACK
                 : ContextOrWait != NULL ? USB_TRACK_CALLER_WAIT
                                         : USB_TRACK_OWN_WAIT;
    return SendTrackedRequest(DeviceObject, Urb, mode, Callback, ContextOrWait, USB_TIMED_REQUEST_TIMEOUT,
                              "TQUSB_CallUSBD_UnStall_Async_Timed");
}

// ---------------------------------------------------------------------------
// Stall recovery.

// A recovery's requests go out with the device's URB time-out. A device
// without one would leave a recovery after a time-out waiting for ever on a
// device that has stopped answering, and the timed request's result would
// never be delivered: FallbackTimeout, the recovered request's own time-out,
// bounds the wait instead.
static NTSTATUS ClearHaltWithin(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe, LONGLONG FallbackTimeout)
{
    PURB urb = (PURB)AllocateZeroedPool(sizeof(URB), FRAMEWORK_STRING_POOL_TAG);
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT;
    urb->UrbControlFeatureRequest.FeatureSelector = USB_FEATURE_ENDPOINT_STALL;
    urb->UrbControlFeatureRequest.Index = Pipe != NULL ? Pipe->EndpointAddress : 0x80;
    // Sent untracked, so a stall of the recovery's own request does not queue another recovery.
    NTSTATUS status = CallUsbdWithin(DeviceObject, urb, FallbackTimeout);

    if (NT_SUCCESS(status) && Pipe != NULL) {
        DeviceContext *context = GetDeviceContext(DeviceObject);
        BOOLEAN legacy = context != NULL && context->Driver != NULL && context->Driver->OsVersion == OS_VERSION_LEGACY;
        // The buffer is used for a second request, so whatever the first one left in it is wiped
        // before the new header is written. The reset is reached only if the clear-feature request
        // succeeded.
        RtlZeroMemory(urb, sizeof(URB));
        urb->UrbHeader.Length = legacy ? USB_LEGACY_PIPE_REQUEST_LENGTH : USB_PIPE_REQUEST_LENGTH;
        urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
        urb->UrbPipeRequest.PipeHandle = Pipe->PipeHandle;
        status = CallUsbdWithin(DeviceObject, urb, FallbackTimeout);
    }
    ExFreePoolWithTag(urb, FRAMEWORK_STRING_POOL_TAG);
    return status;
}

NTSTATUS ClearHaltAndResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe)
{
    // With a fallback of 0, a device that has no URB time-out gets no substitute bound.
    return ClearHaltWithin(DeviceObject, Pipe, 0);
}

// ---------------------------------------------------------------------------
// The hub port's status.

NTSTATUS PortStatusComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return CompletePrivateRequest((UrbSubmitRecord *)Context, Irp, FALSE);
}

// Each early failure signals the wait block before returning, because TQUSB_GetPortStatus ignores
// this status and waits regardless.
NTSTATUS SubmitPortStatusRequest(PDEVICE_OBJECT DeviceObject, PULONG PortStatus, UsbRequestWait *Wait)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context->UsbRequestsRefused) {
        SignalWait(Wait, STATUS_DEVICE_BUSY, 0);
        return STATUS_DEVICE_BUSY;
    }
    PDEVICE_OBJECT lower = context->LowerDeviceObject;
    if (lower == NULL) {
        SignalWait(Wait, STATUS_INVALID_DEVICE_STATE, 0);
        return STATUS_INVALID_DEVICE_STATE;
    }
    UrbSubmitRecord *record = NULL;
    PIRP irp = BuildPrivateRequestIrp(DeviceObject, lower, IOCTL_INTERNAL_USB_GET_PORT_STATUS, PortStatus,
                                      PortStatusComplete, &record);
    if (irp == NULL) {
        SignalWait(Wait, STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Callback and context must be set before IofCallDriver, as the IRP may complete before that
    // call returns.
    record->Callback = CallUsbdComplete;
    record->Context = Wait;
    return IofCallDriver(lower, irp);
}

NTSTATUS TQUSB_GetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus)
{
    DeviceContext *context = DeviceObject != NULL ? GetDeviceContext(DeviceObject) : NULL;
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The wait block lives on this stack: never send what cannot be waited for.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_WAIT_REFUSED_ABOVE_PASSIVE;
    }
    UsbRequestWait wait;
    InitializeUsbRequestWait(&wait, DeviceObject);
    SubmitPortStatusRequest(DeviceObject, PortStatus, &wait);
    return WaitForUsbRequest(&wait, "TQUSB_GetPortStatus");
}
