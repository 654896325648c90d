// DeferredTimer: a KTIMER and its DPC, doing its work at DISPATCH_LEVEL or in
// a delayed work item. The in-flight counts make cancel and stop safe against
// an expiration that is already running.
#include "framework_internal.h"

static LARGE_INTEGER RelativeDueTime(ULONG Milliseconds)
{
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)Milliseconds * 10000;
    return due;
}

static BOOLEAN IsInitialised(const DeferredTimer *Timer)
{
    return Timer->DpcCallback != NULL;
}

static VOID SetTimerOnce(DeferredTimer *Timer, ULONG PeriodMs)
{
    InterlockedIncrement(&Timer->InFlight);
    if (KeSetTimer(&Timer->Timer, RelativeDueTime(PeriodMs), &Timer->Dpc)) {
        InterlockedDecrement(&Timer->InFlight);
    }
}

static VOID InitTimerObjects(DeferredTimer *Timer)
{
    Timer->InFlight = 0;
    Timer->WorkInFlight = 0;
    Timer->DpcRearm = 0;
    Timer->WorkRearm = 0;
    KeInitializeTimer(&Timer->Timer);
    KeInitializeDpc(&Timer->Dpc, DeferredTimerDpc, Timer);
}

NTSTATUS InitDeferredTimer(DeferredTimer *Timer, DeferredTimerCallback WorkCallback, PVOID WorkContext)
{
    InitTimerObjects(Timer);
    Timer->DpcCallback = DeferredTimerQueueWork;
    Timer->DpcContext = Timer;
    Timer->WorkCallback = WorkCallback;
    Timer->WorkContext = WorkContext;
    ExInitializeWorkItem(&Timer->WorkItem, DeferredTimerWorker, Timer);
    KeInitializeEvent(&Timer->WorkDone, NotificationEvent, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS InitDpcDeferredTimer(DeferredTimer *Timer, DeferredTimerCallback Callback, PVOID Context)
{
    InitTimerObjects(Timer);
    Timer->DpcCallback = Callback;
    Timer->DpcContext = Context;
    KeInitializeEvent(&Timer->WorkDone, NotificationEvent, TRUE);
    return STATUS_SUCCESS;
}

VOID ArmPeriodicTimer(DeferredTimer *Timer, ULONG PeriodMs)
{
    Timer->DpcRearm = 1;
    Timer->DpcPeriodMs = PeriodMs;
    SetTimerOnce(Timer, PeriodMs);
}

VOID CancelDeferredTimer(DeferredTimer *Timer)
{
    if (!IsInitialised(Timer)) {
        return;
    }
    Timer->DpcRearm = 0;
    if (KeCancelTimer(&Timer->Timer)) {
        InterlockedDecrement(&Timer->InFlight);
        return;
    }
    // The timer has expired. While its DPC is still queued and not yet
    // running it is taken off the queue: spinning for it instead would never
    // end when the DPC was queued on this processor and the caller runs at
    // DISPATCH_LEVEL, since the DPC cannot run until the caller returns.
    if (KeRemoveQueueDpc(&Timer->Dpc)) {
        InterlockedDecrement(&Timer->InFlight);
        return;
    }
    while (Timer->InFlight != 0) {
        KeStallExecutionProcessor(10);
    }
    KeStallExecutionProcessor(100);
}

VOID StopDeferredTimer(DeferredTimer *Timer)
{
    if (!IsInitialised(Timer)) {
        return;
    }
    Timer->WorkRearm = 0;
    CancelDeferredTimer(Timer);
    if (Timer->WorkInFlight != 0) {
        KeWaitForSingleObject(&Timer->WorkDone, Executive, KernelMode, FALSE, NULL);
        LARGE_INTEGER settle;
        settle.QuadPart = -1000000;
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
    }
}

VOID DeferredTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    DeferredTimer *timer = (DeferredTimer *)DeferredContext;
    if (timer->DpcCallback != NULL) {
        timer->DpcCallback(timer, timer->DpcContext);
    }
    if (timer->DpcRearm) {
        SetTimerOnce(timer, timer->DpcPeriodMs);
    }
    InterlockedDecrement(&timer->InFlight);
}

VOID DeferredTimerQueueWork(DeferredTimer *Timer, PVOID Context)
{
    InterlockedIncrement(&Timer->WorkInFlight);
    KeClearEvent(&Timer->WorkDone);
    ExQueueWorkItem(&Timer->WorkItem, DelayedWorkQueue);
}

VOID DeferredTimerWorker(PVOID Parameter)
{
    DeferredTimer *timer = (DeferredTimer *)Parameter;
    if (timer->WorkCallback != NULL) {
        timer->WorkCallback(timer, timer->WorkContext);
    }
    if (timer->WorkRearm) {
        SetTimerOnce(timer, timer->WorkPeriodMs);
    }
    // Only the last one out signals: a re-armed timer may have queued the
    // item again while this callback ran, and a stop must wait for that one
    // too.
    if (InterlockedDecrement(&timer->WorkInFlight) == 0) {
        KeSetEvent(&timer->WorkDone, IO_NO_INCREMENT, FALSE);
    }
}
