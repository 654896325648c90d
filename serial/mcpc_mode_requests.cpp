// The operational-mode requests of an MCPC function: activate a link,
// deactivate it and select a mode, each a vendor interface request that the
// handset confirms with a vendor notification. A request lives until its USB
// request, its waiter and its waiter's timer have all let go of it, in
// whatever order they do.
#include "serial_internal.h"
#include "cdc_class_object.h"

// NULL stands for a missing object, a missing device object or no device context, so callers need
// one test before touching Object.
static DeviceContext *McpcContextOf(const CdcClassObject *Object)
{
    return Object != NULL && Object->DeviceObject != NULL ? GetDeviceContext(Object->DeviceObject) : NULL;
}

static VOID FailBlock(ModeCompletionBlock *Block, NTSTATUS Status)
{
    // The status is stored before the event is set because the waiter reads it on waking. The
    // block is on the waiter's stack, so nothing may touch it after the event is set.
    Block->Status = Status;
    KeSetEvent(&Block->Event, IO_NO_INCREMENT, FALSE);
}

VOID ReleaseModeRequest(ModeRequest *Request, UCHAR TimedOut)
{
    // Only the holder that brings the count to zero goes on: with three references, the first two
    // calls return here and the third reports and frees.
    if (InterlockedDecrement(&Request->ReferenceCount) > 0) {
        return;
    }
    NTSTATUS result;
    ULONG length = 0;
    // A failure recorded in the request outranks the waiter's result, and the length then stays 0.
    if (!NT_SUCCESS(Request->Status)) {
        result = Request->Status;
    } else {
        length = (ULONG)Request->Waiter.Bytes;
        // Any other success code from the waiter is reported as plain STATUS_SUCCESS.
        result = NT_SUCCESS(Request->Waiter.Status) ? STATUS_SUCCESS : Request->Waiter.Status;
    }
    Request->FinalCallback(Request->Object, Request->CallbackContext, result, TimedOut, length);
    ExFreePoolWithTag(Request, SERIAL_POOL_TAG);
}

// Passes successes as well as failures to the block, despite the helper's name; CallbackContext
// must be the ModeCompletionBlock given to SendModeRequest.
VOID SignalModeRequestEvent(CdcClassObject *Object, PVOID CallbackContext, NTSTATUS Result, UCHAR TimedOut,
                            ULONG DataLength)
{
    UNREFERENCED_PARAMETER(Object);
    UNREFERENCED_PARAMETER(TimedOut);
    UNREFERENCED_PARAMETER(DataLength);
    FailBlock((ModeCompletionBlock *)CallbackContext, Result);
}

// The first failure of a request is the one it reports: a time-out already
// recorded is not turned back into the USB request's success, nor into a
// later failure.
static VOID RecordRequestStatus(ModeRequest *Request, NTSTATUS Status)
{
    if (!NT_SUCCESS(Status)) {
        // The swap happens only while the field still holds STATUS_SUCCESS, so when two holders
        // fail at once one status is kept whole.
        InterlockedCompareExchange((volatile LONG *)&Request->Status, Status, STATUS_SUCCESS);
    }
}

// Completes the USB half of a request. Success here does not finish the operation, since the
// waiter still holds its reference until the handset confirms.
VOID ModeUrbDone(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus, UCHAR Flag)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    ModeRequest *request = (ModeRequest *)Context;
    // Recorded before the waiter is cancelled, so that whichever release turns out to be the last
    // finds the real USB error.
    RecordRequestStatus(request, IoStatus->Status);
    if (!NT_SUCCESS(IoStatus->Status)) {
        CancelNotificationWaiter(&request->Waiter);
    }
    ReleaseModeRequest(request, Flag);
    ExFreePool(Urb);
}

// Works only because the waiter is embedded in the ModeRequest; a waiter allocated on its own
// would give a wild pointer.
static ModeRequest *RequestOfWaiter(NotificationWaiter *Waiter)
{
    return CONTAINING_RECORD(Waiter, ModeRequest, Waiter);
}

static VOID ActivateConfirmed(CdcClassObject *Object, NotificationWaiter *Waiter)
{
    ModeRequest *request = RequestOfWaiter(Waiter);
    if (Waiter->Status == STATUS_SUCCESS) {
        // The object is updated before the release, because the last release wakes the thread that
        // may read these fields next.
        Object->Active = 1;
        Object->ActiveLink = request->Value;
    }
    ReleaseModeRequest(request, 1);
}

// Does not look at the waiter's status: the link and the selected mode are forgotten even when the
// handset did not confirm.
static VOID DeactivateDone(CdcClassObject *Object, NotificationWaiter *Waiter)
{
    Object->ModeSelected = 0;
    Object->SelectedMode = 0;
    Object->Active = 0;
    ReleaseModeRequest(RequestOfWaiter(Waiter), 1);
}

static VOID ModeSelected(CdcClassObject *Object, NotificationWaiter *Waiter)
{
    ModeRequest *request = RequestOfWaiter(Waiter);
    if (Waiter->Status == STATUS_SUCCESS) {
        Object->ModeSelected = 1;
        // Keeps the low byte only: a Value of 0x0102 is stored as 0x02.
        Object->SelectedMode = (UCHAR)request->Value;
    }
    ReleaseModeRequest(request, 1);
}

// The outcome reaches the caller through Block, not the return value, so the early failures signal
// the block themselves; otherwise WaitForBlock would not wake.
static NTSTATUS SendModeRequest(CdcClassObject *Object, UCHAR Request, USHORT Value, PUCHAR Data, ULONG Length,
                                NotificationWaiterRoutine Completion, ModeCompletionBlock *Block)
{
    ModeRequest *request = (ModeRequest *)AllocatePortPool(sizeof(ModeRequest), SERIAL_POOL_TAG);
    if (request == NULL) {
        FailBlock(Block, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PURB urb = BuildInterfaceRequestUrb(Object, &status, CONTROL_REQUEST_TYPE_VENDOR, Request, Value, Data, Length);
    if (urb == NULL) {
        ExFreePoolWithTag(request, SERIAL_POOL_TAG);
        FailBlock(Block, status);
        return status;
    }
    request->DeviceObject = Object->DeviceObject;
    request->NotificationCode = MCPC_CONFIRMATION_CODE;
    request->Value = Value;
    request->Waiter.Kind = MCPC_CONFIRMATION_KIND;
    request->Waiter.Code = MCPC_CONFIRMATION_CODE;
    request->Waiter.Completion = Completion;
    request->Waiter.ReferenceCounter = &request->ReferenceCount;
    request->Waiter.Object = Object;
    request->FinalCallback = SignalModeRequestEvent;
    request->CallbackContext = Block;
    request->Object = Object;
    // One reference is for this function, the other is given back by the waiter's completion
    // routine. The count must be set before registration, which exposes it through
    // ReferenceCounter.
    request->ReferenceCount = 2;

    // Registered before the USB request goes out, so a handset that confirms at once still finds a
    // waiter.
    status = RegisterNotificationWaiter(Object, &request->Waiter);
    if (status != STATUS_SUCCESS) {
        // The URB was not submitted, so ModeUrbDone will not free it.
        ExFreePool(urb);
        request->Status = STATUS_UNSUCCESSFUL;
        ReleaseModeRequest(request, 0);
        return status;
    }
    // Taken before the call because ModeUrbDone may run, and drop this reference, before the call
    // returns.
    InterlockedIncrement(&request->ReferenceCount);
    status = TQUSB_CallUSBD_UnStall_Async_Timed(Object->DeviceObject, urb, ModeUrbDone, request);
    // Drops this function's own reference; request may be freed from here on.
    ReleaseModeRequest(request, 0);
    return status;
}

// Callback is ignored: SendModeRequest installs SignalModeRequestEvent for each request.
NTSTATUS SendActivateRequest(CdcClassObject *Object, USHORT Value, ULONG Length, PUCHAR Data,
                             ModeRequestCallback Callback, ModeCompletionBlock *Block)
{
    UNREFERENCED_PARAMETER(Callback);
    return SendModeRequest(Object, MCPC_REQUEST_ACTIVATE, Value, Data, Length, ActivateConfirmed, Block);
}

NTSTATUS SendDeactivateRequest(CdcClassObject *Object, USHORT Value, ModeRequestCallback Callback,
                               ModeCompletionBlock *Block)
{
    UNREFERENCED_PARAMETER(Callback);
    return SendModeRequest(Object, MCPC_REQUEST_DEACTIVATE, Value, NULL, 0, DeactivateDone, Block);
}

NTSTATUS SendSelectModeRequest(CdcClassObject *Object, USHORT Value, ModeRequestCallback Callback,
                               ModeCompletionBlock *Block)
{
    UNREFERENCED_PARAMETER(Callback);
    return SendModeRequest(Object, MCPC_REQUEST_SELECT_MODE, Value, NULL, 0, ModeSelected, Block);
}

static VOID InitializeBlock(ModeCompletionBlock *Block)
{
    // A notification event stays signalled, so a request that fails before the wait begins still
    // lets WaitForBlock return at once.
    KeInitializeEvent(&Block->Event, NotificationEvent, FALSE);
    Block->Status = STATUS_PENDING;
}

static NTSTATUS WaitForBlock(ModeCompletionBlock *Block)
{
    WaitAtPassiveLevel(&Block->Event, NULL, "ModeRequest");
    return Block->Status;
}

static ULONG DeviceParameter(DeviceContext *Context, DeviceParameterIndex Row)
{
    return Context->Parameters != NULL ? Context->Parameters->Rows[Row].Value : 0;
}

// Returns no status; a caller learns of success from Object->Active, which ActivateConfirmed sets.
VOID ActivateOperationalMode(CdcClassObject *Object)
{
    DeviceContext *context = McpcContextOf(Object);
    if (context == NULL || !Object->McpcFunction) {
        return;
    }
    Object->Link = (USHORT)DeviceParameter(context, ParamMCPCOperationalLink);
    Object->Mode = (UCHAR)DeviceParameter(context, ParamMCPCOperationalMode);
    // The data stage lives in this frame, which outlasts the request: the
    // object's request buffer exists only while notifications are processed
    // and may be freed by a stop while the request is still out.
    UCHAR data[MCPC_ACTIVATE_DATA_LENGTH];
    data[0] = 0x02;
    data[1] = Object->Mode;
    ModeCompletionBlock block;
    InitializeBlock(&block);
    SendActivateRequest(Object, Object->Link, sizeof(data), data, SignalModeRequestEvent, &block);
    WaitForBlock(&block);
}

NTSTATUS DeactivateOperationalMode(CdcClassObject *Object)
{
    DeviceContext *context = McpcContextOf(Object);
    if (context == NULL || !Object->McpcFunction) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Without an active link no request is sent and the status stays STATUS_SUCCESS, but
    // notification processing is still stopped.
    if (Object->Active) {
        ModeCompletionBlock block;
        InitializeBlock(&block);
        SendDeactivateRequest(Object, Object->Link, SignalModeRequestEvent, &block);
        status = WaitForBlock(&block);
    }
    // Must follow the wait, since the confirmation itself arrives as a notification.
    TQCDC_StopNotificationProcessingExGen(Object);
    return status;
}

// STATUS_SUCCESS is also returned when the object is no MCPC function and nothing was sent.
NTSTATUS SelectModeSync(CdcClassObject *Object, USHORT Mode)
{
    DeviceContext *context = McpcContextOf(Object);
    if (context == NULL || !Object->McpcFunction) {
        return STATUS_SUCCESS;
    }
    ModeCompletionBlock block;
    InitializeBlock(&block);
    SendSelectModeRequest(Object, Mode, SignalModeRequestEvent, &block);
    return WaitForBlock(&block);
}
