// Device teardown: stopping a device with its names, the removal form that
// passes the IRP on, and destruction, which waits while a handle is open or
// a create is in progress.
#include "framework_internal.h"
#include "configuration.h"

NTSTATUS StopFrameworkDeviceAndNames(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    StopFrameworkDevice(DeviceObject);
    context->UsbRequestsRefused = 1;
    DeleteDeviceNames(context);
    return STATUS_SUCCESS;
}

NTSTATUS StopAndPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    StopFrameworkDevice(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    if (Irp != NULL) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        if (context->LowerDeviceObject != NULL) {
            IoSkipCurrentIrpStackLocation(Irp);
            status = IoCallDriver(context->LowerDeviceObject, Irp);
        } else {
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
        }
    }
    context->UsbRequestsRefused = 1;
    DeleteDeviceNames(context);
    return status;
}

static VOID FreePoolIfSet(PVOID *Memory)
{
    if (*Memory != NULL) {
        ExFreePool(*Memory);
        *Memory = NULL;
    }
}

VOID ReferenceDriverContext(DriverContext *Driver)
{
    InterlockedIncrement(&Driver->DeviceCount);
}

BOOLEAN ReleaseDriverContext(DriverContext *Driver, PDRIVER_OBJECT DriverObject, const DriverPersonality *Personality)
{
    if (InterlockedDecrement(&Driver->DeviceCount) != 0) {
        return FALSE;
    }
    if (Personality != NULL && Personality->DriverContextDestroyed != NULL) {
        Personality->DriverContextDestroyed(Driver);
    }
    for (ULONG major = 0; major < FRAMEWORK_MAJOR_COUNT; ++major) {
        DriverObject->MajorFunction[major] = Driver->SavedMajorFunction[major];
    }
    ExFreePoolWithTag(Driver, FRAMEWORK_POOL_TAG);
    return TRUE;
}

NTSTATUS DestroyDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_SUCCESS;
    }
    StopDeferredTimer(&context->PresenceTimer);

    // A handle still open or a create in its handler: the function driver
    // finishes the destruction when the last handle closes or the create ends.
    LONG creates = InterlockedIncrement(&context->CreateInProgress);
    if (context->OpenCount != 0 || creates != 1) {
        InterlockedDecrement(&context->CreateInProgress);
        context->DeferredDestruction = 1;
        return STATUS_SUCCESS;
    }

    const DriverPersonality *personality = context->Personality;
    if (personality != NULL && personality->PreRemove != NULL) {
        personality->PreRemove(DeviceObject);
    }
    // A device whose attach failed has nothing to detach from.
    if (context->LowerDeviceObject != NULL) {
        IoDetachDevice(context->LowerDeviceObject);
    }
    context->LowerDeviceObject = NULL;
    context->PhysicalDeviceObject = NULL;

    if (context->Configuration != NULL) {
        FreeConfigurationTree(DeviceObject, context->Configuration);
        ExFreePool(context->Configuration);
        context->Configuration = NULL;
    }
    FreePoolIfSet((PVOID *)&context->ActiveConfigurationDescriptor);
    FreePoolIfSet((PVOID *)&context->DeviceDescriptor);

    if (personality != NULL && personality->DeviceRemoved != NULL) {
        personality->DeviceRemoved(DeviceObject);
    }

    DriverContext *driver = context->Driver;
    if (driver != NULL) {
        RemoveEntryList(&context->Link);
        InitializeListHead(&context->Link);
        if (ReleaseDriverContext(driver, context->DriverObject, personality)) {
            context->Driver = NULL;
        }
    }

    FreePoolIfSet((PVOID *)&context->LegacyCapabilities);
    FreePoolIfSet((PVOID *)&context->Capabilities);
    FreeCountedString(&context->DeviceName);
    FreeCountedString(&context->ComPortInterfaceLink);
    // The links themselves are deleted with the names; a driver whose link
    // hook made its own links leaves the strings here.
    FreeCountedString(&context->LinkName);
    FreeCountedString(&context->SecondLinkName);
    CancelDeferredTimer(&context->PresenceTimer);
    CancelDeferredTimer(&context->IdleTimer);
    FreeRequestHistory(&context->History);
    FreePoolIfSet((PVOID *)&context->Parameters);
    // Only a removal drains and frees the drain work item; every other path
    // to here (a failed AddDevice, unload) frees it now. It is never queued
    // outside a removal.
    FreePoolIfSet((PVOID *)&context->DrainWorkItem);

    IoDeleteDevice(DeviceObject);
    return STATUS_SUCCESS;
}
