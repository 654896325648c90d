// The life of a port between AddDevice and removal: the hooks the framework
// calls at start, stop, power changes, surprise removal and removal, and the
// port manager (tq58cm) registration that follows the start.
#include "serial_internal.h"
#include "cdc_class_object.h"
#include "pnp.h"

// Keeps the port's protocol, operational mode and port manager entry in step with the device's
// plug-and-play and power state. Start and each return to D0 store the bound protocol in the port,
// and the stopping paths work from that stored pointer. Leaving D0 closes the protocol of an open
// port, and the return reopens it if Opens is still nonzero. Surprise removal marks the port
// offline under its lock before it releases waiters, and then finishes through the ordinary stop
// path.
#define CDC_INTERFACE_CLASS USB_DEVICE_CLASS_COMMUNICATIONS

static const SerialProtocol *BoundProtocol(DeviceContext *Context)
{
    return Context->BoundBinding != NULL ? (const SerialProtocol *)Context->BoundBinding->DriverData : NULL;
}

// An empty hook slot counts as success, so a protocol fills in only the steps it needs.
static NTSTATUS RunDeviceHook(SerialDeviceRoutine Hook, PDEVICE_OBJECT DeviceObject)
{
    return Hook != NULL ? Hook(DeviceObject) : STATUS_SUCCESS;
}

// The field is cleared before the handle is given back, so a repeated stop finds null and does not
// remove the entry twice.
static VOID ReleasePortManagerHandle(PortContext *Port)
{
    PVOID handle = Port->PortManagerHandle;
    if (handle != NULL) {
        Port->PortManagerHandle = NULL;
        TQCM_RemoveSerialDevice(handle);
    }
}

// The class object of a CDC binding whose function has operational modes.
static CdcClassObject *OperationalModeObject(DeviceContext *Context)
{
    // The class test must come before the cast: ClassObject holds a CdcClassObject only when the
    // bound class is the CDC one.
    if (Context->BoundClass == NULL || Context->BoundClass->InterfaceClass != CDC_INTERFACE_CLASS) {
        return NULL;
    }
    CdcClassObject *object = (CdcClassObject *)Context->ClassObject;
    return object != NULL && object->McpcFunction ? object : NULL;
}

// A port without a bound protocol still starts and is registered. If the Start hook fails, Stop is
// not called; if a later protocol step fails, Stop undoes the completed Start.
NTSTATUS OnStartDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PortContext *port = GetPortContext(DeviceObject);
    if (context == NULL || port == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const SerialProtocol *protocol = BoundProtocol(context);
    port->Protocol = protocol;
    if (protocol != NULL) {
        NTSTATUS status = RunDeviceHook(protocol->Start, DeviceObject);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = RunDeviceHook(protocol->PipeDiscovery, DeviceObject);
        // Waits for pipe discovery to succeed, because the reset needs a bulk OUT pipe; without
        // one it is skipped and the start goes on.
        if (NT_SUCCESS(status) && port->InitialTxPipeReset != 0 && port->BulkOutPipe != NULL) {
            // Still on its way (STATUS_PENDING) counts as done.
            status = ResetTransmitPipe(context, 1);
        }
        if (!NT_SUCCESS(status)) {
            RunDeviceHook(protocol->Stop, DeviceObject);
            return status;
        }
    }
    // Registration comes after the protocol steps, so a failed start leaves no port manager handle
    // to release.
    if (port->ComRegistrationOff == 0) {
        port->PortManagerHandle = TQCM_AddSerialDevice(DeviceObject, context->PhysicalDeviceObject);
    }
    CdcClassObject *modes = OperationalModeObject(context);
    // With DelaySetLinkUntilOpen set, the start leaves the operational mode inactive.
    if (port->DelaySetLinkUntilOpen == 0 && modes != NULL) {
        ActivateOperationalMode(modes);
    }
    return STATUS_SUCCESS;
}

NTSTATUS OnStopDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PortContext *port = GetPortContext(DeviceObject);
    if (context == NULL || port == NULL) {
        return STATUS_SUCCESS;
    }
    // Uses the protocol stored at start, so the hooks called here belong to the protocol that was
    // started.
    const SerialProtocol *protocol = port->Protocol;
    if (protocol != NULL) {
        RunDeviceHook(protocol->StopReceive, DeviceObject);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (IsNtFamily(PortOsVersion(context))) {
        // Stopping a running poller blocks until its cycle has ended, so this needs a thread that
        // may wait. It comes before the protocol's Stop because each poll calls that protocol's
        // own modem-status handler.
        status = StopModemStatusPoller(DeviceObject);
    }
    ReleasePortManagerHandle(port);
    if (protocol != NULL) {
        RunDeviceHook(protocol->Stop, DeviceObject);
    }
    return status;
}

NTSTATUS QuerySleepAllowed(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                           DEVICE_POWER_STATE ProposedState)
{
    PortContext *port = GetPortContext(DeviceObject);
    if (ProposedState == PowerDeviceD0 || port == NULL) {
        return STATUS_SUCCESS;
    }
    // The refusal bit is tested before the open count, so it blocks sleep even for a closed port.
    // Otherwise only an open port without SUSPEND_WHILE_OPEN answers busy.
    if ((port->SuspendHibernateHeuristics & SUSPEND_REFUSED) != 0) {
        return STATUS_DEVICE_BUSY;
    }
    if (port->Opens == 0 || (port->SuspendHibernateHeuristics & SUSPEND_WHILE_OPEN) != 0) {
        return STATUS_SUCCESS;
    }
    return STATUS_DEVICE_BUSY;
}

static VOID ReturnToD0(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PortContext *Port)
{
    const SerialProtocol *protocol = BoundProtocol(Context);
    Port->Protocol = protocol;
    NTSTATUS status = protocol != NULL ? RunDeviceHook(protocol->Start, DeviceObject) : STATUS_SUCCESS;
    CdcClassObject *modes = OperationalModeObject(Context);
    if (modes != NULL) {
        ActivateOperationalMode(modes);
    }
    if (NT_SUCCESS(status) && protocol != NULL) {
        status = RunDeviceHook(protocol->PipeDiscovery, DeviceObject);
    }
    // LeaveD0 closed the protocol under the application's open handle, so it is opened again here.
    // LeaveD0 also selected mode 0; a nonzero Mode is selected again once the protocol is open.
    if (NT_SUCCESS(status) && Port->Opens != 0) {
        status = OpenPortProtocol(DeviceObject);
        if (NT_SUCCESS(status) && modes != NULL && modes->Active && modes->Mode != 0) {
            SelectModeSync(modes, modes->Mode);
        }
    }
    Port->SelectiveSuspendHeuristics &= ~SS_HEURISTIC_LOW_POWER;
    if (Port->ComRegistrationOff == 0) {
        // When the connection cannot be re-established the handle is dropped, so
        // ReleasePortManagerHandle later has nothing to remove.
        if (!NT_SUCCESS(TQCM_ReestablishSerialConnection(Port->PortManagerHandle))) {
            Port->PortManagerHandle = NULL;
        }
    }
}

static VOID LeaveD0(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PortContext *Port, DEVICE_POWER_STATE State)
{
    // Pending requests are killed only when the target is the configured idle state; for other
    // states this routine does not call KillAllPending.
    if ((ULONG)State == Context->IdleDeviceState) {
        Port->SelectiveSuspendHeuristics |= SS_HEURISTIC_LOW_POWER;
        KillAllPending(Port);
    }
    if (Port->Opens != 0) {
        if ((Port->CloseProcessingHeuristics & CLOSE_HOLDS_LOW_POWER) != 0) {
            Port->SelectiveSuspendHeuristics |= SS_HEURISTIC_LOW_POWER;
        }
        CdcClassObject *modes = OperationalModeObject(Context);
        // Mode 0 is selected before the protocol is closed, and the mode object is deactivated
        // only after that.
        if (modes != NULL && modes->Active && modes->SelectedMode != 0) {
            SelectModeSync(modes, 0);
        }
        ClosePortProtocol(DeviceObject);
        if (modes != NULL) {
            DeactivateOperationalMode(modes);
        }
    }
    if (Port->Protocol != NULL) {
        RunDeviceHook(Port->Protocol->Stop, DeviceObject);
    }
}

VOID OnDevicePowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PortContext *port = GetPortContext(DeviceObject);
    if (context == NULL || port == NULL) {
        return;
    }
    // Acts only on crossing the D0 boundary, so CurrentDeviceState must still hold the old state.
    // D0 to D3 tears down, D2 to D3 does nothing, and D0 to D0 restores only if ResumePending is
    // set.
    if (State == PowerDeviceD0) {
        if (context->CurrentDeviceState != PowerDeviceD0 || context->ResumePending) {
            ReturnToD0(DeviceObject, context, port);
        }
    } else if (context->CurrentDeviceState == PowerDeviceD0) {
        LeaveD0(DeviceObject, context, port, State);
    }
}

VOID OnPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {}

VOID OnSurpriseRemoval(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    if (port == NULL) {
        return;
    }
    KIRQL irql;
    // The modem status is captured in the same lock hold that sets Offline. SendModemStatusPoll
    // reads Offline under this lock, so a poll that checks afterwards ends as cancelled.
    KeAcquireSpinLock(&port->Lock, &irql);
    ULONG modemStatus = port->ModemStatus;
    port->ModemControl &= ~(SERIAL_DTR_STATE | SERIAL_RTS_STATE);
    port->Offline = 1;
    KeReleaseSpinLock(&port->Lock, irql);

    if (port->Identity.Enabled != 0 && port->Identity.WaitPending) {
        CompleteRemovalWait(port, STATUS_SUCCESS);
    }
    // Wakes a thread waiting for an AT response, which the departed device can no longer send.
    if (port->AtCommandInProgress) {
        KeSetEvent(&port->AtResponseDone, IO_NO_INCREMENT, FALSE);
    }
    // Runs before KillAllPending, so the lines are reported as dropped while pending requests are
    // still queued.
    UpdateModemStatus(DeviceObject, 0, (UCHAR)(modemStatus & MODEM_STATUS_KEPT_AT_REMOVAL));
    DisableComPortInterface(port);
    DeletePortLinks(DeviceObject);
    DisableDeviceInterfaces(DeviceObject);
    KeSetEvent(&port->OfflineEvent, IO_NO_INCREMENT, FALSE);
    KillAllPending(port);
    OnStopDevice(DeviceObject);
}

VOID OnRemoveDevice(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    // After a surprise removal the wait is normally gone already, as its completion clears
    // WaitPending, so the second call is skipped.
    if (port != NULL && port->Identity.Enabled != 0 && port->Identity.WaitPending) {
        CompleteRemovalWait(port, STATUS_SUCCESS);
    }
    UnregisterComPort(DeviceObject);
}

NTSTATUS PassIrpDown(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp)
{
    *CompleteIrp = 0;
    // The current stack location is reused, so no completion routine runs here and the IRP must
    // not be touched after the call. The cleared *CompleteIrp tells the caller not to complete it.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Context->LowerDeviceObject, Irp);
}

NTSTATUS DispatchPnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return FrameworkPnpLegacy(DeviceObject, Irp);
}

VOID DestroyDeviceWorker(PVOID Parameter)
{
    DestroyDevice((PDEVICE_OBJECT)Parameter);
}
