// The children's IRP_MN_WAIT_WAKE: each held in its function record and
// all represented below by one IRP_MN_WAIT_WAKE of the bus device. When that
// one ends every held child request ends with its result, and it is asked
// for again while children still wait. Whoever takes a child's IRP out of
// its slot completes it, so each is completed exactly once.
#include "bus.h"

static BOOLEAN TakeChildWaitWakeIrp(FunctionRecord *Record, PIRP Irp)
{
    return InterlockedCompareExchangePointer((PVOID volatile *)&Record->WaitWakeIrp, NULL, Irp) == Irp;
}

static VOID CompleteChildWaitWakeIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information, CCHAR Boost)
{
    PoStartNextPowerIrp(Irp);
    Irp->IoStatus.Information = Information;
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, Boost);
}

// Takes the child's held request out and completes it with Status, or with
// STATUS_CANCELLED when it was cancelled and its cancel routine had not run.
// *Left receives the count of children still waiting.
static BOOLEAN CompleteTakenChildWaitWake(BusExtension *Bus, FunctionRecord *Record, NTSTATUS Status,
                                          ULONG_PTR Information, LONG *Left)
{
    PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Record->WaitWakeIrp, NULL);
    if (irp == NULL) {
        return FALSE;
    }
    InterlockedExchange((LONG volatile *)&Record->WaitWakeArmed, 0);
    *Left = InterlockedDecrement(&Bus->WaitWakeChildCount);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, NULL);
    BOOLEAN cancelled = irp->Cancel && routine != NULL;
    IoReleaseCancelSpinLock(irql);
    CompleteChildWaitWakeIrp(irp, cancelled ? STATUS_CANCELLED : Status, Information, IO_NO_INCREMENT);
    return TRUE;
}

// Asks for the bus device's own wait-wake; the caller has set its requested
// flag. The device object stays referenced until the completion has run.
static VOID RequestBusWaitWake(DeviceContext *BusContext)
{
    InterlockedExchange(&BusContext->WaitWakeHandedOver, 0);
    InterlockedExchange(&BusContext->WaitWakeFirstArrival, 0);
    InterlockedExchange(&BusContext->WaitWakeWoken, 0);
    POWER_STATE state;
    state.SystemState = (SYSTEM_POWER_STATE)CapabilitySystemWake(BusContext);
    ObReferenceObject(BusContext->DeviceObject);
    // The IRP is stored by the bus device's dispatch routine when it gets
    // there, never through the request's IRP pointer.
    NTSTATUS status = PoRequestPowerIrp(BusContext->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, state,
                                        ParentWaitWakeCompletion, BusContext, NULL);
    LogPowerRequest(&BusContext->History, BusContext->DeviceObject, BusContext->PhysicalDeviceObject, 0,
                    IRP_MN_WAIT_WAKE, state.SystemState, (ULONG64)(ULONG)status, SiteParentWaitWakeRequested);
    if (!NT_SUCCESS(status)) {
        LogStateEvent(&BusContext->History, 0, NULL, (ULONG64)(ULONG)status, SiteParentWaitWakeFailed);
        InterlockedExchange(&BusContext->WaitWakeRequested, 0);
        ObDereferenceObject(BusContext->DeviceObject);
    }
}

// Only one wait-wake of the bus device is out at a time, and none is asked
// for while another of its power requests is under way.
static VOID RequestBusWaitWakeOnce(DeviceContext *BusContext)
{
    if (BusContext->PendingPowerCount <= 1 && InterlockedExchange(&BusContext->WaitWakeRequested, 1) == 0) {
        RequestBusWaitWake(BusContext);
    }
}

VOID ArmBusWaitWakeForSuspend(DeviceContext *BusContext)
{
    BusExtension *bus = (BusExtension *)BusContext->DriverRecord;
    if (bus != NULL && BusContext->PnpState == PNP_STATE_STARTED && BusContext->WakeEnabled != 0 &&
        bus->WaitWakeChildCount > 0) {
        RequestBusWaitWakeOnce(BusContext);
    }
}

static NTSTATUS RefuseChildWaitWake(DeviceContext *Context, PIRP Irp, NTSTATUS Status)
{
    LogIrpEvent(&Context->History, Irp, 0, (ULONG64)(ULONG)Status, SiteChildWaitWakeCompleted);
    CompleteChildWaitWakeIrp(Irp, Status, Irp->IoStatus.Information, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS ChildWaitWake(ChildPdoExtension *Child, BusExtension *Bus, FunctionRecord *Record, PIRP Irp)
{
    DeviceContext *context = &Child->Context;
    DeviceContext *busContext = Bus->BusContext;
    if (busContext->WakeEnabled == 0 || Record == NULL) {
        return RefuseChildWaitWake(context, Irp, STATUS_INVALID_PARAMETER);
    }
    ULONG systemState = (ULONG)IoGetCurrentIrpStackLocation(Irp)->Parameters.WaitWake.PowerState;
    if (busContext->CurrentDeviceState > CapabilityDeviceWake(busContext) ||
        systemState > CapabilitySystemWake(busContext)) {
        return RefuseChildWaitWake(context, Irp, STATUS_INVALID_DEVICE_STATE);
    }
    if (InterlockedExchange((LONG volatile *)&Record->WaitWakeArmed, 1) == 1) {
        return RefuseChildWaitWake(context, Irp, STATUS_DEVICE_BUSY);
    }
    LogIrpEvent(&context->History, Irp, 0, 0, SiteChildWaitWakeHeld);
    // Pending and counted before it is in its slot: from there the bus
    // device's completion may take it and complete it at once.
    IoMarkIrpPending(Irp);
    InterlockedIncrement(&Bus->WaitWakeChildCount);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    InterlockedExchangePointer((PVOID volatile *)&Record->WaitWakeIrp, Irp);
    IoSetCancelRoutine(Irp, ChildWaitWakeCancel);
    if (Irp->Cancel) {
        IoSetCancelRoutine(Irp, NULL);
        IoReleaseCancelSpinLock(irql);
        if (TakeChildWaitWakeIrp(Record, Irp)) {
            InterlockedExchange((LONG volatile *)&Record->WaitWakeArmed, 0);
            InterlockedDecrement(&Bus->WaitWakeChildCount);
            LogStateEvent(&context->History, 0, NULL, 0, SiteChildWaitWakeCancelled);
            CompleteChildWaitWakeIrp(Irp, STATUS_CANCELLED, 0, IO_NO_INCREMENT);
        }
        return STATUS_PENDING;
    }
    IoReleaseCancelSpinLock(irql);
    RequestBusWaitWakeOnce(busContext);
    return STATUS_PENDING;
}

VOID ParentWaitWakeCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                              PIO_STATUS_BLOCK IoStatus)
{
    DeviceContext *busContext = (DeviceContext *)Context;
    PDEVICE_OBJECT busDevice = busContext->DeviceObject;
    BusExtension *bus = (BusExtension *)busContext->DriverRecord;
    LONG completions = InterlockedIncrement(&busContext->IdleCompletionsInProgress);
    InterlockedExchange(&busContext->WaitWakeRequested, 0);
    NTSTATUS status = IoStatus->Status;
    LogStateEvent(&busContext->History, 0, NULL, (ULONG64)(ULONG)status, SiteParentWaitWakeEnded);
    // A wake while the composite device is agreed at D0 woke nothing.
    if (NT_SUCCESS(status) && busContext->AgreedDeviceState == PowerDeviceD0) {
        status = STATUS_CANCELLED;
    }
    ULONG flags = busContext->SelectiveSuspendFlags;
    if (busContext->CurrentDeviceState != PowerDeviceD0 && busContext->RequestedDeviceState != PowerDeviceD0 &&
        (NT_SUCCESS(status) || busContext->CurrentDeviceState == busContext->IdleDeviceState) && completions == 1 &&
        (flags == 0 || busContext->IdleState == IDLE_STATE_SUSPENDED) && busContext->PnpState == PNP_STATE_STARTED) {
        busContext->RequestedDeviceState = PowerDeviceD0;
        RequestPolicyPowerUp(busContext, WakePowerUpComplete, flags != 0, SiteParentD0Requested);
    }
    LONG left = 0;
    FunctionRecord *first = bus != NULL && bus->FunctionTree != NULL ? bus->FunctionTree->FirstSubRecord : NULL;
    if (first != NULL) {
        FunctionRecord *record = first;
        do {
            CompleteTakenChildWaitWake(bus, record, status, IoStatus->Information, &left);
            record = record->NextSibling;
        } while (record != first);
    }
    if (busContext->CurrentDeviceState != PowerDeviceD0 && busContext->RequestedDeviceState != PowerDeviceD0 &&
        busContext->WakeEnabled != 0 && left > 0) {
        RequestBusWaitWakeOnce(busContext);
    }
    InterlockedDecrement(&busContext->IdleCompletionsInProgress);
    ObDereferenceObject(busDevice);
}

VOID ChildWaitWakeCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ChildPdoExtension *child = (ChildPdoExtension *)DeviceObject->DeviceExtension;
    BusExtension *bus = ChildBusExtension(child);
    FunctionRecord *record = ChildFunctionRecord(child);
    if (bus == NULL || record == NULL || !TakeChildWaitWakeIrp(record, Irp)) {
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        return;
    }
    InterlockedExchange((LONG volatile *)&record->WaitWakeArmed, 0);
    InterlockedDecrement(&bus->WaitWakeChildCount);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    LogStateEvent(&child->Context.History, 0, NULL, 0, SiteChildWaitWakeCancelled);
    CompleteChildWaitWakeIrp(Irp, STATUS_CANCELLED, 0, IO_SERIAL_INCREMENT);
    // The other children get theirs back with the bus request's status.
    CancelWaitWake(bus->BusContext);
}

VOID CompleteHeldChildWaitWake(BusExtension *Bus, FunctionRecord *Record, NTSTATUS Status)
{
    LONG left = 0;
    if (CompleteTakenChildWaitWake(Bus, Record, Status, 0, &left) && left == 0) {
        // Nobody is left to wake.
        CancelWaitWake(Bus->BusContext);
    }
}
