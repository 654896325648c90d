// FrameworkPnpLegacy: the IRP_MJ_PNP handler for the legacy system
// (OsVersionCode 1). It has no wait-wake and no selective suspend, and that
// system also delivers its power requests through IRP_MJ_PNP.
#include "pnp.h"

namespace {

NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Every pass-down of this handler copies the stack location.
NTSTATUS PassDown(PDEVICE_OBJECT LowerDeviceObject, PIRP Irp)
{
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return IoCallDriver(LowerDeviceObject, Irp);
}

NTSTATUS PassDownWithCompletion(DeviceContext *Context, PIRP Irp, PIO_COMPLETION_ROUTINE Routine,
                                PVOID RoutineContext)
{
    AcquireIoReference(Context);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Routine, RoutineContext, TRUE, TRUE, TRUE);
    return IoCallDriver(Context->LowerDeviceObject, Irp);
}

VOID WaitUntilQuiet(DeviceContext *Context)
{
    ReleaseIoReference(Context);
    KeWaitForSingleObject(&Context->QuietEvent, Executive, KernelMode, FALSE, NULL);
    AcquireIoReference(Context);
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

NTSTATUS OnLegacySetPower(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Stack->Parameters.Power.Type != DevicePowerState)
        return PassDown(Context->LowerDeviceObject, Irp);
    // The requested state is read as a number: the older system may send
    // values outside the D-state range, which count as D3.
    ULONG Requested;
    RtlCopyMemory(&Requested, &Stack->Parameters.Power.State, sizeof(Requested));
    if (Requested == PowerDeviceD0)
        return PassDownWithCompletion(Context, Irp, LegacyPowerUpComplete, DeviceObject);
    if (Requested < PowerDeviceD1 || Requested > PowerDeviceD3)
        Requested = PowerDeviceD3;
    SetDeviceState(DeviceObject, Context, (DEVICE_POWER_STATE)Requested);
    return PassDown(Context->LowerDeviceObject, Irp);
}

NTSTATUS OnStart(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    NTSTATUS Status = ForwardIrpAndWait(Context->LowerDeviceObject, Irp);
    if (NT_SUCCESS(Status)) {
        Status = StartFrameworkDevice(DeviceObject);
        if (Status == STATUS_PENDING)
            Status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(Status)) {
        Context->IoState = IO_STATE_ACCEPT;
        SetPnpState(Context, PNP_STATE_STARTED);
        ReleaseHeldIrps(DeviceObject);
    }
    return CompleteIrp(Irp, Status);
}

NTSTATUS OnQueryRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    const DriverPersonality *Personality = Context->Personality;
    NTSTATUS Status;
    if (Personality->QueryRemove != NULL)
        Status = Personality->QueryRemove(DeviceObject);
    else
        Status = Context->OpenCount != 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    if (!NT_SUCCESS(Status))
        return CompleteIrp(Irp, Status);
    Context->IoState = IO_STATE_HOLD;
    SetPnpState(Context, PNP_STATE_REMOVE_PENDING);
    WaitUntilQuiet(Context);
    if (Personality->RemoveQueryOutcome != NULL)
        Personality->RemoveQueryOutcome(DeviceObject, 1);
    return PassDown(Context->LowerDeviceObject, Irp);
}

// The IRP goes down before the device is destroyed: the destruction detaches
// from the lower device and deletes the device object. Requests still held
// (from an accepted query) fail instead of staying queued on a device that
// is going away.
NTSTATUS OnRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    SetPnpState(Context, PNP_STATE_REMOVING);
    ReleaseIoReference(Context);
    WaitForIoDrain(Context);
    Context->UsbRequestsRefused = 1;
    StopFrameworkDeviceAndNames(DeviceObject);
    Context->IoState = IO_STATE_REJECT;
    ReleaseHeldIrps(DeviceObject);
    NTSTATUS Status = PassDown(Context->LowerDeviceObject, Irp);
    DestroyDevice(DeviceObject);
    return Status;
}

NTSTATUS OnCancelRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    if (Context->PnpState != PNP_STATE_REMOVE_PENDING)
        return PassDown(Context->LowerDeviceObject, Irp);
    NTSTATUS Status = ForwardIrpAndWait(Context->LowerDeviceObject, Irp);
    if (NT_SUCCESS(Status)) {
        Context->IoState = IO_STATE_ACCEPT;
        RestorePnpState(Context);
        ReleaseHeldIrps(DeviceObject);
        if (Context->Personality->RemoveQueryOutcome != NULL)
            Context->Personality->RemoveQueryOutcome(DeviceObject, 0);
    }
    return CompleteIrp(Irp, Status);
}

// As on the other systems, a stop always reaches the lower stack.
NTSTATUS OnStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    SetPnpState(Context, PNP_STATE_STOPPED);
    StopFrameworkDevice(DeviceObject);
    return PassDown(Context->LowerDeviceObject, Irp);
}

NTSTATUS OnQueryStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    const DriverPersonality *Personality = Context->Personality;
    NTSTATUS Status;
    if (Personality->QueryStop != NULL)
        Status = Personality->QueryStop(DeviceObject);
    else if (Context->OpenCount != 0)
        Status = STATUS_DEVICE_BUSY;
    else
        Status = Personality->DeviceStop != NULL ? Personality->DeviceStop(DeviceObject) : STATUS_SUCCESS;
    if (!NT_SUCCESS(Status))
        return CompleteIrp(Irp, Status);
    Context->IoState = IO_STATE_HOLD;
    SetPnpState(Context, PNP_STATE_STOP_PENDING);
    WaitUntilQuiet(Context);
    if (Personality->StopQueryOutcome != NULL)
        Personality->StopQueryOutcome(DeviceObject, 1);
    return PassDown(Context->LowerDeviceObject, Irp);
}

NTSTATUS OnCancelStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    if (Context->PnpState != PNP_STATE_STOP_PENDING) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(Context->LowerDeviceObject, Irp);
    }
    const DriverPersonality *Personality = Context->Personality;
    NTSTATUS Status = ForwardIrpAndWait(Context->LowerDeviceObject, Irp);
    if (NT_SUCCESS(Status)) {
        Context->IoState = IO_STATE_ACCEPT;
        RestorePnpState(Context);
        ReleaseHeldIrps(DeviceObject);
        if (Personality->StopQueryOutcome != NULL)
            Personality->StopQueryOutcome(DeviceObject, 0);
        Status = Personality->DeviceStarted != NULL ? Personality->DeviceStarted(DeviceObject) : STATUS_SUCCESS;
    }
    return CompleteIrp(Irp, Status);
}

NTSTATUS DispatchMinor(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    const DriverPersonality *Personality = Context->Personality;
    switch (Stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return OnStart(DeviceObject, Context, Irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return OnQueryRemove(DeviceObject, Context, Irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return OnCancelRemove(DeviceObject, Context, Irp);
    case IRP_MN_STOP_DEVICE:
        return OnStop(DeviceObject, Context, Irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        return OnQueryStop(DeviceObject, Context, Irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
        return OnCancelStop(DeviceObject, Context, Irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        if (Personality->DeviceRelations == NULL)
            return PassDown(Context->LowerDeviceObject, Irp);
        UCHAR Complete = 1;
        NTSTATUS Status = Personality->DeviceRelations(Context, Irp, Stack, &Complete);
        return Complete ? CompleteIrp(Irp, Status) : Status;
    }
    case IRP_MN_QUERY_INTERFACE:
        if (Personality->QueryInterface != NULL) {
            NTSTATUS Status = Personality->QueryInterface(Context, Irp, Stack);
            if (NT_SUCCESS(Status))
                return CompleteIrp(Irp, Status);
        }
        return PassDown(Context->LowerDeviceObject, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return PassDownWithCompletion(Context, Irp, LegacyCapabilitiesComplete, DeviceObject);
    case IRP_MN_LEGACY_SET_POWER:
        return OnLegacySetPower(DeviceObject, Context, Irp, Stack);
    case IRP_MN_LEGACY_QUERY_POWER: {
        NTSTATUS Status = DecidePowerChange(DeviceObject, Irp, Stack);
        if (!NT_SUCCESS(Status))
            return CompleteIrp(Irp, Status);
        return PassDown(Context->LowerDeviceObject, Irp);
    }
    default:
        return PassDown(Context->LowerDeviceObject, Irp);
    }
}

} // namespace

NTSTATUS FrameworkPnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL || Context->Personality == NULL)
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Stack->MajorFunction != IRP_MJ_PNP)
        return CompleteIrp(Irp, STATUS_INVALID_PARAMETER);

    AcquireIoReference(Context);
    if (Stack->MinorFunction == IRP_MN_REMOVE_DEVICE)
        return OnRemove(DeviceObject, Context, Irp); // gives back its reference itself
    NTSTATUS Status = DispatchMinor(DeviceObject, Context, Irp, Stack);
    ReleaseIoReference(Context);
    return Status;
}
