// The frame that FrameworkPnp and FrameworkPnpLegacy share: the PnP state,
// completion and pass-down with a completion routine, the steps of start,
// the queries and their cancellation, and RunPnpHandler, which takes the
// handler's I/O reference and dispatches through a handler's table.
#include "framework_internal.h"

// Supplies the steps from which a handler's PnP routines are built, and the dispatcher that runs
// them. RunPnpHandler picks a routine by minor code and hands it the device context; the routine
// completes the IRP or passes it down, and its status goes back to the caller. The steps share the
// context's PnP state pair, its IoState and the I/O references behind QuietEvent. A cancellation
// depends on the accepted query having made the last state change, since just one previous state
// is kept.
VOID SetPnpState(DeviceContext *Context, ULONG State)
{
    Context->PreviousPnpState = Context->PnpState;
    Context->PnpState = State;
}

VOID RestorePnpState(DeviceContext *Context)
{
    // The two states change places, so a second call undoes the first: STOP_PENDING with STARTED
    // behind it becomes STARTED, then STOP_PENDING again.
    ULONG leaving = Context->PnpState;
    Context->PnpState = Context->PreviousPnpState;
    Context->PreviousPnpState = leaving;
}

NTSTATUS CompletePnpIrp(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Status comes from the parameter because the IRP may be gone once it has been completed.
    return Status;
}

NTSTATUS PassPnpIrpDownWithCompletion(DeviceContext *Context, PIRP Irp, PIO_COMPLETION_ROUTINE Routine,
                                      PVOID RoutineContext)
{
    // Taken before the call down, because the completion routine may run and release it before
    // IoCallDriver returns. Routine is set for success, error and cancel, so it must release on
    // each of these paths.
    AcquireIoReference(Context);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, Routine, RoutineContext, TRUE, TRUE, TRUE);
    return IoCallDriver(Context->LowerDeviceObject, Irp);
}

VOID WaitUntilQuiet(DeviceContext *Context)
{
    // The caller must hold an I/O reference on entry. It is taken again after the wait so that the
    // release in RunPnpHandler still balances.
    ReleaseIoReference(Context);
    KeWaitForSingleObject(&Context->QuietEvent, Executive, KernelMode, FALSE, NULL);
    AcquireIoReference(Context);
}

NTSTATUS StartLowerStackThenDevice(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    // The IRP is not completed on either path here; that stays with the caller, which gets the
    // final status.
    NTSTATUS status = ForwardIrpAndWait(Context->LowerDeviceObject, Irp);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = StartFrameworkDevice(DeviceObject);
    // The START IRP is completed on return, so a start still pending cannot
    // be reported as one.
    return status == STATUS_PENDING ? STATUS_UNSUCCESSFUL : status;
}

NTSTATUS DecideQueryRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context)
{
    if (Context->Personality->QueryRemove != NULL) {
        return Context->Personality->QueryRemove(DeviceObject);
    }
    return Context->OpenCount != 0 ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

NTSTATUS DecideQueryStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context)
{
    const DriverPersonality *personality = Context->Personality;
    if (personality->QueryStop != NULL) {
        return personality->QueryStop(DeviceObject);
    }
    if (Context->OpenCount != 0) {
        return STATUS_DEVICE_BUSY;
    }
    // Without a QueryStop hook, the stop hook already runs at the query and its status is the
    // answer. CancelAcceptedStop therefore calls DeviceStarted to bring the driver back.
    return personality->DeviceStop != NULL ? personality->DeviceStop(DeviceObject) : STATUS_SUCCESS;
}

VOID FinishAcceptedQuery(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, QueryOutcomeHook Outcome)
{
    // New requests must be on hold by now, as AnswerQuery arranges, or they could prolong the
    // wait.
    WaitUntilQuiet(Context);
    if (Outcome != NULL) {
        // 1 reports an accepted query; the cancel routines pass 0 to the same hook.
        Outcome(DeviceObject, 1);
    }
}

NTSTATUS CancelAcceptedRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    NTSTATUS status = ForwardIrpAndWait(Context->LowerDeviceObject, Irp);
    if (NT_SUCCESS(status)) {
        // IoState must change before the replay, which would otherwise meet the hold again. If the
        // lower stack fails the IRP, the pending state and the hold both stay.
        Context->IoState = IO_STATE_ACCEPT;
        RestorePnpState(Context);
        ReleaseHeldIrps(DeviceObject);
        if (Context->Personality->RemoveQueryOutcome != NULL) {
            Context->Personality->RemoveQueryOutcome(DeviceObject, 0);
        }
    }
    return CompletePnpIrp(Irp, status);
}

NTSTATUS CancelAcceptedStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, BOOLEAN ReplayBeforeRestart)
{
    NTSTATUS status = ForwardIrpAndWait(Context->LowerDeviceObject, Irp);
    if (!NT_SUCCESS(status)) {
        return CompletePnpIrp(Irp, status);
    }
    const DriverPersonality *personality = Context->Personality;
    RestorePnpState(Context);
    if (ReplayBeforeRestart) {
        Context->IoState = IO_STATE_ACCEPT;
        ReleaseHeldIrps(DeviceObject);
    }
    if (personality->StopQueryOutcome != NULL) {
        personality->StopQueryOutcome(DeviceObject, 0);
    }
    // With ReplayBeforeRestart FALSE, requests stay held until this hook has returned, so they
    // reach a driver that has already been told to start again.
    status = personality->DeviceStarted != NULL ? personality->DeviceStarted(DeviceObject) : STATUS_SUCCESS;
    if (!ReplayBeforeRestart) {
        Context->IoState = IO_STATE_ACCEPT;
        ReleaseHeldIrps(DeviceObject);
    }
    return CompletePnpIrp(Irp, status);
}

BOOLEAN AnswerDeviceRelations(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack, NTSTATUS *Status)
{
    if (Context->Personality->DeviceRelations == NULL) {
        return FALSE;
    }
    UCHAR complete = 1;
    *Status = Context->Personality->DeviceRelations(Context, Irp, Stack, &complete);
    // A hook that clears the flag keeps the IRP from being completed here; the IRP must not be
    // touched after that, and just the status is handed back.
    if (complete) {
        CompletePnpIrp(Irp, *Status);
    }
    return TRUE;
}

NTSTATUS RunPnpHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp, const PnpHandlerTable *Table)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || context->Personality == NULL) {
        return CompletePnpIrp(Irp, STATUS_INVALID_PARAMETER);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction != IRP_MJ_PNP) {
        return CompletePnpIrp(Irp, STATUS_INVALID_PARAMETER);
    }

    // The IRP may be gone once the routine returns.
    UCHAR minor = stack->MinorFunction;
    AcquireIoReference(context);
    // The table ends at IRP_MN_CANCEL_STOP_DEVICE, which is 6, so it has seven entries: minor 6
    // uses the last one and minor 7, QUERY_DEVICE_RELATIONS, goes to OtherMinor.
    PnpMinorRoutine routine = minor < PNP_TRANSITION_MINOR_COUNT ? Table->Transitions[minor] : Table->OtherMinor;
    NTSTATUS status = routine(DeviceObject, context, Irp, stack);
    // The removal routine has already released this reference, and the context may have been
    // deleted with the device. That is why the test uses the saved minor code.
    if (minor != IRP_MN_REMOVE_DEVICE) {
        ReleaseIoReference(context);
    }
    return status;
}
