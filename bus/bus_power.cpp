// The bus device's side of power aggregation: its D0 asked for on a
// child's behalf, and the device-power hooks that release the children's
// held D0 requests once the composite device is in D0 or has failed to get
// there.
#include "bus.h"

static BOOLEAN EarlyResumeHoldsChildren(const DeviceContext *BusContext)
{
    return BusContext->Driver != NULL && BusContext->Driver->OsVersion >= OS_VERSION_EARLY_RESUME &&
           BusContext->EnableCR3840 != 0;
}

VOID RequestParentD0(DeviceContext *BusContext)
{
    if (BusContext->CurrentDeviceState == PowerDeviceD0) {
        return;
    }
    BusContext->RequestedDeviceState = PowerDeviceD0;
    // The power-up-done event exists only where selective suspend was
    // configured.
    BOOLEAN signalsPowerUp = BusContext->SelectiveSuspendConfigured != 0;
    if (signalsPowerUp) {
        KeClearEvent(&BusContext->PowerUpDone);
    }
    if (!RequestPolicyPowerUp(BusContext, ParentD0Complete, BusContext->SelectiveSuspendFlags != 0,
                              SiteParentD0Requested)) {
        // The held requests wait for a D0 that comes another way.
        LogStateEvent(&BusContext->History, 0, NULL, 0, SiteParentD0Failed);
        if (signalsPowerUp) {
            KeSetEvent(&BusContext->PowerUpDone, IO_NO_INCREMENT, FALSE);
        }
    }
}

VOID ParentD0Complete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                      PIO_STATUS_BLOCK IoStatus)
{
    DeviceContext *busContext = (DeviceContext *)Context;
    // Before the power-up's completion gives the I/O reference back, which
    // may let a removal go on.
    if (busContext->CurrentDeviceState == PowerDeviceD0) {
        ReleaseHeldChildPowerIrps(busContext, IoStatus->Status, SiteChildPowerReleased);
    }
    IdlePowerUpComplete(DeviceObject, MinorFunction, PowerState, Context, IoStatus);
}

VOID OnBusPowerStateChanged(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    BusExtension *bus = GetBusExtension(DeviceObject);
    if (context == NULL || bus == NULL) {
        return;
    }
    ULONG before = context->CurrentDeviceState;
    context->CurrentDeviceState = (ULONG)State;
    if (State != PowerDeviceD0) {
        return;
    }
    if (before == PowerDeviceD0 && !context->ResumePending) {
        if (EarlyResumeHoldsChildren(context)) {
            ReleaseHeldChildPowerIrps(context, STATUS_SUCCESS, SiteChildPowerReleased);
        }
        if (context->SelectiveSuspendFlags != 0 && bus->StartedChildCount != 0) {
            CompleteChildIdleRequests(context);
        }
        return;
    }
    if (bus->StartedChildCount == 0) {
        return;
    }
    if (EarlyResumeHoldsChildren(context)) {
        ReleaseHeldChildPowerIrps(context, STATUS_SUCCESS, SiteChildPowerReleased);
    }
    // A power-up of the idle machinery ends the children's idle requests.
    if ((context->SelectiveSuspendFlags & SS_FLAG_POWERING_UP) != 0) {
        CompleteChildIdleRequests(context);
    }
}

// Called for a device SET_POWER D0 of the bus device that failed below: the
// children's D0 requests end with the same failure, and so does the bus
// device's own IRP.
NTSTATUS OnBusSetPowerCompleted(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG One, ULONG Phase)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || Irp == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && (ULONG)stack->Parameters.Power.Type == DevicePowerState) {
        ReleaseHeldChildPowerIrps(context, Irp->IoStatus.Status, SiteChildPowerReleased);
    }
    if ((context->SelectiveSuspendFlags & SS_FLAG_POWERING_UP) != 0) {
        CompleteChildIdleRequests(context);
    }
    return Irp->IoStatus.Status;
}
