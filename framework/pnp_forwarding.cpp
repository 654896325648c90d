// Synchronous forwarding of an IRP to the lower device: the sender waits
// until the IRP comes back up.
#include "framework_internal.h"
#include "pnp.h"

NTSTATUS SyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    // The IRP goes back to the waiting sender; it does not travel further up.
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CallLowerAndWait(PDEVICE_OBJECT TargetDeviceObject, PIRP Irp)
{
    if (TargetDeviceObject == NULL || Irp == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, SyncCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(TargetDeviceObject, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = Irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS ForwardIrpAndWait(PDEVICE_OBJECT TargetDeviceObject, PIRP Irp)
{
    if (TargetDeviceObject == NULL || Irp == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return CallLowerAndWait(TargetDeviceObject, Irp);
}
