// FrameworkPnp: the IRP_MJ_PNP handler of the framework's devices on every
// system but the legacy one. It keeps the PnP state, drives request
// admission (IoState), starts and stops the USB function, and tears the
// device down at removal. The frame it shares with the legacy handler is in
// pnp_frame.cpp.
#include "framework_internal.h"

// KeDelayExecutionThread counts in units of 100 ns, so 10000 units make one millisecond and the
// value is -1,000,000. The minus sign makes it an interval from now; a positive value would be
// taken as an absolute time.
static const LONGLONG QUERY_STOP_SETTLE_TIME = -100LL * 10000; // 100 ms, relative

// Gives 0 for a context with no driver attached, so the version checks at start and removal need
// no null test of their own.
static LONG OsVersionOf(DeviceContext *Context)
{
    return Context->Driver != NULL ? Context->Driver->OsVersion : 0;
}

// The lower driver gets this driver's own stack location, so no completion routine can be set on
// this path. Any status must be in the IRP before the call, and the IRP must not be touched after
// it.
static NTSTATUS SkipLocationAndPassDown(DeviceContext *Context, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Context->LowerDeviceObject, Irp);
}

// The order matters: the wake and any pending resume are dealt with before selective suspend is
// stopped, and the flag filled in by WakeForRequest is what ClearWakeFlag later takes back.
static VOID StopSelectiveSuspendFor(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, ULONG Reason)
{
    UCHAR woke = 0;
    WakeForRequest(DeviceObject, Context, Context->Driver, &woke);
    FinishPendingResume(DeviceObject, Context);
    ClearWakeFlag(Context, Context->Driver, woke);
    StopSelectiveSuspend(Context, Context->Driver, Reason);
}

static VOID CancelWaitWakeIfEnabled(DeviceContext *Context)
{
    if (Context->WakeEnabled) {
        CancelWaitWake(Context);
    }
}

static NTSTATUS OnStart(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    // On failure the block below is skipped: the PnP state and IoState are not changed here, and
    // held requests are not released.
    NTSTATUS status = StartLowerStackThenDevice(DeviceObject, Context, Irp);
    if (NT_SUCCESS(status)) {
        // Must precede ReleaseHeldIrps, whose loop ends at once while IoState is still
        // IO_STATE_HOLD.
        Context->IoState = IO_STATE_ACCEPT;
        SetPnpState(Context, PNP_STATE_STARTED);
        // A device can be started again after a stop, so what an earlier run left in the wait-wake
        // fields is cleared before a new one is armed.
        Context->WaitWakeIrp = NULL;
        Context->WaitWakeHandedOver = 0;
        Context->WaitWakeRequested = 0;
        if (Context->WakeEnabled == 1) {
            ArmWaitWake(Context);
        }
        ReleaseHeldIrps(DeviceObject);
        if (OsVersionOf(Context) >= OS_VERSION_SELECTIVE_SUSPEND) {
            Context->SelectiveSuspendFlags = Context->SelectiveSuspendConfigured;
            if ((Context->SelectiveSuspendFlags & SS_FLAG_ARM_TIMER) != 0) {
                StartIdleTimer(Context);
                Context->IdleIrpOwners = 0;
            }
        }
    }
    return CompletePnpIrp(Irp, status);
}

// An accepted query stops wake and selective suspend, holds new requests and
// waits for those in progress before it goes down.
static NTSTATUS AcceptQuery(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, NTSTATUS Status,
                            ULONG PendingState, QueryOutcomeHook Outcome)
{
    // The pending state is what OnCancelRemove and OnCancelStop later test to tell whether there
    // is an accepted query to undo.
    SetPnpState(Context, PendingState);
    CancelWaitWakeIfEnabled(Context);
    StopSelectiveSuspendFor(DeviceObject, Context, SS_FLAG_REMOVAL);
    Irp->IoStatus.Status = Status;
    // Set before FinishAcceptedQuery waits, since newly admitted requests could otherwise keep the
    // device busy. For a stop query it is already set; for a remove query this is where holding
    // begins.
    Context->IoState = IO_STATE_HOLD;
    FinishAcceptedQuery(DeviceObject, Context, Outcome);
    return SkipLocationAndPassDown(Context, Irp);
}

static NTSTATUS OnQueryRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    NTSTATUS status = DecideQueryRemove(DeviceObject, Context);
    // A refusal needs no rollback, because holding starts only in AcceptQuery.
    if (!NT_SUCCESS(status)) {
        return CompletePnpIrp(Irp, status);
    }
    return AcceptQuery(DeviceObject, Context, Irp, status, PNP_STATE_REMOVE_PENDING,
                       Context->Personality->RemoveQueryOutcome);
}

// The DeviceContext may be gone once the device is destroyed, so the
// handler's own reference is given back before the destruction.
static NTSTATUS OnRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    // With IO_STATE_REJECT in place, ReleaseHeldIrps below fails the held requests with
    // STATUS_DELETE_PENDING instead of replaying them.
    Context->IoState = IO_STATE_REJECT;
    // Must be set before references are given back: ReleaseIoReference queues the drain worker,
    // and the worker signals DrainEvent, only in this state.
    SetPnpState(Context, PNP_STATE_REMOVING);
    CancelWaitWakeIfEnabled(Context);
    StopSelectiveSuspendFor(DeviceObject, Context, SS_FLAG_REMOVAL);
    if (OsVersionOf(Context) >= OS_VERSION_SELECTIVE_SUSPEND && Context->SelectiveSuspendConfigured != 0) {
        // The timer is embedded in the DeviceContext, so it has to be cancelled before the device
        // is destroyed.
        CancelDeferredTimer(&Context->IdleTimer);
    }
    ReleaseHeldIrps(DeviceObject);
    // The drain waits for a count of zero, so the handler's own reference has to go first. With
    // two requests still running the count goes from 3 to 2 here, then to 1 and 0 as they finish;
    // if this reference were kept, it would stay at 1 and the wait would not end.
    ReleaseIoReference(Context);
    WaitForIoDrain(Context);
    // Taken again, from 0 to 1, to cover the stop and the pass-down. The release below cannot
    // queue drain work, since WaitForIoDrain has already taken the work item out of the context.
    AcquireIoReference(Context);
    NTSTATUS status = StopAndPassDown(DeviceObject, Irp);
    SetPnpState(Context, PNP_STATE_REMOVED);
    ReleaseIoReference(Context);
    DestroyDevice(DeviceObject);
    return status;
}

static NTSTATUS OnCancelRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Context->PnpState == PNP_STATE_REMOVE_PENDING) {
        return CancelAcceptedRemove(DeviceObject, Context, Irp);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return SkipLocationAndPassDown(Context, Irp);
}

// A stop may not fail: whatever the driver's stop reports, the device is
// stopped and the lower stack must stop too, so the IRP always goes down.
static NTSTATUS OnStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    SetPnpState(Context, PNP_STATE_STOPPED);
    StopSelectiveSuspendFor(DeviceObject, Context, SS_FLAG_STOP);
    CancelWaitWakeIfEnabled(Context);
    // Done before the IRP goes down, while the lower stack has not yet been told to stop. IoState
    // is not changed here, so a hold set by the stop query lasts until OnStart accepts requests
    // again.
    StopFrameworkDevice(DeviceObject);
    return SkipLocationAndPassDown(Context, Irp);
}

static NTSTATUS OnQueryStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    // New requests are held while the pause lets the ones under way settle
    // before the driver decides.
    Context->IoState = IO_STATE_HOLD;
    LARGE_INTEGER settle;
    settle.QuadPart = QUERY_STOP_SETTLE_TIME;
    KeDelayExecutionThread(KernelMode, FALSE, &settle);

    NTSTATUS status = DecideQueryStop(DeviceObject, Context);
    if (!NT_SUCCESS(status)) {
        // Holding began before the decision, so a refusal has to undo it, and must do so before
        // the release or the requests would stay on the list.
        Context->IoState = IO_STATE_ACCEPT;
        ReleaseHeldIrps(DeviceObject);
        return CompletePnpIrp(Irp, status);
    }

    return AcceptQuery(DeviceObject, Context, Irp, STATUS_SUCCESS, PNP_STATE_STOP_PENDING,
                       Context->Personality->StopQueryOutcome);
}

static NTSTATUS OnCancelStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Context->PnpState == PNP_STATE_STOP_PENDING) {
        return CancelAcceptedStop(DeviceObject, Context, Irp, FALSE);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return SkipLocationAndPassDown(Context, Irp);
}

static NTSTATUS OnQueryDeviceRelations(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Stack->Parameters.QueryDeviceRelations.Type == RemovalRelations && Context->Disconnect != NULL) {
        CheckDevicePresence(Context);
    }
    NTSTATUS status;
    // When this returns TRUE the IRP has been dealt with and only the status is handed back.
    // Otherwise status is not used and the IRP goes down.
    if (AnswerDeviceRelations(Context, Irp, Stack, &status)) {
        return status;
    }
    return SkipLocationAndPassDown(Context, Irp);
}

static NTSTATUS OnQueryCapabilities(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp,
                                    PIO_STACK_LOCATION Stack)
{
    PDEVICE_CAPABILITIES capabilities = Stack->Parameters.DeviceCapabilities.Capabilities;
    __try {
        // Only a record with both fields zero is prepared; one whose sender has set Size or
        // Version goes down as it came.
        if (capabilities != NULL && capabilities->Size == 0 && capabilities->Version == 0) {
            PrepareCapabilitiesRecord(capabilities);
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        // A fault while touching the caller's record ends the query with the exception code, and
        // the lower stack does not see the IRP.
        return CompletePnpIrp(Irp, GetExceptionCode());
    }
    // The lower stack's answer is needed on the way back up, so the IRP goes down with a
    // completion routine rather than with its location skipped.
    return PassPnpIrpDownWithCompletion(Context, Irp, QueryCapabilitiesComplete, DeviceObject);
}

static NTSTATUS OnSurpriseRemoval(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    StopDeferredTimer(&Context->PresenceTimer);
    Context->IoState = IO_STATE_REJECT;
    SetPnpState(Context, PNP_STATE_SURPRISE_REMOVED);
    CancelWaitWakeIfEnabled(Context);
    // Called directly, without the wake and resume steps of StopSelectiveSuspendFor, because the
    // hardware is already gone. Draining and destruction are left to OnRemove.
    StopSelectiveSuspend(Context, Context->Driver, SS_FLAG_REMOVAL);
    Context->UsbRequestsRefused = 1;
    // The hook replaces the default, so a driver that supplies one has to delete the device names
    // itself if they should go.
    if (Context->Personality->SurpriseRemoval != NULL) {
        Context->Personality->SurpriseRemoval(DeviceObject);
    } else {
        DeleteDeviceNames(Context);
    }
    ReleaseHeldIrps(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return SkipLocationAndPassDown(Context, Irp);
}

// A hook that answers for the device puts a success status into the IRP,
// which goes on to the lower stack either way.
static NTSTATUS SkipLocationAndPassDownAfterHook(DeviceContext *Context, PIRP Irp, NTSTATUS HookStatus)
{
    // A failing hook leaves the status the IRP arrived with, so the lower drivers see the request
    // as unanswered.
    if (NT_SUCCESS(HookStatus)) {
        Irp->IoStatus.Status = HookStatus;
    }
    return SkipLocationAndPassDown(Context, Irp);
}

static NTSTATUS OnOtherMinor(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    const DriverPersonality *personality = Context->Personality;
    switch (Stack->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return OnQueryDeviceRelations(Context, Irp, Stack);
    case IRP_MN_QUERY_INTERFACE:
        if (personality->QueryInterface != NULL) {
            return SkipLocationAndPassDownAfterHook(Context, Irp, personality->QueryInterface(Context, Irp, Stack));
        }
        return SkipLocationAndPassDown(Context, Irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return OnQueryCapabilities(DeviceObject, Context, Irp, Stack);
    case IRP_MN_QUERY_ID:
        if (personality->QueryId != NULL) {
            // This hook owns the IRP and must complete it or pass it down itself, unlike the
            // interface and device-state hooks, after which the IRP is passed down here.
            return personality->QueryId(DeviceObject, Irp, Stack);
        }
        return SkipLocationAndPassDown(Context, Irp);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        if (personality->PnpDeviceState != NULL) {
            return SkipLocationAndPassDownAfterHook(Context, Irp,
                                                    personality->PnpDeviceState(DeviceObject, Irp, Stack));
        }
        return SkipLocationAndPassDown(Context, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        return OnSurpriseRemoval(DeviceObject, Context, Irp);
    default:
        return SkipLocationAndPassDown(Context, Irp);
    }
}

// The seven handlers stand in the order of the PnP minor codes 0 to 6, from IRP_MN_START_DEVICE to
// IRP_MN_CANCEL_STOP_DEVICE; OnRemove, for example, is at index 2, the value of
// IRP_MN_REMOVE_DEVICE. Keep that order when changing the table.
static const PnpHandlerTable FrameworkPnpTable = {
    {OnStart, OnQueryRemove, OnRemove, OnCancelRemove, OnStop, OnQueryStop, OnCancelStop},
    OnOtherMinor,
};

NTSTATUS FrameworkPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunPnpHandler(DeviceObject, Irp, &FrameworkPnpTable);
}
