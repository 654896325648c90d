// Start and stop of a device's USB function: configuration, the bound
// interface class, the driver's started and stop hooks, and unconfiguring
// the USB device again.
#include "framework_internal.h"
#include "configuration.h"

namespace {

// Undoes a binding made by the configuration of a start that then failed:
// the class object goes and the binding's attach is undone, so that the next
// start binds afresh without leaving anything behind.
VOID ReleaseFailedBinding(PDEVICE_OBJECT DeviceObject, DeviceContext *Context)
{
    if (Context->BoundClass != NULL && Context->BoundClass->Operations.Destroy != NULL)
        Context->BoundClass->Operations.Destroy(DeviceObject);
    if (Context->BoundBinding != NULL && Context->BoundBinding->Detach != NULL)
        Context->BoundBinding->Detach(Context);
    Context->BoundBinding = NULL;
    Context->BoundClass = NULL;
}

NTSTATUS UnconfigureUsbDevice(PDEVICE_OBJECT DeviceObject)
{
    PURB Urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_SELECT_CONFIGURATION), FRAMEWORK_POOL_TAG);
    if (Urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildSelectConfigurationRequest(Urb, sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
    NTSTATUS Status = TQUSB_CallUSBD_UnStall(DeviceObject, Urb);
    ExFreePool(Urb);
    return Status;
}

} // namespace

NTSTATUS StartFrameworkDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL)
        return STATUS_INVALID_PARAMETER;
    if (!Context->NotStarted)
        return STATUS_SUCCESS;
    const DriverPersonality *Personality = Context->Personality;

    NTSTATUS Status = (Personality != NULL && Personality->Configure != NULL) ? Personality->Configure(DeviceObject)
                                                                                : ConfigureDevice(DeviceObject);
    if (!NT_SUCCESS(Status)) {
        StopFrameworkDevice(DeviceObject);
        return Status;
    }

    const InterfaceClassOps *Class = Context->BoundClass;
    if (Class != NULL && Class->Operations.Start != NULL)
        Status = Class->Operations.Start(DeviceObject);
    if (NT_SUCCESS(Status) && Personality != NULL && Personality->DeviceStarted != NULL)
        Status = Personality->DeviceStarted(DeviceObject);
    if (!NT_SUCCESS(Status)) {
        ReleaseFailedBinding(DeviceObject, Context);
        StopFrameworkDevice(DeviceObject);
        return Status;
    }

    Context->NotStarted = 0;
    return Status;
}

NTSTATUS StopFrameworkDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL)
        return STATUS_INVALID_PARAMETER;
    StopDeferredTimer(&Context->PresenceTimer);

    NTSTATUS Status = STATUS_SUCCESS;
    if (!Context->NotStarted) {
        const DriverPersonality *Personality = Context->Personality;
        if (Personality != NULL && Personality->DeviceStop != NULL)
            Status = Personality->DeviceStop(DeviceObject);
        if (Context->BoundClass != NULL && Context->BoundClass->Operations.Destroy != NULL)
            Status = Context->BoundClass->Operations.Destroy(DeviceObject);
        if (Context->BoundBinding != NULL && Context->BoundBinding->Detach != NULL)
            Context->BoundBinding->Detach(Context);
        Context->NotStarted = 1;
    }

    if (Context->ConfigurationHandle != NULL) {
        ConfigurationTree *Tree = Context->Configuration;
        if (Tree != NULL && Tree->SelectedConfiguration != NULL && Tree->SelectedConfiguration->SelectionRecord != NULL) {
            ExFreePool(Tree->SelectedConfiguration->SelectionRecord);
            Tree->SelectedConfiguration->SelectionRecord = NULL;
        }
        Context->ConfigurationHandle = NULL;
        if (!Context->UsbRequestsRefused)
            Status = UnconfigureUsbDevice(DeviceObject);
    }
    return Status;
}
