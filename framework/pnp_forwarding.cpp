// Synchronous forwarding of an IRP to the lower device, and the completion of
// the capabilities query on its way back up.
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
    if (TargetDeviceObject == NULL || Irp == NULL)
        return STATUS_INVALID_PARAMETER;
    KEVENT Done;
    KeInitializeEvent(&Done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(Irp, SyncCompletion, &Done, TRUE, TRUE, TRUE);
    NTSTATUS Status = IoCallDriver(TargetDeviceObject, Irp);
    if (Status == STATUS_PENDING) {
        KeWaitForSingleObject(&Done, Executive, KernelMode, FALSE, NULL);
        Status = Irp->IoStatus.Status;
    }
    return Status;
}

NTSTATUS ForwardIrpAndWait(PDEVICE_OBJECT TargetDeviceObject, PIRP Irp)
{
    if (TargetDeviceObject == NULL || Irp == NULL)
        return STATUS_INVALID_PARAMETER;
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return CallLowerAndWait(TargetDeviceObject, Irp);
}

NTSTATUS QueryCapabilitiesComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    DeviceContext *Device = GetDeviceContext((PDEVICE_OBJECT)Context);
    if (Device == NULL)
        return Irp->IoStatus.Status;

    PDEVICE_CAPABILITIES Capabilities = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (Capabilities != NULL) {
        LONG OsVersion = Device->Driver != NULL ? Device->Driver->OsVersion : 0;
        if (OsVersion < 12)
            Capabilities->Removable = 0;
        Capabilities->SurpriseRemovalOK = 1;
        if (NT_SUCCESS(Irp->IoStatus.Status))
            DeriveIdleDeviceState(Device, Capabilities);
    }
    ReleaseIoReference(Device);
    return Irp->IoStatus.Status;
}
