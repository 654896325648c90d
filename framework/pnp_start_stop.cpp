// Start and stop of a device's USB function: configuration, the bound
// interface class, the driver's started and stop hooks, and unconfiguring
// the USB device again.
#include "framework_internal.h"
#include "configuration.h"

// Undoes a binding made by the configuration of a start that then failed:
// the class object goes and the binding's attach is undone, so that the next
// start binds afresh without leaving anything behind.
static VOID ReleaseFailedBinding(PDEVICE_OBJECT DeviceObject, DeviceContext *Context)
{
    // The class object goes before the binding is detached, the same order as in
    // StopFrameworkDevice.
    if (Context->BoundClass != NULL && Context->BoundClass->Operations.Destroy != NULL) {
        Context->BoundClass->Operations.Destroy(DeviceObject);
    }
    if (Context->BoundBinding != NULL && Context->BoundBinding->Detach != NULL) {
        Context->BoundBinding->Detach(Context);
    }
    Context->BoundBinding = NULL;
    Context->BoundClass = NULL;
}

static NTSTATUS UnconfigureUsbDevice(PDEVICE_OBJECT DeviceObject)
{
    PURB urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_SELECT_CONFIGURATION), FRAMEWORK_POOL_TAG);
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A select-configuration request without a configuration descriptor puts the USB device back
    // into its unconfigured state.
    UsbBuildSelectConfigurationRequest(urb, sizeof(struct _URB_SELECT_CONFIGURATION), NULL);
    NTSTATUS status = TQUSB_CallUSBD_UnStall(DeviceObject, urb);
    ExFreePool(urb);
    return status;
}

NTSTATUS StartFrameworkDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Starting a started device succeeds without touching it. StopFrameworkDevice sets the flag
    // again, so a start after a stop configures afresh.
    if (!context->NotStarted) {
        return STATUS_SUCCESS;
    }
    const DriverPersonality *personality = context->Personality;

    NTSTATUS status = (personality != NULL && personality->Configure != NULL) ? personality->Configure(DeviceObject)
                                                                              : ConfigureDevice(DeviceObject);
    if (!NT_SUCCESS(status)) {
        // NotStarted is still set, so this skips the driver, class and binding hooks. It stops the
        // timer and gives up a configuration if one was already selected.
        StopFrameworkDevice(DeviceObject);
        return status;
    }

    // Read after the configuration step, because that is what makes the binding. With no bound
    // class, the status of the configuration carries on to the driver's hook.
    const InterfaceClassOps *classOps = context->BoundClass;
    if (classOps != NULL && classOps->Operations.Start != NULL) {
        status = classOps->Operations.Start(DeviceObject);
    }
    if (NT_SUCCESS(status) && personality != NULL && personality->DeviceStarted != NULL) {
        status = personality->DeviceStarted(DeviceObject);
    }
    if (!NT_SUCCESS(status)) {
        // The binding has to be undone here, since StopFrameworkDevice leaves it alone while
        // NotStarted is set. The driver's DeviceStop hook is not called for a failed start. The
        // status returned is that of the step that failed, not that of the cleanup.
        ReleaseFailedBinding(DeviceObject, context);
        StopFrameworkDevice(DeviceObject);
        return status;
    }

    // Cleared last, so that a failure in any earlier step is still treated as a device that never
    // started.
    context->NotStarted = 0;
    return status;
}

NTSTATUS StopFrameworkDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    StopDeferredTimer(&context->PresenceTimer);

    NTSTATUS status = STATUS_SUCCESS;
    // The hooks and the configuration have separate guards: NotStarted covers what a completed
    // start set up, ConfigurationHandle what a failed one may leave too. A repeated stop thus
    // finds nothing more to undo.
    if (!context->NotStarted) {
        const DriverPersonality *personality = context->Personality;
        if (personality != NULL && personality->DeviceStop != NULL) {
            // The reverse of the start order: the driver stops while its class object still
            // exists, then the class goes, then the binding.
            status = personality->DeviceStop(DeviceObject);
        }
        if (context->BoundClass != NULL && context->BoundClass->Operations.Destroy != NULL) {
            status = context->BoundClass->Operations.Destroy(DeviceObject);
        }
        if (context->BoundBinding != NULL && context->BoundBinding->Detach != NULL) {
            context->BoundBinding->Detach(context);
        }
        context->NotStarted = 1;
    }

    if (context->ConfigurationHandle != NULL) {
        ConfigurationTree *tree = context->Configuration;
        if (tree != NULL && tree->SelectedConfiguration != NULL &&
            tree->SelectedConfiguration->SelectionRecord != NULL) {
            ExFreePool(tree->SelectedConfiguration->SelectionRecord);
            // Cleared along with the free, so that a later stop cannot free the record twice.
            tree->SelectedConfiguration->SelectionRecord = NULL;
        }
        context->ConfigurationHandle = NULL;
        // Once USB requests are refused, only the local record and handle are dropped. The legacy
        // removal sets UsbRequestsRefused before it stops the device, so no request goes to the
        // USB device on that path.
        if (!context->UsbRequestsRefused) {
            status = UnconfigureUsbDevice(DeviceObject);
        }
    }
    return status;
}
