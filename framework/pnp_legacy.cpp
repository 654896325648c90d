// FrameworkPnpLegacy: the IRP_MJ_PNP handler for the legacy system
// (OsVersionCode 1). It has no wait-wake and no selective suspend, and that
// system also delivers its power requests through IRP_MJ_PNP.
#include "pnp.h"

namespace {

NTSTATUS PassDown(DeviceContext *Context, PIRP Irp)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(Context->LowerDeviceObject, Irp);
}

NTSTATUS LegacyCapabilitiesComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    DeviceContext *Device = GetDeviceContext((PDEVICE_OBJECT)Context);
    if (Device != NULL)
        ReleaseIoReference(Device);
    return Irp->IoStatus.Status;
}

VOID SetDeviceState(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, DEVICE_POWER_STATE State)
{
    if (Context->Personality->DevicePower != NULL)
        Context->Personality->DevicePower(DeviceObject, State);
    Context->CurrentDeviceState = State;
    Context->AgreedDeviceState = State;
}

NTSTATUS LegacyPowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    PDEVICE_OBJECT Own = (PDEVICE_OBJECT)Context;
    DeviceContext *Device = GetDeviceContext(Own);
    if (Device != NULL) {
        if (NT_SUCCESS(Irp->IoStatus.Status))
            SetDeviceState(Own, Device, PowerDeviceD0);
        ReleaseIoReference(Device);
    }
    return Irp->IoStatus.Status;
}

// The driver hears of D0 once the lower stack is back in it, and of a lower
// state before the lower stack leaves D0.
NTSTATUS OnLegacySetPower(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Stack->Parameters.Power.Type != DevicePowerState)
        return PassDown(Context, Irp);
    // The requested state is read as a number: the older system may send
    // values outside the D-state range, which count as D3.
    ULONG Requested;
    RtlCopyMemory(&Requested, &Stack->Parameters.Power.State, sizeof(Requested));
    if (Requested == PowerDeviceD0)
        return PassPnpIrpDownWithCompletion(Context, Irp, LegacyPowerUpComplete, DeviceObject);
    if (Requested < PowerDeviceD1 || Requested > PowerDeviceD3)
        Requested = PowerDeviceD3;
    SetDeviceState(DeviceObject, Context, (DEVICE_POWER_STATE)Requested);
    return PassDown(Context, Irp);
}

NTSTATUS OnStart(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    NTSTATUS Status = StartLowerStackThenDevice(DeviceObject, Context, Irp);
    if (NT_SUCCESS(Status)) {
        Context->IoState = IO_STATE_ACCEPT;
        SetPnpState(Context, PNP_STATE_STARTED);
        ReleaseHeldIrps(DeviceObject);
    }
    return CompletePnpIrp(Irp, Status);
}

// A query is decided at once; an accepted one holds new requests and waits
// for those in progress before it goes down.
NTSTATUS AnswerQuery(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, NTSTATUS Decision,
                     ULONG PendingState, QueryOutcomeHook Outcome)
{
    if (!NT_SUCCESS(Decision))
        return CompletePnpIrp(Irp, Decision);
    Context->IoState = IO_STATE_HOLD;
    SetPnpState(Context, PendingState);
    FinishAcceptedQuery(DeviceObject, Context, Outcome);
    return PassDown(Context, Irp);
}

NTSTATUS OnQueryRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    return AnswerQuery(DeviceObject, Context, Irp, DecideQueryRemove(DeviceObject, Context), PNP_STATE_REMOVE_PENDING,
                       Context->Personality->RemoveQueryOutcome);
}

// The IRP goes down before the device is destroyed: the destruction detaches
// from the lower device and deletes the device object. Requests still held
// (from an accepted query) fail instead of staying queued on a device that
// is going away.
NTSTATUS OnRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    SetPnpState(Context, PNP_STATE_REMOVING);
    ReleaseIoReference(Context);
    WaitForIoDrain(Context);
    Context->UsbRequestsRefused = 1;
    StopFrameworkDeviceAndNames(DeviceObject);
    Context->IoState = IO_STATE_REJECT;
    ReleaseHeldIrps(DeviceObject);
    NTSTATUS Status = PassDown(Context, Irp);
    DestroyDevice(DeviceObject);
    return Status;
}

NTSTATUS OnCancelRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Context->PnpState == PNP_STATE_REMOVE_PENDING)
        return CancelAcceptedRemove(DeviceObject, Context, Irp);
    return PassDown(Context, Irp);
}

// As on the other systems, a stop always reaches the lower stack.
NTSTATUS OnStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    SetPnpState(Context, PNP_STATE_STOPPED);
    StopFrameworkDevice(DeviceObject);
    return PassDown(Context, Irp);
}

NTSTATUS OnQueryStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    return AnswerQuery(DeviceObject, Context, Irp, DecideQueryStop(DeviceObject, Context), PNP_STATE_STOP_PENDING,
                       Context->Personality->StopQueryOutcome);
}

// Unlike the other systems, the held requests are replayed before the driver
// hears that the stop was cancelled.
NTSTATUS OnCancelStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Context->PnpState == PNP_STATE_STOP_PENDING)
        return CancelAcceptedStop(DeviceObject, Context, Irp, TRUE);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Context, Irp);
}

NTSTATUS OnOtherMinor(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    const DriverPersonality *Personality = Context->Personality;
    switch (Stack->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        NTSTATUS Status;
        if (AnswerDeviceRelations(Context, Irp, Stack, &Status))
            return Status;
        return PassDown(Context, Irp);
    }
    case IRP_MN_QUERY_INTERFACE:
        if (Personality->QueryInterface != NULL) {
            NTSTATUS Status = Personality->QueryInterface(Context, Irp, Stack);
            if (NT_SUCCESS(Status))
                return CompletePnpIrp(Irp, Status);
        }
        return PassDown(Context, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return PassPnpIrpDownWithCompletion(Context, Irp, LegacyCapabilitiesComplete, DeviceObject);
    case IRP_MN_LEGACY_SET_POWER:
        return OnLegacySetPower(DeviceObject, Context, Irp, Stack);
    case IRP_MN_LEGACY_QUERY_POWER: {
        NTSTATUS Status = DecidePowerChange(DeviceObject, Irp, Stack);
        if (!NT_SUCCESS(Status))
            return CompletePnpIrp(Irp, Status);
        return PassDown(Context, Irp);
    }
    default:
        return PassDown(Context, Irp);
    }
}

const PnpHandlerTable LegacyPnpTable = {
    {OnStart, OnQueryRemove, OnRemove, OnCancelRemove, OnStop, OnQueryStop, OnCancelStop},
    OnOtherMinor,
};

} // namespace

NTSTATUS FrameworkPnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunPnpHandler(DeviceObject, Irp, &LegacyPnpTable);
}
