// Selective suspend, going down: the idle timer and idle test, the idle
// notification request sent to the device below, the idle callback that
// puts the device in its idle D-state, and the completions that bring it
// back when the request ends.
#include "framework_internal.h"

namespace {

// Takes an idle device down and brings it back. A timer tick queues IdleWorkItem, which sends the
// idle request through SubmitIdleRequest; the bus driver answers by calling IdleCallback, which
// powers the device down and waits for that to finish. When the request completes,
// IdleRequestComplete asks for D0 if needed, frees the request and restarts the timer. IdleLock
// guards the request's fields and the steps of IdleState that race with a cancel, while
// RequestedDeviceState decides which path may request the power-up.
#define IDLE_CALLBACK_INFO_LENGTH 16

// The idle callback's wait for its device power request.
struct IdlePowerWaitRecord {
    DeviceContext *Context;
    PKEVENT Done;
    // Written before Done is signalled, so it is valid once the wait has returned.
    NTSTATUS Status;
};

// Runs one queued item and undoes what QueueSuspendWork set up. The device reference goes last,
// because the lock and the counter belong to the device.
VOID SuspendWorkDispatch(PDEVICE_OBJECT DeviceObject, PVOID Parameter)
{
    SelectiveSuspendWorkRecord *record = (SelectiveSuspendWorkRecord *)Parameter;
    record->Routine(record);
    DeviceContext *context = GetDeviceContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&context->IdleLock, &irql);
    // Only the last item of its kind out signals: a stop waits for all.
    if (--*record->InFlight == 0) {
        KeSetEvent(record->Done, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&context->IdleLock, irql);
    IoFreeWorkItem(record->WorkItem);
    ExFreePoolWithTag(record, FRAMEWORK_POOL_TAG);
    ObDereferenceObject(DeviceObject);
}

// Tested by the timer tick and again by the work item. The null checks must stay ahead of the
// CanIdle call. A routine such as IsDeviceIdle changes its counters when asked, so extra calls are
// not free of effect.
BOOLEAN ReadyForIdle(DeviceContext *Context)
{
    return Context->CurrentDeviceState == PowerDeviceD0 && Context->AgreedDeviceState == PowerDeviceD0 &&
           Context->CanIdle != NULL && Context->IdleWorkRoutine != NULL && Context->CanIdle(Context) &&
           Context->IdleState == IDLE_STATE_NONE;
}

VOID IdleDevicePowerComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                             PIO_STATUS_BLOCK IoStatus)
{
    IdlePowerWaitRecord *record = (IdlePowerWaitRecord *)Context;
    record->Status = IoStatus->Status;
    // The record lives on the waiting callback's stack: signalling it is
    // the last touch.
    KeSetEvent(record->Done, IO_NO_INCREMENT, FALSE);
}

// Takes back a request that was not sent, so no completion routine will free it. Either pointer
// may be NULL after a failed allocation. It takes IdleLock itself, so the caller must not hold it.
VOID UndoIdleRequest(DeviceContext *Context, PIRP Irp, PUSB_IDLE_CALLBACK_INFO Info)
{
    KIRQL irql;
    KeAcquireSpinLock(&Context->IdleLock, &irql);
    Context->IdleCallbackInfo = NULL;
    Context->IdleRequestIrp = NULL;
    KeSetEvent(&Context->IdleRequestDone, IO_NO_INCREMENT, FALSE);
    InterlockedExchange((LONG volatile *)&Context->IdleRequestPending, 0);
    KeReleaseSpinLock(&Context->IdleLock, irql);
    if (Info != NULL) {
        ExFreePoolWithTag(Info, FRAMEWORK_POOL_TAG);
    }
    if (Irp != NULL) {
        IoFreeIrp(Irp);
    }
}

} // namespace

// Returns FALSE with the counter and event unchanged if memory runs out. Done and InFlight must
// belong together and outlive the item, since the dispatch routine uses both.
BOOLEAN QueueSuspendWork(DeviceContext *Context, PWORKER_THREAD_ROUTINE Routine, PKEVENT Done, LONG *InFlight)
{
    SelectiveSuspendWorkRecord *record =
        (SelectiveSuspendWorkRecord *)AllocateZeroedPool(sizeof(SelectiveSuspendWorkRecord), FRAMEWORK_POOL_TAG);
    if (record == NULL) {
        return FALSE;
    }
    record->WorkItem = IoAllocateWorkItem(Context->DeviceObject);
    if (record->WorkItem == NULL) {
        ExFreePoolWithTag(record, FRAMEWORK_POOL_TAG);
        return FALSE;
    }
    // Keeps the device object alive until SuspendWorkDispatch has finished with it.
    ObReferenceObject(Context->DeviceObject);
    record->DeviceObject = Context->DeviceObject;
    record->Routine = Routine;
    record->Done = Done;
    record->InFlight = InFlight;
    KIRQL irql;
    KeAcquireSpinLock(&Context->IdleLock, &irql);
    // The first item clears the event and the last one out sets it. With two items the count goes
    // 0, 1, 2, 1, 0: cleared at the first step, set at the last. Counting comes before queuing
    // because the item may run at once.
    if (++*InFlight == 1) {
        KeClearEvent(Done);
    }
    KeReleaseSpinLock(&Context->IdleLock, irql);
    IoQueueWorkItem(record->WorkItem, SuspendWorkDispatch, DelayedWorkQueue, record);
    return TRUE;
}

// The flag makes repeated calls harmless: a running first interval is not restarted. Once
// IsDeviceIdle has cleared the flag, another call arms the timer afresh.
VOID StartIdleTimer(DeviceContext *Context)
{
    if ((Context->SelectiveSuspendFlags & SS_FLAG_TIMER_STARTED) != 0) {
        return;
    }
    SetSuspendFlags(Context, SS_FLAG_TIMER_STARTED);
    ArmPeriodicTimer(&Context->IdleTimer, Context->IdleIntervalMs);
}

VOID IdleTimerCallback(DeferredTimer *Timer, PVOID DeviceObject)
{
    DeviceContext *context = GetDeviceContext((PDEVICE_OBJECT)DeviceObject);
    // One idle work item at a time: a tick that finds one still queued or
    // running leaves it be.
    if (ReadyForIdle(context) && context->IdleWorkInFlight == 0) {
        // A failure to queue needs no handling, as the timer is periodic and the next tick tries
        // again.
        QueueSuspendWork(context, context->IdleWorkRoutine, &context->IdleWorkDone, &context->IdleWorkInFlight);
    }
}

// Answers from the current counters and then ages them. The first call after a timer start clears
// the started flag and keeps CreateCount; later calls reset it. With CreateCount 3 and nothing
// else busy, the first two calls say busy, the second sets the count to 0, and the third says
// idle.
BOOLEAN IsDeviceIdle(DeviceContext *Context)
{
    ULONG flags = Context->SelectiveSuspendFlags;
    BOOLEAN idle =
        flags != 0 && (flags & SS_IDLE_BUSY_BITS) == 0 && Context->OpenCount == 0 && Context->CreateCount <= 1;
    if ((flags & SS_FLAG_TIMER_STARTED) != 0) {
        ClearSuspendFlags(Context, SS_FLAG_TIMER_STARTED);
    } else {
        Context->CreateCount = 0;
    }
    return idle;
}

VOID IdleWorkItem(PVOID WorkRecord)
{
    SelectiveSuspendWorkRecord *record = (SelectiveSuspendWorkRecord *)WorkRecord;
    DeviceContext *context = GetDeviceContext(record->DeviceObject);
    // Tested again because the device may have been used between the tick and this thread.
    if (ReadyForIdle(context)) {
        SubmitIdleRequest(context, NULL, NULL);
    }
}

// Null arguments select IdleRequestComplete and IdleCallback. At most one request is out at a
// time. A status that is not a success means that no request is pending from this call.
NTSTATUS SubmitIdleRequest(DeviceContext *Context, PIO_COMPLETION_ROUTINE Completion, USB_IDLE_CALLBACK Callback)
{
    if (Context->CurrentDeviceState != PowerDeviceD0) {
        return STATUS_POWER_STATE_INVALID;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Context->IdleLock, &irql);
    // The exchange claims the single request slot; a second caller finds 1 and gets
    // STATUS_DEVICE_BUSY.
    if (InterlockedExchange((LONG volatile *)&Context->IdleRequestPending, 1) == 1) {
        KeReleaseSpinLock(&Context->IdleLock, irql);
        return STATUS_DEVICE_BUSY;
    }
    KeClearEvent(&Context->IdleRequestDone);
    PUSB_IDLE_CALLBACK_INFO info =
        (PUSB_IDLE_CALLBACK_INFO)AllocateZeroedPool(sizeof(USB_IDLE_CALLBACK_INFO), FRAMEWORK_POOL_TAG);
    // The IRP has stack locations for the lower drivers only, so its completion routine gets no
    // device object and works from Context.
    PIRP irp = IoAllocateIrp(Context->LowerDeviceObject->StackSize, FALSE);
    if (info == NULL || irp == NULL) {
        // Released first because UndoIdleRequest acquires the same lock, and a spin lock cannot be
        // taken twice.
        KeReleaseSpinLock(&Context->IdleLock, irql);
        UndoIdleRequest(Context, irp, info);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    info->IdleCallback = Callback != NULL ? Callback : IdleCallback;
    info->IdleContext = Context;
    Context->IdleCallbackInfo = info;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.Type3InputBuffer = info;
    next->Parameters.DeviceIoControl.InputBufferLength = IDLE_CALLBACK_INFO_LENGTH;
    IoSetCompletionRoutine(irp, Completion != NULL ? Completion : IdleRequestComplete, Context, TRUE, TRUE, TRUE);
    Context->IdleRequestIrp = irp;
    // Two parties may let go of the IRP: its completion, and whoever takes IdleRequestIrp out of
    // the context. ReleaseIdleRequest uses the count to find the last one.
    InterlockedExchange(&Context->IdleIrpOwners, 2);
    KeReleaseSpinLock(&Context->IdleLock, irql);

    // Checked again now that the request is visible in the context, in case the device became busy
    // or left D0 in the meantime.
    if ((Context->CanIdle != NULL && !Context->CanIdle(Context)) || Context->CurrentDeviceState != PowerDeviceD0) {
        UndoIdleRequest(Context, irp, info);
        return STATUS_UNSUCCESSFUL;
    }
    CancelDeferredTimer(&Context->IdleTimer);
    // Set before the call, because the lower driver may run the idle callback before IoCallDriver
    // returns and EnterIdlePowerDown insists on this state.
    Context->IdleState = IDLE_STATE_SUBMITTED;
    LogStateEvent(&Context->History, 0, irp, 0, SiteIdleRequestSent);
    NTSTATUS status = IoCallDriver(Context->LowerDeviceObject, irp);
    // A pending request counts as success. On failure the completion routine has already released
    // the IRP, so the log entry gets NULL instead of the pointer.
    if (!NT_SUCCESS(status)) {
        Context->IdleState = IDLE_STATE_NONE;
        LogStateEvent(&Context->History, 0, NULL, (ULONG64)(ULONG)status, SiteIdleRequestFailed);
    }
    return status;
}

// Called by the bus driver when the device may go down. A device that is not started is left
// alone.
VOID IdleCallback(PVOID Context)
{
    DeviceContext *context = (DeviceContext *)Context;
    if (context->PnpState != PNP_STATE_STARTED) {
        return;
    }
    // The wait-wake must be pending before the device leaves D0, or the device could not signal a
    // wake from its idle state.
    if (context->WakeEnabled == 1) {
        ArmWaitWake(context);
    }
    if (!EnterIdlePowerDown(context)) {
        LogStateEvent(&context->History, 0, NULL, 0, SiteIdleCallbackDone);
        return;
    }
    PowerDownForIdle(context);
}

BOOLEAN EnterIdlePowerDown(DeviceContext *Context)
{
    // Going down only while the request is still out: a request that came
    // meanwhile has cancelled it and must find the device in D0.
    KIRQL irql;
    KeAcquireSpinLock(&Context->IdleLock, &irql);
    BOOLEAN stillIdle = Context->IdleState == IDLE_STATE_SUBMITTED && Context->IdleRequestIrp != NULL;
    if (stillIdle) {
        Context->IdleState = IDLE_STATE_POWERING_DOWN;
        // Puts the idle state into the token that RequestSuspendPowerUp later exchanges for D0.
        Context->RequestedDeviceState = Context->IdleDeviceState;
    }
    KeReleaseSpinLock(&Context->IdleLock, irql);
    return stillIdle;
}

// Does not return until the power-down has ended, since the event and the record are on this
// stack. Must run at passive level.
VOID PowerDownForIdle(DeviceContext *Context)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IdlePowerWaitRecord record = {Context, &done, STATUS_SUCCESS};
    POWER_STATE state;
    state.DeviceState = (DEVICE_POWER_STATE)Context->IdleDeviceState;
    LogPowerRequest(&Context->History, Context->DeviceObject, Context->PhysicalDeviceObject, 0, IRP_MN_SET_POWER,
                    state.DeviceState, 0, SiteIdlePowerDown);
    NTSTATUS status = PoRequestPowerIrp(Context->PhysicalDeviceObject, IRP_MN_SET_POWER, state, IdleDevicePowerComplete,
                                        &record, NULL);
    LogPowerRequest(&Context->History, Context->DeviceObject, Context->PhysicalDeviceObject, 0, IRP_MN_SET_POWER,
                    state.DeviceState, (ULONG64)(ULONG)status, SiteIdlePowerDownStatus);
    // A refused request runs no callback, so waiting for it would never end.
    if (NT_SUCCESS(status)) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = record.Status;
    }

    BOOLEAN powerUp = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&Context->IdleLock, &irql);
    if (!NT_SUCCESS(status)) {
        // The power-down failed, so the idle attempt is over and the token is cleared for the next
        // one.
        Context->IdleState = IDLE_STATE_NONE;
        Context->RequestedDeviceState = 0;
    } else if (Context->IdleState == IDLE_STATE_POWERING_DOWN) {
        Context->IdleState = IDLE_STATE_SUSPENDED;
    } else {
        // Cancelled while the device went down: nobody else brings it
        // back, since it was still in D0 when the cancel looked.
        powerUp = Context->CurrentDeviceState != PowerDeviceD0;
    }
    KeReleaseSpinLock(&Context->IdleLock, irql);
    LogStateEvent(&Context->History, 0, NULL, (ULONG64)(ULONG)status, SiteIdleCallbackDone);
    // If another path has already exchanged the token, RequestSuspendPowerUp returns FALSE and
    // that path's completion signals PowerUpDone.
    if (!powerUp || !RequestSuspendPowerUp(Context, Context->IdleDeviceState)) {
        // A stop waiting for the device to be back must not hang.
        if (!NT_SUCCESS(status) || Context->CurrentDeviceState == PowerDeviceD0) {
            KeSetEvent(&Context->PowerUpDone, IO_NO_INCREMENT, FALSE);
        }
    }
}

// Completion must end in WakePowerUpComplete or do the same work, because it inherits the I/O
// reference taken here. The reference comes before the request, as the completion may run before
// PoRequestPowerIrp returns.
BOOLEAN RequestPolicyPowerUp(DeviceContext *Context, PREQUEST_POWER_COMPLETE Completion, BOOLEAN MarkFlag, ULONG Site)
{
    AcquireIoReference(Context);
    if (MarkFlag) {
        SetSuspendFlags(Context, SS_FLAG_POWERING_UP);
    }
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    LogPowerRequest(&Context->History, Context->DeviceObject, Context->PhysicalDeviceObject, 0, IRP_MN_SET_POWER,
                    PowerDeviceD0, 0, Site);
    NTSTATUS status =
        PoRequestPowerIrp(Context->PhysicalDeviceObject, IRP_MN_SET_POWER, state, Completion, Context, NULL);
    LogPowerRequest(&Context->History, Context->DeviceObject, Context->PhysicalDeviceObject, 0, IRP_MN_SET_POWER,
                    PowerDeviceD0, (ULONG64)(ULONG)status, Site);
    // No completion will run, so the token, the flag and the reference are all given back here.
    if (!NT_SUCCESS(status)) {
        Context->RequestedDeviceState = 0;
        ClearSuspendFlags(Context, SS_FLAG_POWERING_UP);
        ReleaseIoReference(Context);
        return FALSE;
    }
    return TRUE;
}

// Expected is the value the caller saw in RequestedDeviceState. With D2 (3) expected, the first
// caller changes 3 to D0 (1) and makes the request; a second one finds 1 and gets FALSE. FALSE
// also covers a request the power manager refused.
BOOLEAN RequestSuspendPowerUp(DeviceContext *Context, ULONG Expected)
{
    // The requested state is the token: only one of the paths that may
    // bring the device back makes the request.
    if (Expected == PowerDeviceD0 || (ULONG)InterlockedCompareExchange((LONG volatile *)&Context->RequestedDeviceState,
                                                                       PowerDeviceD0, (LONG)Expected) != Expected) {
        return FALSE;
    }
    return RequestPolicyPowerUp(Context, IdlePowerUpComplete, TRUE, SiteIdlePowerUp);
}

// Frees the callback information and lets go of the IRP, which is freed by the last party that
// still needs it.
VOID ReleaseIdleRequest(DeviceContext *Context, PIRP Irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&Context->IdleLock, &irql);
    PUSB_IDLE_CALLBACK_INFO info = Context->IdleCallbackInfo;
    Context->IdleCallbackInfo = NULL;
    PIRP held = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Context->IdleRequestIrp, NULL);
    InterlockedExchange((LONG volatile *)&Context->IdleRequestPending, 0);
    KeReleaseSpinLock(&Context->IdleLock, irql);
    if (info != NULL) {
        ExFreePoolWithTag(info, FRAMEWORK_POOL_TAG);
    }
    // If the pointer was still in the context, nobody else has the IRP and it is freed at once.
    // Otherwise the count goes from 2 to 1 for the first party, which leaves the IRP alone, and to
    // 0 for the second, which frees it.
    if (held != NULL || InterlockedDecrement(&Context->IdleIrpOwners) == 0) {
        IoFreeIrp(Irp);
        KeSetEvent(&Context->IdleRequestDone, IO_NO_INCREMENT, FALSE);
    }
}

// These statuses mean that the request was turned down. IdleRequestComplete then asks for no
// power-up, and the timer stays off so that the same request is not repeated at every interval.
BOOLEAN IsHubRefusal(NTSTATUS Status)
{
    return Status == STATUS_POWER_STATE_INVALID || Status == STATUS_INVALID_DEVICE_STATE;
}

VOID NoteIdleRequestCompleted(DeviceContext *Context, NTSTATUS Status)
{
    LogStateEvent(&Context->History, 0, NULL, (ULONG64)(ULONG)Status, SiteIdleRequestCompleted);
    // A state already reset to none stays none.
    if (Context->IdleState != IDLE_STATE_NONE) {
        Context->IdleState = IDLE_STATE_COMPLETED;
    }
    if (Status == STATUS_DELETE_PENDING) {
        SetSuspendFlags(Context, SS_FLAG_REMOVAL);
    }
}

VOID RestartIdleTimerAfterRequest(DeviceContext *Context, NTSTATUS Status)
{
    if (Context->SelectiveSuspendFlags != 0 && Context->PnpState == PNP_STATE_STARTED &&
        Status != STATUS_DELETE_PENDING && !IsHubRefusal(Status)) {
        // Arms the timer directly, because StartIdleTimer would return early if the flag were
        // still set.
        SetSuspendFlags(Context, SS_FLAG_TIMER_STARTED);
        ArmPeriodicTimer(&Context->IdleTimer, Context->IdleIntervalMs);
    }
}

// Runs when the idle request ends for whatever reason: cancelled, refused or completed. It decides
// on the power-up before releasing the request, so a waiter on IdleRequestDone finds that decision
// made.
NTSTATUS IdleRequestComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    DeviceContext *context = (DeviceContext *)Context;
    NTSTATUS status = Irp->IoStatus.Status;
    LONG completions = InterlockedIncrement(&context->IdleCompletionsInProgress);
    NoteIdleRequestCompleted(context, status);
    ULONG requested = context->RequestedDeviceState;
    BOOLEAN poweringUp = FALSE;
    // No power-up if the system has agreed to something deeper than the idle state: with idle D2
    // (3) and agreed D3 (4), the test 4 <= 3 fails. The count lets only the first of overlapping
    // completions ask.
    if (!IsHubRefusal(status) && context->AgreedDeviceState <= context->IdleDeviceState &&
        context->CurrentDeviceState <= context->IdleDeviceState && completions == 1 &&
        context->CurrentDeviceState != PowerDeviceD0 && requested != PowerDeviceD0) {
        // The value read above serves as the expected token, so if another path has changed it
        // since, the exchange fails and no second request is made.
        poweringUp = RequestSuspendPowerUp(context, requested);
    }
    if (!poweringUp) {
        // With a power-up under way, IdlePowerUpComplete resets the state instead, so no new idle
        // attempt starts before the device is back.
        context->IdleState = IDLE_STATE_NONE;
    }

    ReleaseIdleRequest(context, Irp);
    if (context->ResumePending) {
        QueueResumeWork(context);
    }
    RestartIdleTimerAfterRequest(context, status);
    InterlockedDecrement(&context->IdleCompletionsInProgress);
    // The IRP is the driver's own and may already be freed, so the I/O manager must not go on with
    // it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID IdlePowerUpComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus)
{
    DeviceContext *context = (DeviceContext *)Context;
    // Reset before the shared part signals PowerUpDone, so a stop that wakes up sees no idle
    // attempt.
    context->IdleState = IDLE_STATE_NONE;
    WakePowerUpComplete(DeviceObject, MinorFunction, PowerState, Context, IoStatus);
}

VOID WakePowerUpComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus)
{
    DeviceContext *context = (DeviceContext *)Context;
    // Zero means that no power request is under way, which frees the token whether or not the
    // power-up succeeded.
    context->RequestedDeviceState = 0;
    ClearSuspendFlags(context, SS_FLAG_POWERING_UP);
    LogStateEvent(&context->History, 0, NULL, (ULONG64)(ULONG)IoStatus->Status, SiteIdlePowerUpDone);
    // The power-up this machinery asked for has ended, whatever its
    // outcome: a stop that waits for it goes on. The reference goes last.
    if (context->SelectiveSuspendConfigured != 0) {
        KeSetEvent(&context->PowerUpDone, IO_NO_INCREMENT, FALSE);
    }
    ReleaseIoReference(context);
}
