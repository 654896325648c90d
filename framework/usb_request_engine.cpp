// Sending one URB on a private IRP: SubmitUrbAsync, its deferred worker, the
// completion routine and the time-out DPC.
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

// Frees a request's IRP and record together and gives back its I/O
// reference; called by whoever drops the last reference.
static VOID FreeSubmittedRequest(UrbSubmitRecord *Record, PIRP Irp)
{
    DeviceContext *context = GetDeviceContext(Record->DeviceObject);
    ExFreePoolWithTag(Irp, FRAMEWORK_IRP_POOL_TAG);
    ExFreePoolWithTag(Record, FRAMEWORK_POOL_TAG);
    if (context != NULL) {
        ReleaseIoReference(context);
    }
}

// Steps 3 to 6 of a submission at PASSIVE_LEVEL (or at any level for a caller
// that may send from there). TakeIoReference is FALSE for the deferred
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
    CCHAR stackSize = (CCHAR)(lower->StackSize + 1);
    USHORT irpSize = IoSizeOfIrp(stackSize);
    PIRP irp = (PIRP)AllocateZeroedPool(irpSize, FRAMEWORK_IRP_POOL_TAG);
    UrbSubmitRecord *record = NULL;
    if (irp != NULL) {
        record = (UrbSubmitRecord *)AllocateZeroedPool(sizeof(UrbSubmitRecord), FRAMEWORK_POOL_TAG);
    }
    if (irp == NULL || record == NULL) {
        if (irp != NULL) {
            ExFreePoolWithTag(irp, FRAMEWORK_IRP_POOL_TAG);
        }
        DeliverEarlyFailure(DeviceObject, Urb, Callback, CallerContext, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    record->DeviceObject = DeviceObject;
    record->Urb = Urb;
    record->Callback = Callback;
    record->Context = CallerContext;

    IoInitializeIrp(irp, irpSize, stackSize);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(irp, SubmitUrbComplete, record, TRUE, TRUE, TRUE);

    KeInitializeTimer(&record->Timer);
    record->ReferenceCount = 1;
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
    UrbSubmitRecord *record = (UrbSubmitRecord *)Context;
    if (KeCancelTimer(&record->Timer)) {
        // The timer was still pending: its DPC will not run.
        InterlockedDecrement(&record->ReferenceCount);
    }
    if (Irp->IoStatus.Status == STATUS_CANCELLED && KeReadStateTimer(&record->Timer)) {
        Irp->IoStatus.Status = STATUS_IO_TIMEOUT;
    }
    record->Callback(record->DeviceObject, record->Urb, record->Context, &Irp->IoStatus, 1);
    if (InterlockedDecrement(&record->ReferenceCount) == 0) {
        FreeSubmittedRequest(record, Irp);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID UrbTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    PIRP irp = (PIRP)DeferredContext;
    UrbSubmitRecord *record = CONTAINING_RECORD(Dpc, UrbSubmitRecord, TimeoutDpc);
    IoCancelIrp(irp);
    if (InterlockedDecrement(&record->ReferenceCount) == 0) {
        FreeSubmittedRequest(record, irp);
    }
}
