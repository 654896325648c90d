// Sending one request on a private IRP: SubmitUrbAsync, its deferred worker,
// the completion routines and the time-out DPC; the hub port's status query
// shares the IRP and its completion.
#include "usb_request_engine.h"

#include "framework_internal.h"

static VOID DeliverEarlyFailure(PDEVICE_OBJECT DeviceObject, PURB Urb, UsbRequestCallback Callback, PVOID Context,
                                NTSTATUS Status)
{
    IO_STATUS_BLOCK ioStatus;
    ioStatus.Status = Status;
    ioStatus.Information = 0;
    Urb->UrbHeader.Status = 0;
    Callback(DeviceObject, Urb, Context, &ioStatus, 0);
}

static VOID FreeRequestIrpAndRecord(UrbSubmitRecord *Record, PIRP Irp)
{
    ExFreePoolWithTag(Irp, FRAMEWORK_IRP_POOL_TAG);
    ExFreePoolWithTag(Record, FRAMEWORK_POOL_TAG);
}

// Frees a request's IRP and record together and, for a URB, gives back its
// I/O reference; called by whoever drops the last reference.
static VOID FreeSubmittedRequest(UrbSubmitRecord *Record, PIRP Irp, BOOLEAN HoldsIoReference)
{
    DeviceContext *context = HoldsIoReference ? GetDeviceContext(Record->DeviceObject) : NULL;
    FreeRequestIrpAndRecord(Record, Irp);
    if (context != NULL) {
        ReleaseIoReference(context);
    }
}

PIRP BuildPrivateRequestIrp(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT LowerDeviceObject, ULONG IoControlCode,
                            PVOID Argument1, PIO_COMPLETION_ROUTINE CompletionRoutine, UrbSubmitRecord **Record)
{
    CCHAR stackSize = (CCHAR)(LowerDeviceObject->StackSize + 1);
    USHORT irpSize = IoSizeOfIrp(stackSize);
    PIRP irp = (PIRP)AllocateZeroedPool(irpSize, FRAMEWORK_IRP_POOL_TAG);
    UrbSubmitRecord *record = NULL;
    if (irp != NULL) {
        record = (UrbSubmitRecord *)AllocateZeroedPool(sizeof(UrbSubmitRecord), FRAMEWORK_POOL_TAG);
    }
    if (record == NULL) {
        if (irp != NULL) {
            ExFreePoolWithTag(irp, FRAMEWORK_IRP_POOL_TAG);
        }
        return NULL;
    }
    record->DeviceObject = DeviceObject;

    IoInitializeIrp(irp, irpSize, stackSize);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.Others.Argument1 = Argument1;
    IoSetCompletionRoutine(irp, CompletionRoutine, record, TRUE, TRUE, TRUE);

    KeInitializeTimer(&record->Timer);
    record->ReferenceCount = 1;
    *Record = record;
    return irp;
}

NTSTATUS CompletePrivateRequest(UrbSubmitRecord *Record, PIRP Irp, BOOLEAN HoldsIoReference)
{
    if (KeCancelTimer(&Record->Timer)) {
        // The timer was still pending: its DPC will not run.
        InterlockedDecrement(&Record->ReferenceCount);
    }
    // Once the timer has expired its DPC cancels the IRP, so a cancellation
    // seen now ended a request that had run out of time.
    if (Irp->IoStatus.Status == STATUS_CANCELLED && KeReadStateTimer(&Record->Timer)) {
        Irp->IoStatus.Status = STATUS_IO_TIMEOUT;
    }
    // With the time-out DPC out of the way nobody else touches the request:
    // it is freed before the callback, which may release a waiter that then
    // unloads the driver or frees what the request points into. The I/O
    // reference is kept until the callback has returned, as before.
    if (InterlockedCompareExchange(&Record->ReferenceCount, 0, 1) == 1) {
        PDEVICE_OBJECT deviceObject = Record->DeviceObject;
        PURB urb = Record->Urb;
        UsbRequestCallback callback = Record->Callback;
        PVOID context = Record->Context;
        IO_STATUS_BLOCK ioStatus = Irp->IoStatus;
        DeviceContext *deviceContext = HoldsIoReference ? GetDeviceContext(deviceObject) : NULL;
        FreeRequestIrpAndRecord(Record, Irp);
        callback(deviceObject, urb, context, &ioStatus, 1);
        if (deviceContext != NULL) {
            ReleaseIoReference(deviceContext);
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The DPC still holds the request and frees it when it lets go.
    Record->Callback(Record->DeviceObject, Record->Urb, Record->Context, &Irp->IoStatus, 1);
    if (InterlockedDecrement(&Record->ReferenceCount) == 0) {
        FreeSubmittedRequest(Record, Irp, HoldsIoReference);
    }
    // The IRP is the engine's own: it never travels further up.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a URB from PASSIVE_LEVEL. TakeIoReference is FALSE for the deferred
// worker, which holds the reference already. On a failure before sending the
// callback has been told and the failure is returned with *Sent FALSE.
static NTSTATUS SendUrb(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PURB Urb, UsbRequestCallback Callback,
                        PVOID CallerContext, LONGLONG Timeout, BOOLEAN TakeIoReference, BOOLEAN *Sent)
{
    *Sent = FALSE;
    if (Context->UsbRequestsRefused) {
        DeliverEarlyFailure(DeviceObject, Urb, Callback, CallerContext, STATUS_DEVICE_BUSY);
        return STATUS_DEVICE_BUSY;
    }
    PDEVICE_OBJECT lower = Context->LowerDeviceObject;
    if (lower == NULL) {
        DeliverEarlyFailure(DeviceObject, Urb, Callback, CallerContext, STATUS_INVALID_DEVICE_STATE);
        return STATUS_INVALID_DEVICE_STATE;
    }
    UrbSubmitRecord *record = NULL;
    PIRP irp =
        BuildPrivateRequestIrp(DeviceObject, lower, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb, SubmitUrbComplete, &record);
    if (irp == NULL) {
        DeliverEarlyFailure(DeviceObject, Urb, Callback, CallerContext, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->Urb = Urb;
    record->Callback = Callback;
    record->Context = CallerContext;

    if (Timeout > 0) {
        KeInitializeDpc(&record->TimeoutDpc, UrbTimeoutDpc, irp);
        record->ReferenceCount = 2;
        LARGE_INTEGER due;
        due.QuadPart = -(Timeout > USB_MINIMUM_REQUEST_TIMEOUT ? Timeout : USB_MINIMUM_REQUEST_TIMEOUT);
        KeSetTimer(&record->Timer, due, &record->TimeoutDpc);
    }

    if (TakeIoReference) {
        AcquireIoReference(Context);
    }
    *Sent = TRUE;
    return IofCallDriver(lower, irp);
}

NTSTATUS SubmitUrbAsync(PDEVICE_OBJECT DeviceObject, PURB Urb, UsbRequestCallback Callback, PVOID Context,
                        LONGLONG Timeout)
{
    DeviceContext *context = DeviceObject != NULL ? GetDeviceContext(DeviceObject) : NULL;
    if (context == NULL || Callback == NULL || Urb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        DeferredSubmitRecord *deferred =
            (DeferredSubmitRecord *)AllocateZeroedPool(sizeof(DeferredSubmitRecord), FRAMEWORK_POOL_TAG);
        if (deferred == NULL) {
            DeliverEarlyFailure(DeviceObject, Urb, Callback, Context, STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NTSTATUS status = ObReferenceObjectByPointer(DeviceObject, 0, NULL, KernelMode);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(deferred, FRAMEWORK_POOL_TAG);
            DeliverEarlyFailure(DeviceObject, Urb, Callback, Context, status);
            return status;
        }
        deferred->DeviceObject = DeviceObject;
        deferred->Urb = Urb;
        deferred->Callback = Callback;
        deferred->Context = Context;
        deferred->Timeout = Timeout;
        AcquireIoReference(context);
        ExInitializeWorkItem(&deferred->WorkItem, SubmitUrbWorker, deferred);
        ExQueueWorkItem(&deferred->WorkItem, CriticalWorkQueue);
        return STATUS_PENDING;
    }

    BOOLEAN sent;
    return SendUrb(DeviceObject, context, Urb, Callback, Context, Timeout, TRUE, &sent);
}

VOID SubmitUrbWorker(PVOID Parameter)
{
    DeferredSubmitRecord *deferred = (DeferredSubmitRecord *)Parameter;
    PDEVICE_OBJECT deviceObject = deferred->DeviceObject;
    DeviceContext *context = GetDeviceContext(deviceObject);
    BOOLEAN sent = FALSE;
    if (context != NULL) {
        SendUrb(deviceObject, context, deferred->Urb, deferred->Callback, deferred->Context, deferred->Timeout, FALSE,
                &sent);
        if (!sent) {
            ReleaseIoReference(context);
        }
    }
    ObDereferenceObject(deviceObject);
    ExFreePoolWithTag(deferred, FRAMEWORK_POOL_TAG);
}

NTSTATUS SubmitUrbComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    return CompletePrivateRequest((UrbSubmitRecord *)Context, Irp, TRUE);
}

VOID UrbTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    PIRP irp = (PIRP)DeferredContext;
    UrbSubmitRecord *record = CONTAINING_RECORD(Dpc, UrbSubmitRecord, TimeoutDpc);
    IoCancelIrp(irp);
    if (InterlockedDecrement(&record->ReferenceCount) == 0) {
        FreeSubmittedRequest(record, irp, TRUE);
    }
}
