// The framework's POWER and SYSTEM_CONTROL handlers in their present form:
// every power IRP is passed down unchanged and its power reference given
// back, and every power change is agreed to; the power policy (state
// mapping, device power requests, the power hooks, wait-wake) is not part of
// this form.
#include "framework_internal.h"

VOID ReleasePowerReference(DeviceContext *Context)
{
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    ReleaseIoReference(Context);
    --Context->PendingPowerCount;
    KeReleaseSpinLock(&Context->Lock, irql);
}

NTSTATUS DecidePowerChange(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    return STATUS_SUCCESS;
}

static NTSTATUS PassPowerIrpDown(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN Legacy)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return CompleteIrpWithStatus(Irp, STATUS_INVALID_PARAMETER);
    }
    // The legacy gate takes no power reference: the handler holds one I/O
    // reference of its own, and that system has no power IRP serialisation
    // to release.
    if (Legacy) {
        AcquireIoReference(context);
    }
    DriverContext *driver = Legacy ? NULL : context->Driver;
    if (driver != NULL && driver->PoStartNextPowerIrp != NULL) {
        driver->PoStartNextPowerIrp(Irp);
    }
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status;
    if (driver != NULL && driver->PoCallDriver != NULL) {
        status = driver->PoCallDriver(context->LowerDeviceObject, Irp);
    } else {
        status = IoCallDriver(context->LowerDeviceObject, Irp);
    }
    if (Legacy) {
        ReleaseIoReference(context);
    } else {
        ReleasePowerReference(context);
    }
    return status;
}

NTSTATUS FrameworkPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return PassPowerIrpDown(DeviceObject, Irp, FALSE);
}

NTSTATUS FrameworkPowerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return PassPowerIrpDown(DeviceObject, Irp, TRUE);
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
