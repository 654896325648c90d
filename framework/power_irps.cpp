// The plumbing every power path shares: the power reference, passing a power
// IRP down or failing it, queueing a step at PASSIVE_LEVEL and ending an IRP's
// handling, plus the reads of the capabilities the policy decides by.
#include "framework_internal.h"

namespace {

// Runs one queued step on a system worker thread. The step may complete the IRP, so nothing here
// touches it afterwards; only the record is read again.
VOID PowerWorkRoutine(PDEVICE_OBJECT DeviceObject, PVOID Parameter)
{
    PowerWorkRecord *record = (PowerWorkRecord *)Parameter;
    record->Step(record->DeviceObject, record->Irp, record->Phase);
    // The pointer is copied out because the record is freed before the reference from
    // QueuePowerWork is dropped, which must come last.
    PDEVICE_OBJECT device = record->DeviceObject;
    IoFreeWorkItem(record->WorkItem);
    ExFreePoolWithTag(record, FRAMEWORK_POOL_TAG);
    ObDereferenceObject(device);
}

} // namespace

ULONG PowerIrpType(const IO_STACK_LOCATION *Stack)
{
    ULONG type;
    RtlCopyMemory(&type, &Stack->Parameters.Power.Type, sizeof(type));
    return type;
}

// State is a union of system and device states, so the number means nothing until PowerIrpType has
// told which kind it is.
ULONG PowerIrpState(const IO_STACK_LOCATION *Stack)
{
    ULONG state;
    RtlCopyMemory(&state, &Stack->Parameters.Power.State, sizeof(state));
    return state;
}

ULONG WaitWakeIrpState(const IO_STACK_LOCATION *Stack)
{
    ULONG state;
    RtlCopyMemory(&state, &Stack->Parameters.WaitWake.PowerState, sizeof(state));
    return state;
}

// Ends the accounting of one power IRP. The caller must not hold the spin lock, since it is taken
// here.
VOID ReleasePowerReference(DeviceContext *Context)
{
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    // A reference a drain has given back for the time being is not given
    // back twice.
    if (Context->PowerReferencesLent > 0) {
        // With one reference lent, this call takes the count from 1 to 0 and leaves the I/O
        // reference alone; the next call releases one. The pending count falls either way.
        --Context->PowerReferencesLent;
    } else {
        ReleaseIoReference(Context);
    }
    --Context->PendingPowerCount;
    KeReleaseSpinLock(&Context->Lock, irql);
}

// Must run while the current stack location is still this driver's, so callers do it before
// completing the IRP or passing it down.
VOID StartNextPowerIrp(DeviceContext *Context, PIRP Irp)
{
    if (Context->Driver != NULL && Context->Driver->PoStartNextPowerIrp != NULL) {
        Context->Driver->PoStartNextPowerIrp(Irp);
    }
}

NTSTATUS CallPowerDriver(DeviceContext *Context, PIRP Irp)
{
    if (Context->Driver != NULL && Context->Driver->PoCallDriver != NULL) {
        return Context->Driver->PoCallDriver(Context->LowerDeviceObject, Irp);
    }
    return IoCallDriver(Context->LowerDeviceObject, Irp);
}

NTSTATUS FailPowerIrp(DeviceContext *Context, PIRP Irp, NTSTATUS Status)
{
    StartNextPowerIrp(Context, Irp);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    // The cast through ULONG stops sign extension: 0xC000000D is logged as 0x00000000C000000D.
    // Logging comes before completion, after which the IRP may be gone.
    LogIrpEvent(&Context->History, Irp, 0, (ULONG64)(ULONG)Status, SitePowerFailed);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    ReleasePowerReference(Context);
    return Status;
}

NTSTATUS PassPowerIrpDown(DeviceContext *Context, PIRP Irp, PIO_COMPLETION_ROUTINE Completion)
{
    LogIrpEvent(&Context->History, Irp, 0, 0, SitePowerPassedDown);
    // Without a completion routine this driver never sees the IRP again, so the next one is
    // started now and the reference is dropped after the call. With a routine, neither is done
    // here.
    if (Completion == NULL) {
        StartNextPowerIrp(Context, Irp);
    }
    IoCopyCurrentIrpStackLocationToNext(Irp);
    if (Completion == NULL) {
        NTSTATUS status = CallPowerDriver(Context, Irp);
        ReleasePowerReference(Context);
        return status;
    }
    // STATUS_PENDING is returned whatever the lower driver answers, so the IRP has to be marked
    // pending first.
    IoMarkIrpPending(Irp);
    IoSetCompletionRoutine(Irp, Completion, Context->DeviceObject, TRUE, TRUE, TRUE);
    CallPowerDriver(Context, Irp);
    return STATUS_PENDING;
}

// On failure the IRP is neither marked nor queued, and the caller still has to end it.
NTSTATUS QueuePowerWork(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase, PowerStepRoutine Step)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PowerWorkRecord *record = (PowerWorkRecord *)AllocateZeroedPool(sizeof(PowerWorkRecord), FRAMEWORK_POOL_TAG);
    if (record == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->WorkItem = IoAllocateWorkItem(DeviceObject);
    if (record->WorkItem == NULL) {
        ExFreePoolWithTag(record, FRAMEWORK_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ObReferenceObject(DeviceObject);
    record->DeviceObject = DeviceObject;
    record->Irp = Irp;
    record->Phase = Phase;
    record->Step = Step;
    // Marking and logging precede queueing, because the worker may finish the IRP before
    // IoQueueWorkItem returns.
    IoMarkIrpPending(Irp);
    LogIrpEvent(&context->History, Irp, 0, Phase, SitePowerQueued);
    IoQueueWorkItem(record->WorkItem, PowerWorkRoutine, DelayedWorkQueue, record);
    return STATUS_PENDING;
}

VOID FinishPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase, NTSTATUS Status)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        PoStartNextPowerIrp(Irp);
        CompleteIrpWithStatus(Irp, STATUS_INVALID_PARAMETER);
        return;
    }
    StartNextPowerIrp(context, Irp);
    Irp->IoStatus.Status = Status;
    LogIrpEvent(&context->History, Irp, 0, (ULONG64)(ULONG)Status, SitePowerFinished);
    // A successful step in the down phase still owes the lower drivers the IRP. A failed one is
    // completed here, and so is any IRP in the up phase, since the lower drivers are done with it.
    if (Phase == POWER_PHASE_UP || !NT_SUCCESS(Status)) {
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    } else {
        IoCopyCurrentIrpStackLocationToNext(Irp);
        CallPowerDriver(context, Irp);
    }
    ReleasePowerReference(context);
}

DEVICE_POWER_STATE CapabilityDeviceState(const DeviceContext *Context, ULONG SystemState)
{
    if (SystemState == PowerSystemWorking) {
        return PowerDeviceD0;
    }
    // The bound is checked before the table is indexed; PowerSystemMaximum itself already yields
    // D3.
    if (Context->Capabilities == NULL || SystemState >= PowerSystemMaximum) {
        return PowerDeviceD3;
    }
    DEVICE_POWER_STATE state = Context->Capabilities->DeviceState[SystemState];
    // An entry of 0 (unspecified) or 5 (past D3, which is 4) becomes D3, while 3 is returned as
    // D2.
    if (state <= PowerDeviceUnspecified || state > PowerDeviceD3) {
        return PowerDeviceD3;
    }
    return state;
}

ULONG CapabilitySystemWake(const DeviceContext *Context)
{
    // Missing capabilities read as unspecified, which is 0 and below every real state.
    return Context->Capabilities != NULL ? (ULONG)Context->Capabilities->SystemWake : (ULONG)PowerSystemUnspecified;
}

ULONG CapabilityDeviceWake(const DeviceContext *Context)
{
    return Context->Capabilities != NULL ? (ULONG)Context->Capabilities->DeviceWake : (ULONG)PowerDeviceUnspecified;
}

NTSTATUS AskPowerQuery(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, ULONG SystemState, ULONG DeviceState)
{
    if (Context->Personality->PowerQuery != NULL) {
        return Context->Personality->PowerQuery(DeviceObject, (SYSTEM_POWER_STATE)SystemState,
                                                (DEVICE_POWER_STATE)DeviceState);
    }
    // By default open handles block only leaving D0: with OpenCount 1, D3 gives STATUS_DEVICE_BUSY
    // but D0 succeeds. SystemState matters only to the hook.
    if (DeviceState != PowerDeviceD0 && Context->OpenCount != 0) {
        return STATUS_DEVICE_BUSY;
    }
    return STATUS_SUCCESS;
}

VOID AgreeDeviceState(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, ULONG DeviceState)
{
    if (DeviceState == Context->AgreedDeviceState) {
        return;
    }
    // Stored before the hook runs, so a hook that reads the field sees the new state.
    Context->AgreedDeviceState = DeviceState;
    if (Context->Personality->DeviceStateAgreed != NULL) {
        Context->Personality->DeviceStateAgreed(DeviceObject, (DEVICE_POWER_STATE)DeviceState);
    }
}

// The flag word is also changed from DPCs and completion routines: every
// bit change is one interlocked operation, so none is lost.
VOID SetSuspendFlags(DeviceContext *Context, ULONG Bits)
{
    InterlockedOr((LONG volatile *)&Context->SelectiveSuspendFlags, (LONG)Bits);
}

VOID ClearSuspendFlags(DeviceContext *Context, ULONG Bits)
{
    // Only the named bits are cleared: flags 0x7 with Bits 0x2 leave 0x5.
    InterlockedAnd((LONG volatile *)&Context->SelectiveSuspendFlags, (LONG)~Bits);
}
