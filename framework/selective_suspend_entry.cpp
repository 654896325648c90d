// The selective-suspend entries that dispatch, AddDevice and PnP call, in
// their present form: the device is never put into selective suspend (the
// idle test always answers busy and no idle request is ever sent), so there
// is nothing to wake or resume. What they keep is the flag word's
// bookkeeping: the woken bit, the restart of detection and the stop bits.
#include "framework_internal.h"

static BOOLEAN SelectiveSuspendActive(const DeviceContext *Context, const DriverContext *Driver)
{
    return Driver != NULL && Context->CurrentSystemState != SYSTEM_STATE_SHUTDOWN &&
           Driver->OsVersion >= OS_VERSION_SELECTIVE_SUSPEND && Context->SelectiveSuspendFlags != 0;
}

VOID WakeForRequest(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, DriverContext *Driver, PUCHAR Woke)
{
    // Never suspended: the request finds the device awake.
    *Woke = 0;
}

VOID FinishPendingResume(PDEVICE_OBJECT DeviceObject, DeviceContext *Context)
{
    // No resume is ever deferred, so none is pending.
}

VOID ClearWakeFlag(DeviceContext *Context, DriverContext *Driver, UCHAR Woke)
{
    if (SelectiveSuspendActive(Context, Driver) && Woke) {
        Context->SelectiveSuspendFlags &= ~SS_FLAG_WOKEN;
    }
}

VOID RestartIdleDetection(DeviceContext *Context, DriverContext *Driver, UCHAR Woke)
{
    if (!SelectiveSuspendActive(Context, Driver)) {
        return;
    }
    Context->SelectiveSuspendFlags = Context->SelectiveSuspendConfigured;
    if ((Context->SelectiveSuspendFlags & SS_FLAG_ARM_TIMER) != 0) {
        StartIdleTimer(Context);
    }
}

VOID StartIdleTimer(DeviceContext *Context)
{
    // Marks detection started; the idle timer itself is not armed, since a
    // tick could only find the device busy.
    Context->SelectiveSuspendFlags |= SS_FLAG_TIMER_STARTED;
}

VOID StopSelectiveSuspend(DeviceContext *Context, DriverContext *Driver, ULONG Bits)
{
    if (Driver == NULL || Driver->OsVersion < OS_VERSION_SELECTIVE_SUSPEND || Context->SelectiveSuspendFlags == 0) {
        return;
    }
    Context->SelectiveSuspendFlags |= Bits;
    if ((Context->SelectiveSuspendFlags & SS_STOP_BITS) != 0) {
        CancelDeferredTimer(&Context->IdleTimer);
    }
}

VOID IdleTimerCallback(DeferredTimer *Timer, PVOID DeviceObject)
{
    // The idle timer is never armed in this form.
}

BOOLEAN IsDeviceIdle(DeviceContext *Context)
{
    return FALSE;
}

VOID IdleWorkItem(PVOID WorkRecord)
{
    // Never queued: no idle tick ever finds the device idle.
}

VOID ResumeWorkItem(PVOID WorkRecord)
{
    // Never queued: the device is never suspended.
}
