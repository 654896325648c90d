// FrameworkPower: the IRP_MJ_POWER handler of every framework device on the
// systems after the legacy one. It sorts a power IRP by minor function and
// power type and hands it to the system, device or wait-wake paths; and the
// SYSTEM_CONTROL handler, which only passes its IRP on.
#include "framework_internal.h"

namespace {

NTSTATUS DispatchPowerChange(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    BOOLEAN set = Stack->MinorFunction == IRP_MN_SET_POWER;
    if (PowerIrpType(Stack) == SystemPowerState) {
        ULONG system = PowerIrpState(Stack);
        // The state indexes the capabilities' table: nothing outside S0..S5
        // may reach it.
        if (system < PowerSystemWorking || system >= PowerSystemMaximum) {
            return FailPowerIrp(Context, Irp, STATUS_INVALID_PARAMETER);
        }
        return set ? SystemSetPower(DeviceObject, Context, Irp, system)
                   : SystemQueryPower(DeviceObject, Context, Irp, system);
    }
    if (PowerIrpType(Stack) == DevicePowerState) {
        ULONG device = PowerIrpState(Stack);
        if (device < PowerDeviceD0 || device > PowerDeviceD3) {
            return FailPowerIrp(Context, Irp, STATUS_INVALID_PARAMETER);
        }
        return set ? DeviceSetPower(DeviceObject, Context, Irp, device)
                   : DeviceQueryPower(DeviceObject, Context, Irp, device);
    }
    return PassPowerIrpDown(Context, Irp, NULL);
}

} // namespace

NTSTATUS FrameworkPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        PoStartNextPowerIrp(Irp);
        return CompleteIrpWithStatus(Irp, STATUS_INVALID_PARAMETER);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return DispatchWaitWake(DeviceObject, context, Irp);
    case IRP_MN_POWER_SEQUENCE:
        return FailPowerIrp(context, Irp, STATUS_INVALID_PARAMETER);
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER:
        return DispatchPowerChange(DeviceObject, context, Irp, stack);
    default:
        return PassPowerIrpDown(context, Irp, NULL);
    }
}

NTSTATUS FrameworkSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || context->LowerDeviceObject == NULL) {
        return CompleteIrpWithStatus(Irp, STATUS_INVALID_PARAMETER);
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(context->LowerDeviceObject, Irp);
}
