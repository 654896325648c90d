// Selective suspend, coming back: leaving suspend when a request, a system
// power IRP, a stop or a removal needs the device, the deferred resume of
// the driver, and the flag-word bookkeeping around each request.
#include "framework_internal.h"

namespace {

// Brings a device back from selective suspend and keeps its flag word in step around requests.
// WakeForRequest stops the suspend through StopSelectiveSuspend, runs a deferred resume, or
// cancels a pending idle request; stopping and cancelling both go through CancelIdleAndPowerUp.
// While SelectiveSuspendFlags is 0, waking, stopping and restarting do nothing. ResumeDeferred is
// taken by an interlocked exchange, so one path alone runs the driver's resume.
BOOLEAN SelectiveSuspendActive(const DeviceContext *Context, const DriverContext *Driver)
{
    return Driver != NULL && Context->CurrentSystemState != SYSTEM_STATE_SHUTDOWN &&
           Driver->OsVersion >= OS_VERSION_SELECTIVE_SUSPEND && Context->SelectiveSuspendFlags != 0;
}

} // namespace

VOID SetIoStateAfterResume(DeviceContext *Context)
{
    // All three conditions must hold to reject: after PowerSystemSleeping3 with EnableCR6394
    // nonzero, an idle state other than IDLE_STATE_NONE still gives IO_STATE_ACCEPT.
    if (Context->EnableCR6394 != 0 && Context->PreviousSystemState == PowerSystemSleeping3 &&
        Context->IdleState == IDLE_STATE_NONE) {
        Context->IoState = IO_STATE_REJECT;
    } else {
        Context->IoState = IO_STATE_ACCEPT;
    }
}

VOID CancelIdleAndPowerUp(DeviceContext *Context)
{
    // This snapshot steers the whole call, so a caller's stop bits must be in the word beforehand.
    ULONG flags = Context->SelectiveSuspendFlags;
    if (flags == 0) {
        return;
    }
    // Of overlapping callers, only the one that gets 1 may request power; a second gets 2 and
    // fails the test below.
    LONG completions = InterlockedIncrement(&Context->IdleCompletionsInProgress);
    // Saved before the overwrite, because the branches below depend on how far the suspend had
    // got.
    ULONG before = Context->IdleState;
    Context->IdleState = IDLE_STATE_CANCELLING;
    BOOLEAN waitsForD0 = (flags & SS_FLAG_ARM_TIMER) != 0;
    BOOLEAN downByUs = Context->RequestedDeviceState == Context->IdleDeviceState;
    if (Context->CurrentDeviceState != PowerDeviceD0 && before >= IDLE_STATE_POWERING_DOWN && completions == 1 &&
        downByUs) {
        if (waitsForD0) {
            // Cleared before the request, so a power-up that finishes at once cannot have its
            // signal wiped out.
            KeClearEvent(&Context->PowerUpDone);
        }
        if (!RequestSuspendPowerUp(Context, Context->IdleDeviceState)) {
            // With the request failed, the event is set here so that StopSelectiveSuspend does not
            // wait on it without end.
            KeSetEvent(&Context->PowerUpDone, IO_NO_INCREMENT, FALSE);
            LogStateEvent(&Context->History, 0, NULL, 0, SiteIdleCancel);
        }
    } else if (Context->CurrentDeviceState == PowerDeviceD0 && waitsForD0) {
        if (before > IDLE_STATE_SUBMITTED && downByUs) {
            // The idle callback is taking the device down right now; it
            // brings it back once down and signals the event then.
            KeClearEvent(&Context->PowerUpDone);
        } else {
            KeSetEvent(&Context->PowerUpDone, IO_NO_INCREMENT, FALSE);
        }
    }
    // The idle IRP is left alone when SS_FLAG_WOKEN is the only masked bit set.
    if ((flags & SS_WOKEN_OR_AGGREGATED) != SS_FLAG_WOKEN) {
        // The exchange gives the IRP to a single caller; a later one gets NULL.
        PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Context->IdleRequestIrp, NULL);
        if (irp != NULL) {
            IoCancelIrp(irp);
            // This share is dropped only after IoCancelIrp, which keeps the IRP valid even if it
            // completes inside that call. Whoever reaches 0 frees it.
            if (InterlockedDecrement(&Context->IdleIrpOwners) == 0) {
                IoFreeIrp(irp);
                KeSetEvent(&Context->IdleRequestDone, IO_NO_INCREMENT, FALSE);
            }
        }
    }
    InterlockedDecrement(&Context->IdleCompletionsInProgress);
}

VOID StopSelectiveSuspend(DeviceContext *Context, DriverContext *Driver, ULONG Bits)
{
    if (Driver == NULL || Driver->OsVersion < OS_VERSION_SELECTIVE_SUSPEND || Context->SelectiveSuspendFlags == 0) {
        return;
    }
    SetSuspendFlags(Context, Bits);
    LogStateEvent(&Context->History, 0, NULL, Bits, SiteIdleStop);
    CancelIdleAndPowerUp(Context);
    // Tests the whole word, not Bits, so a stop bit set earlier also brings the waits. They have
    // no time-out, so the caller must be able to block.
    if ((Context->SelectiveSuspendFlags & SS_STOP_BITS) != 0) {
        CancelDeferredTimer(&Context->IdleTimer);
        KeWaitForSingleObject(&Context->IdleWorkDone, Executive, KernelMode, FALSE, NULL);
        KeWaitForSingleObject(&Context->IdleRequestDone, Executive, KernelMode, FALSE, NULL);
        KeWaitForSingleObject(&Context->ResumeDone, Executive, KernelMode, FALSE, NULL);
        KeWaitForSingleObject(&Context->PowerUpDone, Executive, KernelMode, FALSE, NULL);
    }
    // A woken device keeps its bits past this call; ClearWakeFlag later removes SS_FLAG_WOKEN.
    if ((Context->SelectiveSuspendFlags & SS_FLAG_WOKEN) == 0) {
        ClearSuspendFlags(Context, Bits);
    }
    if ((Context->SelectiveSuspendFlags & SS_STOP_BITS) == 0) {
        Context->SelectiveSuspendFlags = 0;
    }
}

// Woke is only ever set to 1 here, so the caller must initialise it to 0.
VOID WakeForRequest(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, DriverContext *Driver, PUCHAR Woke)
{
    if (!SelectiveSuspendActive(Context, Driver)) {
        return;
    }
    ULONG idleState = Context->IdleState;
    BOOLEAN downByUs = Context->RequestedDeviceState == Context->IdleDeviceState;
    // Also while the idle callback is still taking the device down: the
    // request would otherwise find it held with nobody to wake it.
    if (idleState != IDLE_STATE_NONE && downByUs &&
        (Context->CurrentDeviceState == Context->IdleDeviceState || idleState == IDLE_STATE_POWERING_DOWN)) {
        *Woke = 1;
        StopSelectiveSuspend(Context, Driver, SS_FLAG_WOKEN);
        return;
    }
    if (Context->CurrentDeviceState == PowerDeviceD0 && Context->ResumePending) {
        // Competes with FinishPendingResume for the same resume: the exchange returns 1 to just
        // one of them.
        if (InterlockedExchange((LONG volatile *)&Context->ResumeDeferred, 0) == 1) {
            ResumeAfterPowerUp(DeviceObject, Context);
            return;
        }
    }
    if (Context->CurrentDeviceState == PowerDeviceD0 && !downByUs && Context->IdleRequestPending &&
        Context->IdleRequestIrp != NULL && (Context->SelectiveSuspendFlags & SS_FLAG_AGGREGATED) == 0) {
        LogStateEvent(&Context->History, 0, NULL, 0, SiteIdleWakeCancel);
        CancelIdleAndPowerUp(Context);
    }
}

VOID ResumeAfterPowerUp(PDEVICE_OBJECT DeviceObject, DeviceContext *Context)
{
    if (Context->Personality->DevicePower != NULL) {
        Context->ResumeWhileOpen = 1;
        Context->Personality->DevicePower(DeviceObject, PowerDeviceD0);
        Context->ResumeWhileOpen = 0;
    }
    // The pending mark and the I/O state are settled before the held IRPs are released, so these
    // meet the new state.
    Context->ResumePending = 0;
    SetIoStateAfterResume(Context);
    ReleaseHeldIrps(DeviceObject);
}

VOID FinishPendingResume(PDEVICE_OBJECT DeviceObject, DeviceContext *Context)
{
    // The exchange comes last: if an earlier condition fails, ResumeDeferred stays set for a later
    // attempt.
    if (Context->Driver != NULL && Context->CurrentSystemState != SYSTEM_STATE_SHUTDOWN &&
        Context->Driver->OsVersion >= OS_VERSION_SELECTIVE_SUSPEND && Context->CurrentDeviceState == PowerDeviceD0 &&
        Context->ResumePending && InterlockedExchange((LONG volatile *)&Context->ResumeDeferred, 0) == 1) {
        ResumeAfterPowerUp(DeviceObject, Context);
    }
}

VOID QueueResumeWork(DeviceContext *Context)
{
    if (Context->ResumeWorkRoutine != NULL) {
        // Passing ResumeDone ties this work to the event StopSelectiveSuspend waits on.
        QueueSuspendWork(Context, Context->ResumeWorkRoutine, &Context->ResumeDone, &Context->ResumeWorkInFlight);
    }
}

VOID ResumeWorkItem(PVOID WorkRecord)
{
    SelectiveSuspendWorkRecord *record = (SelectiveSuspendWorkRecord *)WorkRecord;
    DeviceContext *context = GetDeviceContext(record->DeviceObject);
    if ((context->SelectiveSuspendFlags & SS_FLAG_TIMER_STARTED) == 0 && context->ResumePending) {
        FinishPendingResume(record->DeviceObject, context);
    }
}

VOID ClearWakeFlag(DeviceContext *Context, DriverContext *Driver, UCHAR Woke)
{
    if (SelectiveSuspendActive(Context, Driver) && Woke) {
        ClearSuspendFlags(Context, SS_FLAG_WOKEN);
    }
}

VOID RestartIdleDetection(DeviceContext *Context, DriverContext *Driver, UCHAR Woke)
{
    if (!SelectiveSuspendActive(Context, Driver)) {
        return;
    }
    // Overwrites the whole word, dropping run-time bits that are not in the configured value.
    Context->SelectiveSuspendFlags = Context->SelectiveSuspendConfigured;
    if ((Context->SelectiveSuspendFlags & SS_FLAG_ARM_TIMER) != 0) {
        StartIdleTimer(Context);
    }
}
