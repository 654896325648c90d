// Small services of the request layer that the serial driver and the bus
// driver use: a wait that refuses to block above PASSIVE_LEVEL, a call under
// a spin lock, the cancel of an IRP while the cancel spin lock is held, and
// the work-item routine that forwards a deferred IRP.
#include "usb_request_engine.h"

#include "framework_internal.h"

NTSTATUS WaitAtPassiveLevel(PVOID Object, PLARGE_INTEGER Timeout, PCSTR RoutineLabel)
{
    UNREFERENCED_PARAMETER(RoutineLabel);
    KIRQL irql = KeGetCurrentIrql();
    BOOLEAN poll = Timeout != NULL && Timeout->QuadPart == 0;
    if ((!poll && irql > PASSIVE_LEVEL) || irql > DISPATCH_LEVEL) {
        return STATUS_WAIT_REFUSED_ABOVE_PASSIVE;
    }
    return KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, Timeout);
}

UCHAR CallUnderSpinLock(PKSPIN_LOCK SpinLock, SpinLockedRoutine Routine, PVOID Argument)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(SpinLock, &oldIrql);
    UCHAR result = Routine(Argument);
    KeReleaseSpinLock(SpinLock, oldIrql);
    return result;
}

BOOLEAN CancelIrpLocked(PIRP Irp, PKIRQL SavedIrql)
{
    PDRIVER_CANCEL cancelRoutine = IoSetCancelRoutine(Irp, NULL);
    Irp->Cancel = TRUE;
    Irp->CancelIrql = *SavedIrql;
    if (cancelRoutine == NULL) {
        return FALSE;
    }
    // The cancel routine releases the cancel spin lock.
    cancelRoutine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    IoAcquireCancelSpinLock(SavedIrql);
    return TRUE;
}

VOID ForwardIrpWorker(PVOID Parameter)
{
    ForwardIrpRecord *record = (ForwardIrpRecord *)Parameter;
    PDEVICE_OBJECT deviceObject = record->DeviceObject;
    PIRP irp = record->Irp;
    if (record->Release != NULL) {
        record->Release(record);
    } else {
        ExFreePoolWithTag(record, FRAMEWORK_POOL_TAG);
    }

    DeviceContext *context = GetDeviceContext(deviceObject);
    if (context == NULL) {
        return;
    }
    if (context->NotStarted) {
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = STATUS_DEVICE_BUSY;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        NTSTATUS routineStatus = STATUS_SUCCESS;
        if (next->CompletionRoutine != NULL && (next->Control & SL_INVOKE_ON_ERROR)) {
            routineStatus = next->CompletionRoutine(context->LowerDeviceObject, irp, next->Context);
        }
        // An IRP the driver allocated for itself has no current location (only
        // the prepared one below it) and is not completed; one the driver
        // received, even at the top of its stack, goes back to its sender.
        if (routineStatus != STATUS_MORE_PROCESSING_REQUIRED && irp->CurrentLocation <= irp->StackCount) {
            IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
        }
        return;
    }
    IofCallDriver(context->LowerDeviceObject, irp);
}
