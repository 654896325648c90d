// Device power IRPs: a low state is entered before the IRP goes down (the
// driver's hook first, the requests in flight drained), D0 after the lower
// drivers have powered up (the driver's hook last), and the device's I/O
// state follows.
#include "framework_internal.h"

namespace {

// The device-power hook, with the resume-hook flag raised for a D0 on an
// open device.
VOID CallDevicePowerHook(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, ULONG DeviceState)
{
    DeviceStateHook hook = Context->Personality->DevicePower;
    if (hook == NULL) {
        return;
    }
    BOOLEAN resume = Context->OpenCount != 0 && DeviceState == PowerDeviceD0;
    if (resume) {
        Context->ResumeWhileOpen = 1;
    }
    hook(DeviceObject, (DEVICE_POWER_STATE)DeviceState);
    if (resume) {
        Context->ResumeWhileOpen = 0;
    }
}

// Accepts requests again (or rejects them after S3 when so configured) and
// takes the reference under which the held ones are replayed.
VOID OpenForRequests(DeviceContext *Context)
{
    SetIoStateAfterResume(Context);
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    AcquireIoReference(Context);
    KeReleaseSpinLock(&Context->Lock, irql);
}

BOOLEAN StopWaitsForPowerUp(const DeviceContext *Context)
{
    ULONG flags = Context->SelectiveSuspendFlags;
    return (flags & SS_MODE_BITS) != 0 && (flags & SS_STOP_BITS) != 0;
}

VOID SignalPowerUpDoneForStop(DeviceContext *Context)
{
    if (StopWaitsForPowerUp(Context)) {
        LogStateEvent(&Context->History, 0, NULL, 0, SitePowerUpDoneAfterStop);
        KeSetEvent(&Context->PowerUpDone, IO_NO_INCREMENT, FALSE);
    }
}

// The D-state is the one the device is already in.
VOID StayInDeviceState(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, ULONG Phase, ULONG DeviceState,
                       BOOLEAN *Opened)
{
    if (DeviceState != Context->AgreedDeviceState && !Context->ResumePending && Context->ResumeDeferred == 0) {
        CallDevicePowerHook(DeviceObject, Context, DeviceState);
    }
    if (DeviceState == PowerDeviceD0 && !Context->ResumePending) {
        OpenForRequests(Context);
        *Opened = TRUE;
    }
    Context->AgreedDeviceState = DeviceState;
    ULONG flags = Context->SelectiveSuspendFlags;
    FinishPowerIrp(DeviceObject, Irp, Phase, STATUS_SUCCESS);
    if (DeviceState != PowerDeviceD0) {
        return;
    }
    if ((flags & SS_WOKEN_OR_AGGREGATED) == SS_FLAG_AGGREGATED) {
        CallDevicePowerHook(DeviceObject, Context, PowerDeviceD0);
    }
    if ((flags & SS_WOKEN_OR_AGGREGATED) != 0 && (flags & SS_GOING_AWAY_BITS) != 0) {
        LogStateEvent(&Context->History, 0, NULL, flags, SiteIdleCancel);
        CancelIdleAndPowerUp(Context);
        KeSetEvent(&Context->PowerUpDone, IO_NO_INCREMENT, FALSE);
    }
}

// The framework's record of the device's D-state, and the power manager's.
VOID EnterDeviceState(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, ULONG DeviceState)
{
    Context->AgreedDeviceState = DeviceState;
    Context->CurrentDeviceState = DeviceState;
    if (Context->Driver->PoSetPowerState != NULL) {
        POWER_STATE state;
        state.DeviceState = (DEVICE_POWER_STATE)DeviceState;
        Context->Driver->PoSetPowerState(DeviceObject, DevicePowerState, state);
    }
}

// The end of a low state's first phase, as FinishPowerIrp passes it down,
// but with the power reference kept until the lower drivers are done with
// it: their failure is undone by DevicePowerDownComplete.
VOID PassLowStateDown(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    StartNextPowerIrp(Context, Irp);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    LogIrpEvent(&Context->History, Irp, 0, STATUS_SUCCESS, SitePowerFinished);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, DevicePowerDownComplete, DeviceObject, TRUE, TRUE, TRUE);
    CallPowerDriver(Context, Irp);
}

VOID ChangeDeviceState(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, ULONG Phase, ULONG DeviceState,
                       ULONG Current, BOOLEAN *Opened)
{
    ULONG flags = Context->SelectiveSuspendFlags;
    if (Current == Context->IdleDeviceState && DeviceState == PowerDeviceD0 && flags != 0 &&
        (flags & SS_FLAG_AGGREGATED) == 0 &&
        (Context->IdleState == IDLE_STATE_SUSPENDED || Context->IdleState == IDLE_STATE_CANCELLING) &&
        Context->IdleRequestPending) {
        // Selective suspend finishes this resume once its idle request ends.
        InterlockedExchange((LONG volatile *)&Context->ResumeDeferred, 1);
        Context->ResumePending = 1;
    } else if (Context->Personality->DevicePower != NULL) {
        InterlockedExchange((LONG volatile *)&Context->ResumeDeferred, 0);
        Context->ResumePending = 0;
        CallDevicePowerHook(DeviceObject, Context, DeviceState);
    }
    EnterDeviceState(DeviceObject, Context, DeviceState);
    if (DeviceState == PowerDeviceD0 && !Context->ResumePending) {
        OpenForRequests(Context);
        *Opened = TRUE;
    }
    if (Phase == POWER_PHASE_DOWN) {
        PassLowStateDown(DeviceObject, Context, Irp);
        return;
    }
    FinishPowerIrp(DeviceObject, Irp, Phase, STATUS_SUCCESS);
    if (DeviceState == PowerDeviceD0) {
        SignalPowerUpDoneForStop(Context);
    }
}

} // namespace

// A low state the lower drivers refuse leaves the device where it was: the
// framework's state, the driver (told the low state already) and the
// requests held by the drain go back to it, so that nothing waits for a D0
// that nobody will ask for.
VOID DevicePowerDownFailedWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    ULONG failed = (ULONG)IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
    KeWaitForSingleObject(&context->PowerMutex, Executive, KernelMode, FALSE, NULL);
    ULONG back = context->PreviousDeviceState;
    BOOLEAN opened = FALSE;
    if (context->CurrentDeviceState == failed && back != failed) {
        CallDevicePowerHook(DeviceObject, context, back);
        EnterDeviceState(DeviceObject, context, back);
        // Not after a removal has begun to reject requests.
        if (back == PowerDeviceD0 && context->IoState == IO_STATE_HOLD) {
            OpenForRequests(context);
            opened = TRUE;
        }
    }
    LogIrpEvent(&context->History, Irp, 0, (ULONG64)(ULONG)Irp->IoStatus.Status, SitePowerFailed);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    ReleasePowerReference(context);
    KeReleaseMutex(&context->PowerMutex, FALSE);
    if (opened) {
        ReleaseHeldIrps(DeviceObject);
        ReleaseIoReference(context);
    }
}

NTSTATUS DevicePowerDownComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)Context;
    DeviceContext *context = GetDeviceContext(device);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (!NT_SUCCESS(Irp->IoStatus.Status) &&
        QueuePowerWork(device, Irp, POWER_PHASE_UP, DevicePowerDownFailedWorker) == STATUS_PENDING) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    ReleasePowerReference(context);
    return STATUS_SUCCESS;
}

NTSTATUS DrainIoForPower(DeviceContext *Context, KIRQL Irql)
{
    // The power IRPs' references are given back while the wait lasts, so
    // that only other requests count. One that finishes meanwhile takes its
    // reference from the lent ones, and only those still lent come back:
    // the count of requests in flight stays exact.
    LONG lent = Context->PendingPowerCount;
    Context->IoState = IO_STATE_HOLD;
    for (LONG i = 0; i < lent; ++i) {
        ReleaseIoReference(Context);
    }
    Context->PowerReferencesLent += lent;
    KeReleaseSpinLock(&Context->Lock, Irql);

    KeWaitForSingleObject(&Context->QuietEvent, Executive, KernelMode, FALSE, NULL);

    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    for (LONG i = 0; i < Context->PowerReferencesLent; ++i) {
        AcquireIoReference(Context);
    }
    Context->PowerReferencesLent = 0;
    KeReleaseSpinLock(&Context->Lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS DeviceSetPower(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, ULONG DeviceState)
{
    Context->AgreedDeviceState = DeviceState;
    if (DeviceState == PowerDeviceD0) {
        return PassPowerIrpDown(Context, Irp, DevicePowerUpComplete);
    }
    NTSTATUS status = QueuePowerWork(DeviceObject, Irp, POWER_PHASE_DOWN, DeviceSetPowerWorker);
    if (!NT_SUCCESS(status)) {
        return FailPowerIrp(Context, Irp, status);
    }
    return STATUS_PENDING;
}

NTSTATUS DevicePowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)Context;
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        NTSTATUS status = QueuePowerWork(device, Irp, POWER_PHASE_UP, DeviceSetPowerWorker);
        if (status != STATUS_PENDING) {
            FinishPowerIrp(device, Irp, POWER_PHASE_UP, status);
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    NTSTATUS status = QueuePowerWork(device, Irp, POWER_PHASE_UP, DevicePowerIrpDoneWorker);
    if (status != STATUS_PENDING) {
        DeviceContext *context = GetDeviceContext(device);
        StartNextPowerIrp(context, Irp);
        ReleasePowerReference(context);
        return STATUS_SUCCESS;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID DeviceSetPowerWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    ULONG deviceState = (ULONG)IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
    // Leaving D0 waits for the requests in flight before the power mutex is
    // taken: a request that takes the mutex inside its dispatch (the serial
    // create and close) must be able to finish.
    if (deviceState != context->CurrentDeviceState && context->CurrentDeviceState == PowerDeviceD0) {
        KIRQL irql;
        KeAcquireSpinLock(&context->Lock, &irql);
        DrainIoForPower(context, irql);
    }
    KeWaitForSingleObject(&context->PowerMutex, Executive, KernelMode, FALSE, NULL);
    ULONG current = context->CurrentDeviceState;
    context->PreviousDeviceState = current;
    BOOLEAN opened = FALSE;
    if (deviceState == current) {
        StayInDeviceState(DeviceObject, context, Irp, Phase, deviceState, &opened);
    } else {
        ChangeDeviceState(DeviceObject, context, Irp, Phase, deviceState, current, &opened);
    }
    KeReleaseMutex(&context->PowerMutex, FALSE);
    if (opened) {
        ReleaseHeldIrps(DeviceObject);
        ReleaseIoReference(context);
    }
}

VOID DevicePowerIrpDoneWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    ULONG deviceState = (ULONG)IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
    KeWaitForSingleObject(&context->PowerMutex, Executive, KernelMode, FALSE, NULL);
    // Without a hook the lower drivers' failure is the answer: a D0 that
    // did not happen must not be reported to the power manager as done.
    NTSTATUS status = Irp->IoStatus.Status;
    if (context->Personality->DevicePowerDone != NULL) {
        status = context->Personality->DevicePowerDone(DeviceObject, Irp, 1, Phase);
        // The IRP is completed here: a hook's STATUS_PENDING cannot be its
        // final status, so the lower drivers' failure stands.
        if (status == STATUS_PENDING) {
            status = Irp->IoStatus.Status;
        }
    }
    // The device stays where it was. Its requests are no longer held for a
    // D0 that failed and may never be asked for again: they go to the
    // driver, whose USB requests a device in low power refuses, and a
    // device gone below is surprise-removed next.
    FinishPowerIrp(DeviceObject, Irp, Phase, status);
    BOOLEAN opened = FALSE;
    if (deviceState == PowerDeviceD0) {
        SignalPowerUpDoneForStop(context);
        if (context->IoState == IO_STATE_HOLD) {
            OpenForRequests(context);
            opened = TRUE;
        }
    }
    KeReleaseMutex(&context->PowerMutex, FALSE);
    if (opened) {
        ReleaseHeldIrps(DeviceObject);
        ReleaseIoReference(context);
    }
}

NTSTATUS DeviceQueryPower(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, ULONG DeviceState)
{
    KeWaitForSingleObject(&Context->PowerMutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = AskPowerQuery(DeviceObject, Context, Context->CurrentSystemState, DeviceState);
    if (NT_SUCCESS(status)) {
        AgreeDeviceState(DeviceObject, Context, DeviceState);
    }
    KeReleaseMutex(&Context->PowerMutex, FALSE);
    if (!NT_SUCCESS(status)) {
        return FailPowerIrp(Context, Irp, status);
    }
    if (DeviceState == PowerDeviceD0) {
        return PassPowerIrpDown(Context, Irp, QueryPowerUpComplete);
    }
    if (DeviceState > CapabilityDeviceWake(Context) && Context->WakeEnabled != 0) {
        CancelWaitWake(Context);
    }
    status = QueuePowerWork(DeviceObject, Irp, POWER_PHASE_DOWN, DeviceQueryPowerWorker);
    if (!NT_SUCCESS(status)) {
        return FailPowerIrp(Context, Irp, status);
    }
    return STATUS_PENDING;
}

NTSTATUS QueryPowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    DeviceContext *context = GetDeviceContext((PDEVICE_OBJECT)Context);
    StartNextPowerIrp(context, Irp);
    ReleasePowerReference(context);
    return STATUS_SUCCESS;
}

VOID DeviceQueryPowerWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&context->Lock, &irql);
    DrainIoForPower(context, irql);
    FinishPowerIrp(DeviceObject, Irp, Phase, STATUS_SUCCESS);
}
