// The children's requests other than Plug and Play and device control.
// Power aggregation is still to be built: until then a child's power
// requests are agreed to without waiting for the composite device, and a
// child back in D0 only wakes it from selective suspend. Whatever
// else it sends goes to the bus device's own handlers.
#include "bus.h"

NTSTATUS ChildPassToParent(PDEVICE_OBJECT ChildDevice, PIRP Irp)
{
    ChildPdoExtension *child = (ChildPdoExtension *)ChildDevice->DeviceExtension;
    if (ChildBusExtension(child) == NULL) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(child->Context.PhysicalDeviceObject, Irp);
}

static NTSTATUS CompleteChildRequest(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// A child back in D0 with its idle request held, woken by its own driver:
// the composite device comes back and every child gets its idle request
// back, as when the composite device returns to D0 by its idle machinery.
static VOID WakeBusForChild(BusExtension *Bus)
{
    if (BusSelectiveSuspendActive(Bus)) {
        CancelIdleAndPowerUp(Bus->BusContext);
        CompleteChildIdleRequests(Bus->BusContext);
        SettleBusIdleState(Bus->BusContext);
    }
}

NTSTATUS ChildPower(PDEVICE_OBJECT ChildDevice, PIRP Irp)
{
    ChildPdoExtension *child = (ChildPdoExtension *)ChildDevice->DeviceExtension;
    DeviceContext *context = &child->Context;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    DriverContext *driver = context->Driver;
    if (driver != NULL && driver->PoStartNextPowerIrp != NULL) {
        driver->PoStartNextPowerIrp(Irp);
    }
    if (ChildBusExtension(child) == NULL) {
        return CompleteChildRequest(Irp, STATUS_DELETE_PENDING);
    }
    NTSTATUS status = Irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
        if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
            context->CurrentDeviceState = (ULONG)stack->Parameters.Power.State.DeviceState;
            FunctionRecord *record = ChildFunctionRecord(child);
            if (record != NULL && context->CurrentDeviceState == PowerDeviceD2) {
                // Its held idle request then ends as that of a suspended child.
                record->IdleRequestState = CHILD_IDLE_SET_TO_D2;
            }
            if (driver != NULL && driver->PoSetPowerState != NULL) {
                driver->PoSetPowerState(ChildDevice, DevicePowerState, stack->Parameters.Power.State);
            }
            if (record != NULL && record->IdleIrp != NULL && context->CurrentDeviceState == PowerDeviceD0) {
                WakeBusForChild(ChildBusExtension(child));
            }
        }
    } else if (stack->MinorFunction == IRP_MN_WAIT_WAKE) {
        status = STATUS_NOT_SUPPORTED;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}
