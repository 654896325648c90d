// FrameworkPnp: the IRP_MJ_PNP handler of the framework's devices on every
// system but the legacy one. It keeps the PnP state, drives request
// admission (IoState), starts and stops the USB function, and tears the
// device down at removal.
#include "pnp.h"

namespace {

const LONGLONG QueryStopSettleTime = -100LL * 10000; // 100 ms, relative

LONG OsVersionOf(DeviceContext *Context)
{
    return Context->Driver != NULL ? Context->Driver->OsVersion : 0;
}

NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS PassDown(DeviceContext *Context, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Context->LowerDeviceObject, Irp);
}

// The completion routine holds an I/O reference of its own until it ran.
NTSTATUS PassDownWithCompletion(DeviceContext *Context, PIRP Irp, PIO_COMPLETION_ROUTINE Routine, PVOID RoutineContext)
{
    AcquireIoReference(Context);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Routine, RoutineContext, TRUE, TRUE, TRUE);
    return IoCallDriver(Context->LowerDeviceObject, Irp);
}

// Gives back the handler's own reference while it waits for the requests in
// progress to finish, so that it does not keep the quiet event clear itself.
VOID WaitUntilQuiet(DeviceContext *Context)
{
    ReleaseIoReference(Context);
    KeWaitForSingleObject(&Context->QuietEvent, Executive, KernelMode, FALSE, NULL);
    AcquireIoReference(Context);
}

VOID StopSelectiveSuspendFor(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, ULONG Reason)
{
    UCHAR Woke = 0;
    WakeForRequest(DeviceObject, Context, Context->Driver, &Woke);
    FinishPendingResume(DeviceObject, Context);
    ClearWakeFlag(Context, Context->Driver, Woke);
    StopSelectiveSuspend(Context, Context->Driver, Reason);
}

VOID CancelWaitWakeIfEnabled(DeviceContext *Context)
{
    if (Context->WakeEnabled)
        CancelWaitWake(Context);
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
        Context->WaitWakeIrp = NULL;
        Context->WaitWakeHandedOver = 0;
        Context->WaitWakeRequested = 0;
        if (Context->WakeEnabled == 1)
            ArmWaitWake(Context);
        ReleaseHeldIrps(DeviceObject);
        if (OsVersionOf(Context) >= 5) {
            Context->SelectiveSuspendFlags = Context->SelectiveSuspendConfigured;
            if (Context->SelectiveSuspendFlags & 0x1) {
                StartIdleTimer(Context);
                Context->IdleIrpOwners = 0;
            }
        }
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

    SetPnpState(Context, PNP_STATE_REMOVE_PENDING);
    CancelWaitWakeIfEnabled(Context);
    StopSelectiveSuspendFor(DeviceObject, Context, SELECTIVE_SUSPEND_STOP_FOR_REMOVAL);
    Irp->IoStatus.Status = Status;
    Context->IoState = IO_STATE_HOLD;
    WaitUntilQuiet(Context);
    if (Personality->RemoveQueryOutcome != NULL)
        Personality->RemoveQueryOutcome(DeviceObject, 1);
    return PassDown(Context, Irp);
}

// Removal: reject new requests, stop wake and selective suspend, fail what
// is held, drain what is in flight, stop and pass the IRP down, then destroy
// the device. The DeviceContext may be gone afterwards, so the handler's own
// reference is given back before the destruction.
NTSTATUS OnRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    Context->IoState = IO_STATE_REJECT;
    SetPnpState(Context, PNP_STATE_REMOVING);
    CancelWaitWakeIfEnabled(Context);
    StopSelectiveSuspendFor(DeviceObject, Context, SELECTIVE_SUSPEND_STOP_FOR_REMOVAL);
    if (OsVersionOf(Context) >= 5 && Context->SelectiveSuspendConfigured != 0)
        CancelDeferredTimer(&Context->IdleTimer);
    ReleaseHeldIrps(DeviceObject);
    ReleaseIoReference(Context);
    WaitForIoDrain(Context);
    AcquireIoReference(Context);
    NTSTATUS Status = StopAndPassDown(DeviceObject, Irp);
    SetPnpState(Context, PNP_STATE_REMOVED);
    ReleaseIoReference(Context);
    DestroyDevice(DeviceObject);
    return Status;
}

NTSTATUS OnCancelRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    if (Context->PnpState != PNP_STATE_REMOVE_PENDING) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(Context, Irp);
    }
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

// A stop may not fail: whatever the driver's stop reports, the device is
// stopped and the lower stack must stop too, so the IRP always goes down.
NTSTATUS OnStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    SetPnpState(Context, PNP_STATE_STOPPED);
    StopSelectiveSuspendFor(DeviceObject, Context, SELECTIVE_SUSPEND_STOP_FOR_STOP);
    CancelWaitWakeIfEnabled(Context);
    StopFrameworkDevice(DeviceObject);
    return PassDown(Context, Irp);
}

NTSTATUS OnQueryStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    const DriverPersonality *Personality = Context->Personality;
    Context->IoState = IO_STATE_HOLD;
    LARGE_INTEGER Settle;
    Settle.QuadPart = QueryStopSettleTime;
    KeDelayExecutionThread(KernelMode, FALSE, &Settle);

    NTSTATUS Status;
    if (Personality->QueryStop != NULL)
        Status = Personality->QueryStop(DeviceObject);
    else if (Context->OpenCount != 0)
        Status = STATUS_DEVICE_BUSY;
    else
        Status = Personality->DeviceStop != NULL ? Personality->DeviceStop(DeviceObject) : STATUS_SUCCESS;
    if (!NT_SUCCESS(Status)) {
        Context->IoState = IO_STATE_ACCEPT;
        ReleaseHeldIrps(DeviceObject);
        return CompleteIrp(Irp, Status);
    }

    SetPnpState(Context, PNP_STATE_STOP_PENDING);
    CancelWaitWakeIfEnabled(Context);
    StopSelectiveSuspendFor(DeviceObject, Context, SELECTIVE_SUSPEND_STOP_FOR_REMOVAL);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    WaitUntilQuiet(Context);
    if (Personality->StopQueryOutcome != NULL)
        Personality->StopQueryOutcome(DeviceObject, 1);
    return PassDown(Context, Irp);
}

NTSTATUS OnCancelStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    if (Context->PnpState != PNP_STATE_STOP_PENDING) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(Context, Irp);
    }
    const DriverPersonality *Personality = Context->Personality;
    NTSTATUS Status = ForwardIrpAndWait(Context->LowerDeviceObject, Irp);
    if (NT_SUCCESS(Status)) {
        RestorePnpState(Context);
        if (Personality->StopQueryOutcome != NULL)
            Personality->StopQueryOutcome(DeviceObject, 0);
        Status = Personality->DeviceStarted != NULL ? Personality->DeviceStarted(DeviceObject) : STATUS_SUCCESS;
        Context->IoState = IO_STATE_ACCEPT;
        ReleaseHeldIrps(DeviceObject);
    }
    return CompleteIrp(Irp, Status);
}

NTSTATUS OnQueryDeviceRelations(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN CheckPresence)
{
    if (CheckPresence && Stack->Parameters.QueryDeviceRelations.Type == RemovalRelations &&
        Context->Disconnect != NULL)
        CheckDevicePresence(Context);
    if (Context->Personality->DeviceRelations == NULL)
        return PassDown(Context, Irp);
    UCHAR Complete = 1;
    NTSTATUS Status = Context->Personality->DeviceRelations(Context, Irp, Stack, &Complete);
    if (Complete)
        return CompleteIrp(Irp, Status);
    return Status;
}

NTSTATUS OnQueryCapabilities(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    PDEVICE_CAPABILITIES Capabilities = Stack->Parameters.DeviceCapabilities.Capabilities;
    __try {
        if (Capabilities != NULL && Capabilities->Size == 0 && Capabilities->Version == 0) {
            RtlZeroMemory(Capabilities, sizeof(DEVICE_CAPABILITIES));
            Capabilities->Size = sizeof(DEVICE_CAPABILITIES);
            Capabilities->Version = 1;
            Capabilities->Address = 0xFFFFFFFF;
            Capabilities->UINumber = 0xFFFFFFFF;
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return CompleteIrp(Irp, GetExceptionCode());
    }
    return PassDownWithCompletion(Context, Irp, QueryCapabilitiesComplete, DeviceObject);
}

NTSTATUS OnSurpriseRemoval(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    StopDeferredTimer(&Context->PresenceTimer);
    Context->IoState = IO_STATE_REJECT;
    SetPnpState(Context, PNP_STATE_SURPRISE_REMOVED);
    CancelWaitWakeIfEnabled(Context);
    StopSelectiveSuspend(Context, Context->Driver, SELECTIVE_SUSPEND_STOP_FOR_REMOVAL);
    Context->UsbRequestsRefused = 1;
    if (Context->Personality->SurpriseRemoval != NULL)
        Context->Personality->SurpriseRemoval(DeviceObject);
    else
        DeleteDeviceNames(Context);
    ReleaseHeldIrps(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Context, Irp);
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
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return OnQueryDeviceRelations(Context, Irp, Stack, TRUE);
    case IRP_MN_QUERY_INTERFACE:
        if (Personality->QueryInterface != NULL) {
            NTSTATUS Status = Personality->QueryInterface(Context, Irp, Stack);
            if (NT_SUCCESS(Status))
                Irp->IoStatus.Status = Status;
        }
        return PassDown(Context, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return OnQueryCapabilities(DeviceObject, Context, Irp, Stack);
    case IRP_MN_QUERY_ID:
        if (Personality->QueryId != NULL)
            return Personality->QueryId(DeviceObject, Irp, Stack);
        return PassDown(Context, Irp);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        if (Personality->PnpDeviceState != NULL) {
            NTSTATUS Status = Personality->PnpDeviceState(DeviceObject, Irp, Stack);
            if (NT_SUCCESS(Status))
                Irp->IoStatus.Status = Status;
        }
        return PassDown(Context, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        return OnSurpriseRemoval(DeviceObject, Context, Irp);
    default:
        return PassDown(Context, Irp);
    }
}

} // namespace

VOID SetPnpState(DeviceContext *Context, ULONG State)
{
    Context->PreviousPnpState = Context->PnpState;
    Context->PnpState = State;
}

VOID RestorePnpState(DeviceContext *Context)
{
    ULONG Leaving = Context->PnpState;
    Context->PnpState = Context->PreviousPnpState;
    Context->PreviousPnpState = Leaving;
}

NTSTATUS FrameworkPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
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
