// FrameworkPnp: the IRP_MJ_PNP handler of the framework's devices on every
// system but the legacy one. It keeps the PnP state, drives request
// admission (IoState), starts and stops the USB function, and tears the
// device down at removal. The frame and the steps that the legacy handler
// shares with it are here too.
#include "pnp.h"

namespace {

const LONGLONG QueryStopSettleTime = -100LL * 10000; // 100 ms, relative

LONG OsVersionOf(DeviceContext *Context)
{
    return Context->Driver != NULL ? Context->Driver->OsVersion : 0;
}

NTSTATUS PassDown(DeviceContext *Context, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Context->LowerDeviceObject, Irp);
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

NTSTATUS OnStart(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    NTSTATUS Status = StartLowerStackThenDevice(DeviceObject, Context, Irp);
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
    return CompletePnpIrp(Irp, Status);
}

// An accepted query stops wake and selective suspend, holds new requests and
// waits for those in progress before it goes down.
NTSTATUS AcceptQuery(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, NTSTATUS Status,
                     ULONG PendingState, QueryOutcomeHook Outcome)
{
    SetPnpState(Context, PendingState);
    CancelWaitWakeIfEnabled(Context);
    StopSelectiveSuspendFor(DeviceObject, Context, SELECTIVE_SUSPEND_STOP_FOR_REMOVAL);
    Irp->IoStatus.Status = Status;
    Context->IoState = IO_STATE_HOLD;
    FinishAcceptedQuery(DeviceObject, Context, Outcome);
    return PassDown(Context, Irp);
}

NTSTATUS OnQueryRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    NTSTATUS Status = DecideQueryRemove(DeviceObject, Context);
    if (!NT_SUCCESS(Status))
        return CompletePnpIrp(Irp, Status);
    return AcceptQuery(DeviceObject, Context, Irp, Status, PNP_STATE_REMOVE_PENDING,
                       Context->Personality->RemoveQueryOutcome);
}

// The DeviceContext may be gone once the device is destroyed, so the
// handler's own reference is given back before the destruction.
NTSTATUS OnRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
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

NTSTATUS OnCancelRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Context->PnpState == PNP_STATE_REMOVE_PENDING)
        return CancelAcceptedRemove(DeviceObject, Context, Irp);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Context, Irp);
}

// A stop may not fail: whatever the driver's stop reports, the device is
// stopped and the lower stack must stop too, so the IRP always goes down.
NTSTATUS OnStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    SetPnpState(Context, PNP_STATE_STOPPED);
    StopSelectiveSuspendFor(DeviceObject, Context, SELECTIVE_SUSPEND_STOP_FOR_STOP);
    CancelWaitWakeIfEnabled(Context);
    StopFrameworkDevice(DeviceObject);
    return PassDown(Context, Irp);
}

NTSTATUS OnQueryStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    // New requests are held while the pause lets the ones under way settle
    // before the driver decides.
    Context->IoState = IO_STATE_HOLD;
    LARGE_INTEGER Settle;
    Settle.QuadPart = QueryStopSettleTime;
    KeDelayExecutionThread(KernelMode, FALSE, &Settle);

    NTSTATUS Status = DecideQueryStop(DeviceObject, Context);
    if (!NT_SUCCESS(Status)) {
        Context->IoState = IO_STATE_ACCEPT;
        ReleaseHeldIrps(DeviceObject);
        return CompletePnpIrp(Irp, Status);
    }

    return AcceptQuery(DeviceObject, Context, Irp, STATUS_SUCCESS, PNP_STATE_STOP_PENDING,
                       Context->Personality->StopQueryOutcome);
}

NTSTATUS OnCancelStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Context->PnpState == PNP_STATE_STOP_PENDING)
        return CancelAcceptedStop(DeviceObject, Context, Irp, FALSE);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(Context, Irp);
}

NTSTATUS OnQueryDeviceRelations(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Stack->Parameters.QueryDeviceRelations.Type == RemovalRelations && Context->Disconnect != NULL)
        CheckDevicePresence(Context);
    NTSTATUS Status;
    if (AnswerDeviceRelations(Context, Irp, Stack, &Status))
        return Status;
    return PassDown(Context, Irp);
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
        return CompletePnpIrp(Irp, GetExceptionCode());
    }
    return PassPnpIrpDownWithCompletion(Context, Irp, QueryCapabilitiesComplete, DeviceObject);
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

// A hook that answers for the device puts a success status into the IRP,
// which goes on to the lower stack either way.
NTSTATUS PassDownAfterHook(DeviceContext *Context, PIRP Irp, NTSTATUS HookStatus)
{
    if (NT_SUCCESS(HookStatus))
        Irp->IoStatus.Status = HookStatus;
    return PassDown(Context, Irp);
}

NTSTATUS OnOtherMinor(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    const DriverPersonality *Personality = Context->Personality;
    switch (Stack->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return OnQueryDeviceRelations(Context, Irp, Stack);
    case IRP_MN_QUERY_INTERFACE:
        if (Personality->QueryInterface != NULL)
            return PassDownAfterHook(Context, Irp, Personality->QueryInterface(Context, Irp, Stack));
        return PassDown(Context, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return OnQueryCapabilities(DeviceObject, Context, Irp, Stack);
    case IRP_MN_QUERY_ID:
        if (Personality->QueryId != NULL)
            return Personality->QueryId(DeviceObject, Irp, Stack);
        return PassDown(Context, Irp);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        if (Personality->PnpDeviceState != NULL)
            return PassDownAfterHook(Context, Irp, Personality->PnpDeviceState(DeviceObject, Irp, Stack));
        return PassDown(Context, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        return OnSurpriseRemoval(DeviceObject, Context, Irp);
    default:
        return PassDown(Context, Irp);
    }
}

const PnpHandlerTable FrameworkPnpTable = {
    {OnStart, OnQueryRemove, OnRemove, OnCancelRemove, OnStop, OnQueryStop, OnCancelStop},
    OnOtherMinor,
};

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

NTSTATUS CompletePnpIrp(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS PassPnpIrpDownWithCompletion(DeviceContext *Context, PIRP Irp, PIO_COMPLETION_ROUTINE Routine,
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

NTSTATUS StartLowerStackThenDevice(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    NTSTATUS Status = ForwardIrpAndWait(Context->LowerDeviceObject, Irp);
    if (!NT_SUCCESS(Status))
        return Status;
    Status = StartFrameworkDevice(DeviceObject);
    // The START IRP is completed on return, so a start still pending cannot
    // be reported as one.
    return Status == STATUS_PENDING ? STATUS_UNSUCCESSFUL : Status;
}

NTSTATUS DecideQueryRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context)
{
    if (Context->Personality->QueryRemove != NULL)
        return Context->Personality->QueryRemove(DeviceObject);
    return Context->OpenCount != 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

NTSTATUS DecideQueryStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context)
{
    const DriverPersonality *Personality = Context->Personality;
    if (Personality->QueryStop != NULL)
        return Personality->QueryStop(DeviceObject);
    if (Context->OpenCount != 0)
        return STATUS_DEVICE_BUSY;
    return Personality->DeviceStop != NULL ? Personality->DeviceStop(DeviceObject) : STATUS_SUCCESS;
}

VOID FinishAcceptedQuery(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, QueryOutcomeHook Outcome)
{
    WaitUntilQuiet(Context);
    if (Outcome != NULL)
        Outcome(DeviceObject, 1);
}

NTSTATUS CancelAcceptedRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    NTSTATUS Status = ForwardIrpAndWait(Context->LowerDeviceObject, Irp);
    if (NT_SUCCESS(Status)) {
        Context->IoState = IO_STATE_ACCEPT;
        RestorePnpState(Context);
        ReleaseHeldIrps(DeviceObject);
        if (Context->Personality->RemoveQueryOutcome != NULL)
            Context->Personality->RemoveQueryOutcome(DeviceObject, 0);
    }
    return CompletePnpIrp(Irp, Status);
}

NTSTATUS CancelAcceptedStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, BOOLEAN ReplayBeforeRestart)
{
    NTSTATUS Status = ForwardIrpAndWait(Context->LowerDeviceObject, Irp);
    if (!NT_SUCCESS(Status))
        return CompletePnpIrp(Irp, Status);
    const DriverPersonality *Personality = Context->Personality;
    RestorePnpState(Context);
    if (ReplayBeforeRestart) {
        Context->IoState = IO_STATE_ACCEPT;
        ReleaseHeldIrps(DeviceObject);
    }
    if (Personality->StopQueryOutcome != NULL)
        Personality->StopQueryOutcome(DeviceObject, 0);
    Status = Personality->DeviceStarted != NULL ? Personality->DeviceStarted(DeviceObject) : STATUS_SUCCESS;
    if (!ReplayBeforeRestart) {
        Context->IoState = IO_STATE_ACCEPT;
        ReleaseHeldIrps(DeviceObject);
    }
    return CompletePnpIrp(Irp, Status);
}

BOOLEAN AnswerDeviceRelations(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack, NTSTATUS *Status)
{
    if (Context->Personality->DeviceRelations == NULL)
        return FALSE;
    UCHAR Complete = 1;
    *Status = Context->Personality->DeviceRelations(Context, Irp, Stack, &Complete);
    if (Complete)
        CompletePnpIrp(Irp, *Status);
    return TRUE;
}

NTSTATUS RunPnpHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp, const PnpHandlerTable *Table)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL || Context->Personality == NULL)
        return CompletePnpIrp(Irp, STATUS_INVALID_PARAMETER);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Stack->MajorFunction != IRP_MJ_PNP)
        return CompletePnpIrp(Irp, STATUS_INVALID_PARAMETER);

    // The IRP may be gone once the routine returns.
    UCHAR Minor = Stack->MinorFunction;
    AcquireIoReference(Context);
    PnpMinorRoutine Routine = Minor < PNP_TRANSITION_MINOR_COUNT ? Table->Transitions[Minor] : Table->OtherMinor;
    NTSTATUS Status = Routine(DeviceObject, Context, Irp, Stack);
    if (Minor != IRP_MN_REMOVE_DEVICE)
        ReleaseIoReference(Context);
    return Status;
}

NTSTATUS FrameworkPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunPnpHandler(DeviceObject, Irp, &FrameworkPnpTable);
}
