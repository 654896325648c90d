// FrameworkPnpLegacy: the IRP_MJ_PNP handler for the legacy system
// (OsVersionCode 1). It has no wait-wake and no selective suspend, and that
// system also delivers its power requests through IRP_MJ_PNP.
#include "framework_internal.h"

static NTSTATUS CopyLocationAndPassDown(DeviceContext *Context, PIRP Irp)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(Context->LowerDeviceObject, Irp);
}

static NTSTATUS LegacyCapabilitiesComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    DeviceContext *device = GetDeviceContext((PDEVICE_OBJECT)Context);
    if (device != NULL) {
        ReleaseIoReference(device);
    }
    return Irp->IoStatus.Status;
}

static VOID SetDeviceState(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, DEVICE_POWER_STATE State)
{
    if (Context->Personality->DevicePower != NULL) {
        Context->Personality->DevicePower(DeviceObject, State);
    }
    Context->CurrentDeviceState = State;
    Context->AgreedDeviceState = State;
}

static NTSTATUS LegacyPowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    PDEVICE_OBJECT own = (PDEVICE_OBJECT)Context;
    DeviceContext *device = GetDeviceContext(own);
    if (device != NULL) {
        if (NT_SUCCESS(Irp->IoStatus.Status)) {
            SetDeviceState(own, device, PowerDeviceD0);
        }
        ReleaseIoReference(device);
    }
    return Irp->IoStatus.Status;
}

// The driver hears of D0 once the lower stack is back in it, and of a lower
// state before the lower stack leaves D0.
static NTSTATUS OnLegacySetPower(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp,
                                 PIO_STACK_LOCATION Stack)
{
    if (Stack->Parameters.Power.Type != DevicePowerState) {
        return CopyLocationAndPassDown(Context, Irp);
    }
    // The requested state is read as a number: the older system may send
    // values outside the D-state range, which count as D3.
    ULONG requested;
    RtlCopyMemory(&requested, &Stack->Parameters.Power.State, sizeof(requested));
    if (requested == PowerDeviceD0) {
        return PassPnpIrpDownWithCompletion(Context, Irp, LegacyPowerUpComplete, DeviceObject);
    }
    if (requested < PowerDeviceD1 || requested > PowerDeviceD3) {
        requested = PowerDeviceD3;
    }
    SetDeviceState(DeviceObject, Context, (DEVICE_POWER_STATE)requested);
    return CopyLocationAndPassDown(Context, Irp);
}

static NTSTATUS OnStart(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    NTSTATUS status = StartLowerStackThenDevice(DeviceObject, Context, Irp);
    if (NT_SUCCESS(status)) {
        Context->IoState = IO_STATE_ACCEPT;
        SetPnpState(Context, PNP_STATE_STARTED);
        ReleaseHeldIrps(DeviceObject);
    }
    return CompletePnpIrp(Irp, status);
}

// A query is decided at once; an accepted one holds new requests and waits
// for those in progress before it goes down.
static NTSTATUS AnswerQuery(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, NTSTATUS Decision,
                            ULONG PendingState, QueryOutcomeHook Outcome)
{
    if (!NT_SUCCESS(Decision)) {
        return CompletePnpIrp(Irp, Decision);
    }
    Context->IoState = IO_STATE_HOLD;
    SetPnpState(Context, PendingState);
    FinishAcceptedQuery(DeviceObject, Context, Outcome);
    return CopyLocationAndPassDown(Context, Irp);
}

static NTSTATUS OnQueryRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    return AnswerQuery(DeviceObject, Context, Irp, DecideQueryRemove(DeviceObject, Context), PNP_STATE_REMOVE_PENDING,
                       Context->Personality->RemoveQueryOutcome);
}

// The IRP goes down before the device is destroyed: the destruction detaches
// from the lower device and deletes the device object. Requests still held
// (from an accepted query) fail instead of staying queued on a device that
// is going away.
static NTSTATUS OnRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    SetPnpState(Context, PNP_STATE_REMOVING);
    ReleaseIoReference(Context);
    WaitForIoDrain(Context);
    Context->UsbRequestsRefused = 1;
    StopFrameworkDeviceAndNames(DeviceObject);
    Context->IoState = IO_STATE_REJECT;
    ReleaseHeldIrps(DeviceObject);
    NTSTATUS status = CopyLocationAndPassDown(Context, Irp);
    DestroyDevice(DeviceObject);
    return status;
}

static NTSTATUS OnCancelRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Context->PnpState == PNP_STATE_REMOVE_PENDING) {
        return CancelAcceptedRemove(DeviceObject, Context, Irp);
    }
    return CopyLocationAndPassDown(Context, Irp);
}

// As on the other systems, a stop always reaches the lower stack.
static NTSTATUS OnStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    SetPnpState(Context, PNP_STATE_STOPPED);
    StopFrameworkDevice(DeviceObject);
    return CopyLocationAndPassDown(Context, Irp);
}

static NTSTATUS OnQueryStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    return AnswerQuery(DeviceObject, Context, Irp, DecideQueryStop(DeviceObject, Context), PNP_STATE_STOP_PENDING,
                       Context->Personality->StopQueryOutcome);
}

// Unlike the other systems, the held requests are replayed before the driver
// hears that the stop was cancelled.
static NTSTATUS OnCancelStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Context->PnpState == PNP_STATE_STOP_PENDING) {
        return CancelAcceptedStop(DeviceObject, Context, Irp, TRUE);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return CopyLocationAndPassDown(Context, Irp);
}

static NTSTATUS OnOtherMinor(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    const DriverPersonality *personality = Context->Personality;
    switch (Stack->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        NTSTATUS status;
        if (AnswerDeviceRelations(Context, Irp, Stack, &status)) {
            return status;
        }
        return CopyLocationAndPassDown(Context, Irp);
    }
    case IRP_MN_QUERY_INTERFACE:
        if (personality->QueryInterface != NULL) {
            NTSTATUS status = personality->QueryInterface(Context, Irp, Stack);
            if (NT_SUCCESS(status)) {
                return CompletePnpIrp(Irp, status);
            }
        }
        return CopyLocationAndPassDown(Context, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return PassPnpIrpDownWithCompletion(Context, Irp, LegacyCapabilitiesComplete, DeviceObject);
    case IRP_MN_LEGACY_SET_POWER:
        return OnLegacySetPower(DeviceObject, Context, Irp, Stack);
    case IRP_MN_LEGACY_QUERY_POWER: {
        NTSTATUS status = DecidePowerChange(DeviceObject, Irp, Stack);
        if (!NT_SUCCESS(status)) {
            return CompletePnpIrp(Irp, status);
        }
        return CopyLocationAndPassDown(Context, Irp);
    }
    default:
        return CopyLocationAndPassDown(Context, Irp);
    }
}

static const PnpHandlerTable LegacyPnpTable = {
    {OnStart, OnQueryRemove, OnRemove, OnCancelRemove, OnStop, OnQueryStop, OnCancelStop},
    OnOtherMinor,
};

NTSTATUS FrameworkPnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunPnpHandler(DeviceObject, Irp, &LegacyPnpTable);
}
