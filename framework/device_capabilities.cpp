// The device's capabilities: the query the framework sends down itself at
// AddDevice (in the 64-byte form, or the legacy system's 32-byte form), the
// completion that adjusts the answer to a query passing through the device
// on its way back up, and the idle device state derived from them.
#include "framework_internal.h"

VOID PrepareCapabilitiesRecord(PDEVICE_CAPABILITIES Capabilities)
{
    RtlZeroMemory(Capabilities, sizeof(DEVICE_CAPABILITIES));
    Capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    Capabilities->Version = 1;
    Capabilities->Address = 0xFFFFFFFF;
    Capabilities->UINumber = 0xFFFFFFFF;
}

VOID DeriveIdleDeviceState(DeviceContext *Context, const DEVICE_CAPABILITIES *Capabilities)
{
    for (ULONG system = PowerSystemSleeping1; system <= PowerSystemSleeping3; ++system) {
        if ((ULONG)Capabilities->DeviceState[system] < PowerDeviceD3) {
            Context->IdleDeviceState = Capabilities->DeviceState[system];
        }
    }
    if (Context->IdleDeviceState == PowerDeviceUnspecified || Context->IdleDeviceState == PowerDeviceD0) {
        Context->IdleDeviceState = PowerDeviceD2;
    }
}

// The device's own IRP_MN_QUERY_CAPABILITIES to the device below, with the
// buffer already filled in and the IRP's status preset.
static NTSTATUS SendCapabilitiesQuery(PDEVICE_OBJECT Lower, PVOID Capabilities, NTSTATUS InitialStatus)
{
    PIRP irp = IoAllocateIrp(Lower->StackSize, FALSE);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = InitialStatus;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = (PDEVICE_CAPABILITIES)Capabilities;
    CallLowerAndWait(Lower, irp);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS QueryLowerCapabilities(PDEVICE_OBJECT DeviceObject, PDEVICE_CAPABILITIES Capabilities)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || context->Driver == NULL || context->Driver->OsVersion == OS_VERSION_LEGACY) {
        return STATUS_UNSUCCESSFUL;
    }
    PrepareCapabilitiesRecord(Capabilities);
    if (context->LowerDeviceObject == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    return SendCapabilitiesQuery(context->LowerDeviceObject, Capabilities, STATUS_NOT_SUPPORTED);
}

NTSTATUS QueryLowerCapabilitiesLegacy(PDEVICE_OBJECT DeviceObject, LegacyDeviceCapabilities *Capabilities)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || context->Driver == NULL || context->Driver->OsVersion != OS_VERSION_LEGACY) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(Capabilities, sizeof(LegacyDeviceCapabilities));
    Capabilities->Size = sizeof(LegacyDeviceCapabilities);
    Capabilities->Version = 1;
    if (context->LowerDeviceObject == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    return SendCapabilitiesQuery(context->LowerDeviceObject, Capabilities, STATUS_SUCCESS);
}

NTSTATUS QueryCapabilitiesAtAddDevice(DeviceContext *Context, OsVersionCode Code)
{
    if (Code == OS_VERSION_LEGACY) {
        // The record says Size 32, but a lower driver that fills the whole
        // DEVICE_CAPABILITIES it is handed must not write past it.
        Context->LegacyCapabilities =
            (LegacyDeviceCapabilities *)AllocateZeroedPool(sizeof(DEVICE_CAPABILITIES), FRAMEWORK_POOL_TAG);
        if (Context->LegacyCapabilities == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        QueryLowerCapabilitiesLegacy(Context->DeviceObject, Context->LegacyCapabilities);
        return STATUS_SUCCESS;
    }
    Context->Capabilities = (PDEVICE_CAPABILITIES)AllocateZeroedPool(sizeof(DEVICE_CAPABILITIES), FRAMEWORK_POOL_TAG);
    if (Context->Capabilities == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A lower stack that refuses the query leaves the idle state underived;
    // the device is still usable.
    if (NT_SUCCESS(QueryLowerCapabilities(Context->DeviceObject, Context->Capabilities))) {
        DeriveIdleDeviceState(Context, Context->Capabilities);
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueryCapabilitiesComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    DeviceContext *device = GetDeviceContext((PDEVICE_OBJECT)Context);
    if (device == NULL) {
        return Irp->IoStatus.Status;
    }

    PDEVICE_CAPABILITIES capabilities = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities != NULL) {
        LONG osVersion = device->Driver != NULL ? device->Driver->OsVersion : 0;
        if (osVersion < OS_VERSION_KEEPS_REMOVABLE) {
            capabilities->Removable = 0;
        }
        capabilities->SurpriseRemovalOK = 1;
        if (NT_SUCCESS(Irp->IoStatus.Status)) {
            DeriveIdleDeviceState(device, capabilities);
        }
    }
    ReleaseIoReference(device);
    return Irp->IoStatus.Status;
}
