// System power IRPs: on the way down a system SET_POWER records the new
// system state and a QUERY_POWER asks the driver; on the way back up the
// policy owner maps the system state to a device state and requests that
// device power IRP for its own stack, completing the system IRP with it.
#include "framework_internal.h"

namespace {

// Handles a system power IRP in two halves. SystemSetPower and SystemQueryPower run on the way
// down and either pass the IRP on at once or leave it to SystemSetPowerWorker, which can wait at
// passive level. Both routes end in SystemPowerIrpComplete, which holds the IRP while
// RequestDevicePowerIrp asks for the matching device state, and DevicePowerIrpComplete then
// finishes it. The system IRP carries one power reference on the device, and the last step to
// touch the device gives it back. AgreedDeviceState, PreviousSystemState and the selective-suspend
// fields of the DeviceContext link the two halves.
#define SUSPEND_WAIT_STEP_100NS (-10000LL) // 1 ms
#define SUSPEND_WAIT_STEPS 1000

// Whether a system IRP meets the device in selective suspend and must wait
// for the device to come back first.
BOOLEAN MeetsSuspendedDevice(const DeviceContext *Context, ULONG SystemState, ULONG AgreedBefore)
{
    // The flag word is read once so that both tests below judge the same value.
    ULONG flags = Context->SelectiveSuspendFlags;
    if ((flags & SS_FLAG_SYSTEM_POWER_IN_SUSPEND) != 0) {
        return TRUE;
    }
    // The last test compares D-states as numbers, D0 being 1 and D3 being 4. With
    // CapabilityDeviceWake giving 3, a system state that maps to D2 (3) or D3 (4) takes the
    // detour, while one that maps to D1 (2) goes straight down.
    return flags != 0 && Context->IdleState != IDLE_STATE_NONE &&
           (Context->CurrentDeviceState == Context->IdleDeviceState || AgreedBefore == Context->IdleDeviceState) &&
           CapabilityDeviceWake(Context) <= (ULONG)CapabilityDeviceState(Context, SystemState);
}

// Hands the IRP to SystemSetPowerWorker and sets off the device's return from suspend. A queue
// failure fails the IRP before any idle state has been cancelled. STATUS_PENDING tells the caller
// that the worker now carries the IRP on.
NTSTATUS TakeSuspendDetour(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    NTSTATUS status = QueuePowerWork(DeviceObject, Irp, POWER_PHASE_DOWN, SystemSetPowerWorker);
    if (!NT_SUCCESS(status)) {
        return FailPowerIrp(Context, Irp, status);
    }
    LogIrpEvent(&Context->History, Irp, 0, 0, SitePowerDetour);
    CancelIdleAndPowerUp(Context);
    return STATUS_PENDING;
}

// The shutdown stop: no wake, the device stopped under the power mutex, and
// no USB request from now on.
VOID StopForShutdown(PDEVICE_OBJECT DeviceObject, DeviceContext *Context)
{
    CancelWaitWake(Context);
    KeWaitForSingleObject(&Context->PowerMutex, Executive, KernelMode, FALSE, NULL);
    StopFrameworkDevice(DeviceObject);
    KeReleaseMutex(&Context->PowerMutex, FALSE);
    // Set after the stop has returned, so this flag does not refuse requests while the stop is
    // still running.
    Context->UsbRequestsRefused = 1;
}

// Must run once per SET_POWER: a second call for the same state would overwrite the previous state
// with the current one. After working, S3, working, the previous state is S3, which
// RequestDevicePowerIrp tests on resume.
VOID EnterSystemState(DeviceContext *Context, ULONG SystemState)
{
    Context->PreviousSystemState = Context->CurrentSystemState;
    Context->CurrentSystemState = SystemState;
}

// Does nothing unless the device state is D0, the flag word is nonzero and asks for the timer, and
// the OS version supports selective suspend. Both completion callbacks below call it, before they
// release the power reference.
VOID StartIdleTimerAfterD0(DeviceContext *Context, ULONG DeviceState)
{
    ULONG flags = Context->SelectiveSuspendFlags;
    if (flags != 0 && DeviceState == PowerDeviceD0 && Context->Driver != NULL &&
        Context->Driver->OsVersion >= OS_VERSION_SELECTIVE_SUSPEND && (flags & SS_FLAG_ARM_TIMER) != 0) {
        StartIdleTimer(Context);
    }
}

// Waits, up to about a second, for a selective-suspend power-up to end.
VOID WaitForSuspendPowerUp(PDEVICE_OBJECT DeviceObject, DeviceContext *Context)
{
    ULONG flags = Context->SelectiveSuspendFlags;
    // There is something to wait for only while an idle request is out and the device was woken,
    // or its agreed or current state is still the idle state.
    if (Context->IdleState == IDLE_STATE_NONE || Context->IdleRequestIrp == NULL || !Context->IdleRequestPending ||
        ((flags & SS_FLAG_WOKEN) == 0 && Context->AgreedDeviceState != Context->IdleDeviceState &&
         Context->CurrentDeviceState != Context->IdleDeviceState)) {
        return;
    }
    LARGE_INTEGER step;
    step.QuadPart = SUSPEND_WAIT_STEP_100NS;
    for (ULONG i = 0; i < SUSPEND_WAIT_STEPS; ++i) {
        // Either sign ends the wait: the device is back in D0, or the idle request is no longer
        // pending.
        if (Context->CurrentDeviceState == PowerDeviceD0 || !Context->IdleRequestPending) {
            break;
        }
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    if (Context->CurrentDeviceState == PowerDeviceD0) {
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    UCHAR woke = 0;
    // The answer in woke goes on to ClearWakeFlag, which drops the woken bit only when it is
    // nonzero.
    WakeForRequest(DeviceObject, Context, Context->Driver, &woke);
    FinishPendingResume(DeviceObject, Context);
    ClearWakeFlag(Context, Context->Driver, woke);
}

} // namespace

NTSTATUS SystemSetPower(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, ULONG SystemState)
{
    // Saved before the next line overwrites it, because MeetsSuspendedDevice must see what was
    // agreed before this IRP.
    ULONG agreedBefore = Context->AgreedDeviceState;
    Context->AgreedDeviceState = CapabilityDeviceState(Context, SystemState);
    if (MeetsSuspendedDevice(Context, SystemState, agreedBefore)) {
        return TakeSuspendDetour(DeviceObject, Context, Irp);
    }
    // A personality with a SystemPower callback gets it from the worker, which also records the
    // system state and does the shutdown stop. That is why this branch leaves before
    // EnterSystemState.
    if (Context->Personality->SystemPower != NULL) {
        NTSTATUS status = QueuePowerWork(DeviceObject, Irp, POWER_PHASE_DOWN, SystemSetPowerWorker);
        if (!NT_SUCCESS(status)) {
            return FailPowerIrp(Context, Irp, status);
        }
        return STATUS_PENDING;
    }
    EnterSystemState(Context, SystemState);
    if (SystemState == PowerSystemShutdown) {
        StopForShutdown(DeviceObject, Context);
    }
    return PassPowerIrpDown(Context, Irp, SystemPowerIrpComplete);
}

// Asks the driver first and agrees to the device state only if it accepts, so a refused query
// leaves AgreedDeviceState as it was. Waits on a mutex without a timeout, so it must be called
// below DISPATCH_LEVEL.
NTSTATUS SystemQueryPower(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, ULONG SystemState)
{
    ULONG deviceState = CapabilityDeviceState(Context, SystemState);
    ULONG agreedBefore = Context->AgreedDeviceState;
    KeWaitForSingleObject(&Context->PowerMutex, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = AskPowerQuery(DeviceObject, Context, SystemState, deviceState);
    if (!NT_SUCCESS(status)) {
        // The mutex is released on this path too, before the IRP is failed.
        KeReleaseMutex(&Context->PowerMutex, FALSE);
        return FailPowerIrp(Context, Irp, status);
    }
    AgreeDeviceState(DeviceObject, Context, deviceState);
    KeReleaseMutex(&Context->PowerMutex, FALSE);

    // Wake is adjusted only when going deeper. If CapabilitySystemWake gives S3 (4), a query for
    // S3 arms the wait-wake because 4 <= 4, and a query for hibernate (5) cancels it.
    if (SystemState > Context->CurrentSystemState) {
        ULONG systemWake = CapabilitySystemWake(Context);
        if (SystemState <= systemWake && Context->WakeEnabled == 1) {
            ArmWaitWake(Context);
        } else if (SystemState > systemWake && Context->WakeEnabled != 0) {
            CancelWaitWake(Context);
        }
    }
    if (MeetsSuspendedDevice(Context, SystemState, agreedBefore)) {
        return TakeSuspendDetour(DeviceObject, Context, Irp);
    }
    return PassPowerIrpDown(Context, Irp, SystemPowerIrpComplete);
}

// Serves both minor functions: a detoured QUERY_POWER skips the SET_POWER block and is just passed
// down after the wait. The wait comes first so that the callback and the shutdown stop do not meet
// a device still powering up.
VOID SystemSetPowerWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG systemState = (ULONG)stack->Parameters.Power.State.SystemState;

    WaitForSuspendPowerUp(DeviceObject, context);
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        EnterSystemState(context, systemState);
        if (context->Personality->SystemPower != NULL) {
            // The callback must leave the IRP uncompleted, since the worker still passes it down
            // below.
            context->Personality->SystemPower(DeviceObject, Irp);
        }
        if (systemState == PowerSystemShutdown) {
            StopForShutdown(DeviceObject, context);
        }
    }
    // The completion routine calls PoStartNextPowerIrp once the IRP is back,
    // so it is not called here: once per IRP.
    ClearSuspendFlags(context, SS_FLAG_SYSTEM_POWER_IN_SUSPEND);
    // The stack location is copied rather than skipped, because the completion routine reads the
    // system state and minor function from this device's own location.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SystemPowerIrpComplete, DeviceObject, TRUE, TRUE, TRUE);
    // Logged before the call, since the IRP may be completed and gone once the lower driver has
    // it.
    LogIrpEvent(&context->History, Irp, 0, 0, SitePowerPassedDown);
    CallPowerDriver(context, Irp);
}

// Takes the device from Context, so whoever registers this routine must pass the device object
// there.
NTSTATUS SystemPowerIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PDEVICE_OBJECT device = (PDEVICE_OBJECT)Context;
    DeviceContext *context = GetDeviceContext(device);
    NTSTATUS status = Irp->IoStatus.Status;
    // A lower driver failed the IRP, so no device IRP is requested. STATUS_SUCCESS merely lets
    // completion go on; the IRP keeps its failure status.
    if (!NT_SUCCESS(status)) {
        StartNextPowerIrp(context, Irp);
        ReleasePowerReference(context);
        return STATUS_SUCCESS;
    }
    ULONG systemState = (ULONG)IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.SystemState;
    status = RequestDevicePowerIrp(device, Irp, systemState);
    if (!NT_SUCCESS(status)) {
        StartNextPowerIrp(context, Irp);
        Irp->IoStatus.Status = status;
        ReleasePowerReference(context);
        // Completion goes on with the failure.
        return STATUS_SUCCESS;
    }
    // Stops completion here. The IRP is completed by DevicePowerIrpComplete, or has already been
    // completed inside RequestDevicePowerIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Success means that the system IRP is taken care of and the caller must not touch it again. A
// failure leaves the IRP and its power reference with the caller.
NTSTATUS RequestDevicePowerIrp(PDEVICE_OBJECT DeviceObject, PIRP SystemIrp, ULONG SystemState)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    DriverContext *driver = context->Driver;
    POWER_STATE state;
    if (SystemState == PowerSystemWorking) {
        state.DeviceState = PowerDeviceD0;
        if (context->EnableCR6394 != 0 && context->PreviousSystemState == PowerSystemSleeping3) {
            context->UsbRequestsRefused = 1;
        }
    } else if (context->MapThroughCapabilities || context->OpenCount != 0) {
        state.DeviceState = CapabilityDeviceState(context, SystemState);
    } else {
        // With OpenCount 0 and no mapping through capabilities, a sleep state gives D3 whatever
        // the capabilities say.
        state.DeviceState = PowerDeviceD3;
    }
    // Copied now because the early-resume path needs it after the system IRP has been completed.
    UCHAR minor = IoGetCurrentIrpStackLocation(SystemIrp)->MinorFunction;

    if (minor == IRP_MN_QUERY_POWER && NT_SUCCESS(TQWH_QuerySystem98Gold())) {
        // Ends the query without a device IRP. Passing the system IRP's own status block keeps the
        // status it came back with.
        DevicePowerIrpComplete(context->PhysicalDeviceObject, minor, state, SystemIrp, &SystemIrp->IoStatus);
        return STATUS_SUCCESS;
    }
    if (driver == NULL || driver->PoRequestPowerIrp == NULL) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (driver->OsVersion >= OS_VERSION_EARLY_RESUME && context->EnableCR3840 != 0 &&
        SystemState == PowerSystemWorking) {
        // The system IRP is completed before the device is in D0, so the resume need not wait for
        // it. From here on only locals and the device context may be used.
        StartNextPowerIrp(context, SystemIrp);
        IoCompleteRequest(SystemIrp, IO_NO_INCREMENT);
        LogPowerRequest(&context->History, DeviceObject, context->PhysicalDeviceObject, 0, minor, state.DeviceState, 0,
                        SiteDeviceIrpRequested);
        NTSTATUS status = driver->PoRequestPowerIrp(context->PhysicalDeviceObject, minor, state,
                                                    EarlyResumePowerComplete, DeviceObject, NULL);
        LogPowerRequest(&context->History, DeviceObject, context->PhysicalDeviceObject, 0, minor, state.DeviceState,
                        (ULONG64)(ULONG)status, SiteDeviceIrpRequestedStatus);
        if (!NT_SUCCESS(status)) {
            // No callback will give the system IRP's power reference back.
            LogStateEvent(&context->History, 0, NULL, (ULONG64)(ULONG)status, SiteEarlyResumeFailed);
            ReleasePowerReference(context);
        }
        // Success even if the request failed: the system IRP is already completed, and an error
        // would make the caller write to it.
        return STATUS_SUCCESS;
    }
    LogPowerRequest(&context->History, DeviceObject, context->PhysicalDeviceObject, 0, minor, state.DeviceState, 0,
                    SiteDeviceIrpRequested);
    // An accepted request returns STATUS_PENDING, which counts as success. A refused one runs no
    // callback, so the caller finishes the system IRP.
    NTSTATUS status =
        driver->PoRequestPowerIrp(context->PhysicalDeviceObject, minor, state, DevicePowerIrpComplete, SystemIrp, NULL);
    LogPowerRequest(&context->History, DeviceObject, context->PhysicalDeviceObject, 0, minor, state.DeviceState,
                    (ULONG64)(ULONG)status, SiteDeviceIrpRequestedStatus);
    return status;
}

// The device IRP's result becomes the system IRP's result. The next power IRP is started before
// completion, because the system IRP must not be touched afterwards.
VOID DevicePowerIrpComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                            PIO_STATUS_BLOCK IoStatus)
{
    PIRP systemIrp = (PIRP)Context;
    // The system IRP is back at this device's own stack location.
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(systemIrp)->DeviceObject;
    DeviceContext *context = GetDeviceContext(device);
    StartNextPowerIrp(context, systemIrp);
    systemIrp->IoStatus.Status = IoStatus->Status;
    IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
    // Everything that touches the device comes before the release of its
    // reference.
    StartIdleTimerAfterD0(context, PowerState.DeviceState);
    ReleasePowerReference(context);
}

// Context is the device object here, not the system IRP, which was completed before this request
// was made. What is left is the idle timer and the power reference.
VOID EarlyResumePowerComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                              PIO_STATUS_BLOCK IoStatus)
{
    DeviceContext *context = GetDeviceContext((PDEVICE_OBJECT)Context);
    StartIdleTimerAfterD0(context, PowerState.DeviceState);
    ReleasePowerReference(context);
}
