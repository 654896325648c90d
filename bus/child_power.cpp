// A child's IRP_MJ_POWER. A child has no hardware of its own: its D-state
// is bookkeeping, and only its D0 waits, held in its function record, until
// the composite device below the bus device is in D0 again. Its wait-wake
// requests are gathered into the bus device's (wait_wake_aggregation.cpp).
#include "bus.h"

static VOID StartNextChildPowerIrp(DeviceContext *Context, PIRP Irp)
{
    DriverContext *driver = Context->Driver;
    if (driver != NULL && driver->PoStartNextPowerIrp != NULL) {
        driver->PoStartNextPowerIrp(Irp);
    }
}

static NTSTATUS FinishChildPowerIrp(DeviceContext *Context, PIRP Irp, NTSTATUS Status, ULONG Site)
{
    StartNextChildPowerIrp(Context, Irp);
    Irp->IoStatus.Status = Status;
    LogIrpEvent(&Context->History, Irp, 0, (ULONG64)(ULONG)Status, Site);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// The child's current D-state, reported to the power manager when it moves.
static VOID EnterChildDeviceState(DeviceContext *Context, ULONG State)
{
    DriverContext *driver = Context->Driver;
    if (State != Context->CurrentDeviceState && driver != NULL && driver->PoSetPowerState != NULL) {
        POWER_STATE state;
        state.DeviceState = (DEVICE_POWER_STATE)State;
        driver->PoSetPowerState(Context->DeviceObject, DevicePowerState, state);
    }
    Context->CurrentDeviceState = State;
}

static BOOLEAN BusInD0(const DeviceContext *BusContext)
{
    return BusContext->CurrentDeviceState == PowerDeviceD0;
}

VOID HoldChildPowerIrp(ChildPdoExtension *Child, FunctionRecord *Record, PIRP Irp)
{
    BusExtension *bus = ChildBusExtension(Child);
    CompleteHeldChildPowerIrp(Child, Record, SiteChildPowerReleased, STATUS_SUCCESS);
    // Pending and counted before it is in the slot: whoever takes it out
    // may complete it at once.
    IoMarkIrpPending(Irp);
    InterlockedIncrement(&bus->HeldPowerIrpCount);
    LogIrpEvent(&Child->Context.History, Irp, 0, 0, SiteChildPowerHeld);
    PIRP earlier = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Record->HeldPowerIrp, Irp);
    if (earlier != NULL) {
        // Another D0 of the same child slipped in between: the newer one
        // waits, the older one is agreed to.
        InterlockedDecrement(&bus->HeldPowerIrpCount);
        StartNextChildPowerIrp(&Child->Context, earlier);
        earlier->IoStatus.Information = 0;
        earlier->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(earlier, IO_NO_INCREMENT);
    }
}

VOID CompleteHeldChildPowerIrp(ChildPdoExtension *Child, FunctionRecord *Record, ULONG Site, NTSTATUS Status)
{
    PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&Record->HeldPowerIrp, NULL);
    if (irp == NULL) {
        return;
    }
    BusExtension *bus = ChildBusExtension(Child);
    if (bus != NULL) {
        InterlockedDecrement(&bus->HeldPowerIrpCount);
    }
    DeviceContext *context = &Child->Context;
    // A D0 the bus device failed to reach leaves the child where it was.
    if (NT_SUCCESS(Status)) {
        EnterChildDeviceState(context, (ULONG)IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState);
    }
    irp->IoStatus.Information = 0;
    FinishChildPowerIrp(context, irp, Status, Site);
}

VOID ReleaseHeldChildPowerIrps(DeviceContext *BusContext, NTSTATUS Status, ULONG Site)
{
    BusExtension *bus = BusContext != NULL ? (BusExtension *)BusContext->DriverRecord : NULL;
    FunctionRecord *first = bus != NULL && bus->FunctionTree != NULL ? bus->FunctionTree->FirstSubRecord : NULL;
    if (first == NULL) {
        return;
    }
    FunctionRecord *record = first;
    do {
        PDEVICE_OBJECT childDevice = record->ChildDevice;
        if (childDevice != NULL) {
            CompleteHeldChildPowerIrp((ChildPdoExtension *)childDevice->DeviceExtension, record, Site, Status);
        }
        record = record->NextSibling;
    } while (record != first);
}

// The child's D-state is set at once.
static NTSTATUS SetChildDeviceState(DeviceContext *Context, PIRP Irp, ULONG State)
{
    EnterChildDeviceState(Context, State);
    Context->AgreedDeviceState = State;
    Context->RequestedDeviceState = State;
    Irp->IoStatus.Information = 0;
    return FinishChildPowerIrp(Context, Irp, STATUS_SUCCESS, SiteChildPowerCompleted);
}

// Whether a child's D0 waits for the system resume of the bus device: with
// early resume the system's S0 ends before the bus device is in D0, and a
// bus device put down by its own idle request is not what this waits for.
static BOOLEAN HoldsForSystemResume(const DeviceContext *BusContext)
{
    return BusContext->Driver != NULL && BusContext->Driver->OsVersion >= OS_VERSION_EARLY_RESUME &&
           BusContext->EnableCR3840 != 0 && !BusInD0(BusContext) &&
           (BusContext->SelectiveSuspendFlags == 0 ||
            BusContext->RequestedDeviceState != BusContext->IdleDeviceState);
}

static VOID HoldUntilBusInD0(ChildPdoExtension *Child, FunctionRecord *Record, PIRP Irp)
{
    HoldChildPowerIrp(Child, Record, Irp);
    DeviceContext *busContext = ChildBusExtension(Child)->BusContext;
    if (BusInD0(busContext)) {
        // It got there meanwhile, and may have released the others already.
        ReleaseHeldChildPowerIrps(busContext, STATUS_SUCCESS, SiteChildPowerReleased);
    }
}

static NTSTATUS ChildSetPowerD0(ChildPdoExtension *Child, BusExtension *Bus, FunctionRecord *Record, PIRP Irp)
{
    DeviceContext *context = &Child->Context;
    DeviceContext *busContext = Bus->BusContext;
    BOOLEAN forResume = HoldsForSystemResume(busContext);
    BOOLEAN held = FALSE;
    if (forResume) {
        HoldUntilBusInD0(Child, Record, Irp);
        held = TRUE;
    }
    ULONG busRequested = busContext->RequestedDeviceState;
    if (context->RequestedDeviceState != PowerDeviceD0 && busRequested != 0 && busRequested != PowerDeviceD0) {
        // The bus device is down, or going down, by its own idle request.
        if (!held) {
            HoldUntilBusInD0(Child, Record, Irp);
            held = TRUE;
        }
        context->RequestedDeviceState = PowerDeviceD0;
        RequestParentD0(busContext);
    } else if (context->RequestedDeviceState == context->IdleDeviceState &&
               (busRequested == PowerDeviceD0 || busRequested == 0)) {
        CancelIdleAndPowerUp(busContext);
        // With nothing out to cancel the idle state would stay cancelling,
        // and the composite device would never idle again.
        SettleBusIdleState(busContext);
    }
    if (!held) {
        return SetChildDeviceState(context, Irp, PowerDeviceD0);
    }
    if (forResume) {
        context->AgreedDeviceState = PowerDeviceD0;
        context->RequestedDeviceState = PowerDeviceD0;
    }
    return STATUS_PENDING;
}

static NTSTATUS ChildDeviceSetPower(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, ULONG State)
{
    FunctionRecord *record = ChildFunctionRecord(Child);
    if (State == PowerDeviceD0 && record != NULL) {
        return ChildSetPowerD0(Child, Bus, record, Irp);
    }
    if (State == PowerDeviceD2 && record != NULL) {
        record->IdleRequestState = CHILD_IDLE_SET_TO_D2;
    }
    return SetChildDeviceState(&Child->Context, Irp, State);
}

NTSTATUS ChildPower(PDEVICE_OBJECT ChildDevice, PIRP Irp)
{
    ChildPdoExtension *child = (ChildPdoExtension *)ChildDevice->DeviceExtension;
    DeviceContext *context = &child->Context;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BusExtension *bus = ChildBusExtension(child);
    if (bus == NULL || context->PnpState == CHILD_STATE_DELETED) {
        return FinishChildPowerIrp(context, Irp, STATUS_DELETE_PENDING, SiteChildPowerDeleted);
    }
    if (BusInD0(bus->BusContext)) {
        // Anything still held goes first.
        ReleaseHeldChildPowerIrps(bus->BusContext, STATUS_SUCCESS, SiteChildPowerReleased);
    }
    ULONG type = (ULONG)stack->Parameters.Power.Type;
    ULONG state = (ULONG)stack->Parameters.Power.State.DeviceState;
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return ChildWaitWake(child, bus, ChildFunctionRecord(child), Irp);
    case IRP_MN_SET_POWER:
        if (type == SystemPowerState) {
            return FinishChildPowerIrp(context, Irp, STATUS_SUCCESS, SiteChildPowerCompleted);
        }
        if (type == DevicePowerState && state >= PowerDeviceD0 && state <= PowerDeviceD3) {
            return ChildDeviceSetPower(child, bus, Irp, state);
        }
        break;
    case IRP_MN_QUERY_POWER:
        // A device with nothing below it to ask agrees to every D-state and
        // to every sleep state: the bus device answers for the hardware.
        if (type == DevicePowerState && state >= PowerDeviceD0 && state <= PowerDeviceD3) {
            context->AgreedDeviceState = state;
            return FinishChildPowerIrp(context, Irp, STATUS_SUCCESS, SiteChildPowerCompleted);
        }
        if (type == SystemPowerState) {
            return FinishChildPowerIrp(context, Irp, STATUS_SUCCESS, SiteChildPowerCompleted);
        }
        break;
    default:
        break;
    }
    return FinishChildPowerIrp(context, Irp, Irp->IoStatus.Status, SiteChildPowerCompleted);
}

VOID ReleaseChildPowerRequests(BusExtension *Bus, FunctionRecord *Record, NTSTATUS Status)
{
    if (Bus == NULL || Record == NULL || Record->ChildDevice == NULL) {
        return;
    }
    ChildPdoExtension *child = (ChildPdoExtension *)Record->ChildDevice->DeviceExtension;
    CompleteHeldChildPowerIrp(child, Record, SiteChildPowerRemoved, Status);
    CompleteHeldChildWaitWake(Bus, Record, Status);
}
