// Wait-wake: the device's one IRP_MN_WAIT_WAKE, requested from the physical
// device object so that it travels down this stack and waits below, and the
// three flags that settle its races: whichever of the completion routine
// and the cancel comes second finishes the IRP, exactly once.
#include "framework_internal.h"

namespace {

PIRP TakeWaitWakeIrp(DeviceContext *Context)
{
    return (PIRP)InterlockedExchangePointer((PVOID volatile *)&Context->WaitWakeIrp, NULL);
}

// Asks for D0 after a wake when no power-up of selective suspend is under
// way.
VOID PowerUpAfterWake(DeviceContext *Context)
{
    ULONG requested = Context->RequestedDeviceState;
    ULONG flags = Context->SelectiveSuspendFlags;
    if (requested == PowerDeviceD0 ||
        !(flags == 0 || (Context->IdleState == IDLE_STATE_NONE && requested == Context->IdleDeviceState))) {
        return;
    }
    Context->RequestedDeviceState = PowerDeviceD0;
    RequestPolicyPowerUp(Context, WakePowerUpComplete, flags != 0, SiteWakePowerUp);
}

BOOLEAN ShouldRearm(const DeviceContext *Context)
{
    ULONG requested = Context->RequestedDeviceState;
    return Context->WakeEnabled == 1 && Context->CurrentDeviceState != PowerDeviceD0 && requested != 0 &&
           requested != PowerDeviceD0 &&
           (Context->SelectiveSuspendFlags == 0 || Context->IdleState == IDLE_STATE_NONE) &&
           Context->PendingPowerCount <= 1;
}

} // namespace

NTSTATUS ArmWaitWake(DeviceContext *Context)
{
    if (InterlockedExchange(&Context->WaitWakeRequested, 1) == 1) {
        return STATUS_DEVICE_BUSY;
    }
    InterlockedExchange(&Context->WaitWakeHandedOver, 0);
    InterlockedExchange(&Context->WaitWakeFirstArrival, 0);
    InterlockedExchange(&Context->WaitWakeWoken, 0);
    POWER_STATE state;
    state.SystemState = (SYSTEM_POWER_STATE)CapabilitySystemWake(Context);
    // The device object stays referenced until the callback has run, which
    // reads its context. The IRP is stored by the dispatch routine when it
    // reaches this device, never through the request's IRP pointer, which
    // may be written after the IRP has already ended.
    ObReferenceObject(Context->DeviceObject);
    LogPowerRequest(&Context->History, Context->DeviceObject, Context->PhysicalDeviceObject, 0, IRP_MN_WAIT_WAKE,
                    state.SystemState, 0, SiteWaitWakeRequested);
    NTSTATUS status =
        PoRequestPowerIrp(Context->PhysicalDeviceObject, IRP_MN_WAIT_WAKE, state, WaitWakeCallback, Context, NULL);
    LogPowerRequest(&Context->History, Context->DeviceObject, Context->PhysicalDeviceObject, 0, IRP_MN_WAIT_WAKE,
                    state.SystemState, (ULONG64)(ULONG)status, SiteWaitWakeRequestedStatus);
    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&Context->WaitWakeRequested, 0);
        ObDereferenceObject(Context->DeviceObject);
    }
    return status;
}

VOID CancelWaitWake(DeviceContext *Context)
{
    InterlockedExchange(&Context->WaitWakeFirstArrival, 1);
    PIRP irp = TakeWaitWakeIrp(Context);
    if (irp == NULL) {
        return;
    }
    LogStateEvent(&Context->History, 0, irp, 0, SiteWaitWakeCancelled);
    IoCancelIrp(irp);
    if (InterlockedExchange(&Context->WaitWakeHandedOver, 1) == 1) {
        // The IRP came back first and was left to this cancel.
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

NTSTATUS DispatchWaitWake(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp)
{
    if (Context->WakeEnabled == 0) {
        return FailPowerIrp(Context, Irp, STATUS_INVALID_PARAMETER);
    }
    ULONG systemState = WaitWakeIrpState(IoGetCurrentIrpStackLocation(Irp));
    if (Context->CurrentDeviceState > CapabilityDeviceWake(Context) || systemState > CapabilitySystemWake(Context)) {
        return FailPowerIrp(Context, Irp, STATUS_INVALID_DEVICE_STATE);
    }
    InterlockedExchangePointer((PVOID volatile *)&Context->WaitWakeIrp, Irp);
    if (InterlockedExchange(&Context->WaitWakeFirstArrival, 1) == 0) {
        return PassPowerIrpDown(Context, Irp, WaitWakeIrpComplete);
    }
    // A cancel came first.
    if (TakeWaitWakeIrp(Context) != NULL) {
        return FailPowerIrp(Context, Irp, STATUS_CANCELLED);
    }
    // The cancel holds it and has cancelled it: the lower driver ends it.
    return PassPowerIrpDown(Context, Irp, NULL);
}

NTSTATUS WaitWakeIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    DeviceContext *context = GetDeviceContext((PDEVICE_OBJECT)Context);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        InterlockedExchange(&context->WaitWakeWoken, 1);
    }
    NTSTATUS result = STATUS_SUCCESS;
    if (TakeWaitWakeIrp(context) != NULL) {
        PoStartNextPowerIrp(Irp);
    } else if (InterlockedExchange(&context->WaitWakeHandedOver, 1) == 0) {
        // A cancel has taken the IRP and finishes it.
        result = STATUS_MORE_PROCESSING_REQUIRED;
    } else {
        PoStartNextPowerIrp(Irp);
    }
    ReleasePowerReference(context);
    return result;
}

VOID WaitWakeCallback(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                      PIO_STATUS_BLOCK IoStatus)
{
    DeviceContext *context = (DeviceContext *)Context;
    PDEVICE_OBJECT device = context->DeviceObject;
    InterlockedExchange(&context->WaitWakeRequested, 0);
    LogStateEvent(&context->History, 0, NULL, (ULONG64)(ULONG)IoStatus->Status, SiteWaitWakeEnded);
    if (!NT_SUCCESS(IoStatus->Status)) {
        TakeWaitWakeIrp(context);
    } else if (context->CurrentDeviceState != PowerDeviceD0 && context->PnpState == PNP_STATE_STARTED) {
        PowerUpAfterWake(context);
        if (ShouldRearm(context)) {
            ArmWaitWake(context);
        }
    }
    ObDereferenceObject(device);
}
