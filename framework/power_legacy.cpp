// The power handling of the legacy system: a power change is judged by its
// type and state alone, and an agreed IRP goes down with IoCallDriver; there
// is no power IRP serialisation, no device IRP and no wait-wake there.
#include "framework_internal.h"

namespace {

// The legacy system's mapping of a system state to a device state; 0 for
// a state it refuses.
ULONG LegacyDeviceStateFor(ULONG SystemState)
{
    switch (SystemState) {
    case PowerSystemWorking:
        return PowerDeviceD0;
    case PowerSystemSleeping1:
    case PowerSystemSleeping2:
        return PowerDeviceD2;
    case PowerSystemSleeping3:
    case PowerSystemHibernate:
    case PowerSystemMaximum:
        return PowerDeviceD3;
    default:
        return PowerDeviceUnspecified;
    }
}

} // namespace

NTSTATUS DecidePowerChange(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    ULONG systemState = 0;
    ULONG deviceState;
    ULONG type = PowerIrpType(Stack);
    if (type == DevicePowerState) {
        deviceState = PowerIrpState(Stack);
    } else if (type == SystemPowerState) {
        systemState = PowerIrpState(Stack);
        deviceState = LegacyDeviceStateFor(systemState);
        if (deviceState == PowerDeviceUnspecified) {
            return STATUS_INVALID_PARAMETER;
        }
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = AskPowerQuery(DeviceObject, context, systemState, deviceState);
    if (NT_SUCCESS(status)) {
        AgreeDeviceState(DeviceObject, context, deviceState);
    }
    return status;
}

NTSTATUS FrameworkPowerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return CompleteIrpWithStatus(Irp, STATUS_INVALID_PARAMETER);
    }
    AcquireIoReference(context);
    NTSTATUS status = DecidePowerChange(DeviceObject, Irp, IoGetCurrentIrpStackLocation(Irp));
    if (NT_SUCCESS(status)) {
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(context->LowerDeviceObject, Irp);
    } else {
        CompleteIrpWithStatus(Irp, status);
    }
    ReleaseIoReference(context);
    return status;
}
