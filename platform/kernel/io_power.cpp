// The power routines drivers call: power IRPs go to the top of the device's
// stack at once (at PASSIVE_LEVEL through the delayed
// work queue for a pageable stack when asked above it), and the requester's
// callback runs when the IRP completes.
#include "kernel/io_internal.h"
#include "kernel/io_objects.h"
#include "kernel/io_verifier.h"
#include "kernel/power_log.h"

using tq58::sim::IoObjects;
using tq58::sim::IoVerifier;
using namespace tq58::sim::io;

namespace {

// Carries the request from PoRequestPowerIrp, which allocates it, to powerRequestComplete, which
// deletes it. top holds the reference taken by IoGetAttachedDeviceReference, so the device the IRP
// was sent to stays in memory until completion.
struct PowerRequest {
    PDEVICE_OBJECT device;
    PDEVICE_OBJECT top;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE callback;
    PVOID context;
};

// Runs when the IRP comes back up from the top driver. The requester's callback goes first because
// its status pointer points into the IRP, which is freed below; the callback must not keep that
// pointer.
NTSTATUS powerRequestComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *request = static_cast<PowerRequest *>(context);
    if (request->callback != nullptr)
        request->callback(request->device, request->minor, request->state, request->context, &irp->IoStatus);
    IoObjects &objects = IoObjects::current();
    objects.dereference(request->top);
    delete request;
    objects.freeIrp(irp);
    // The IRP is already freed, so this status has to stop the completion walk before it touches
    // the packet again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IofCallDriver(DeviceObject, Irp);
}

VOID PoStartNextPowerIrp(PIRP Irp)
{
    IoVerifier::current().startNextPowerIrp(Irp);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    return IoObjects::current().setPowerState(DeviceObject, Type, State);
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp)
{
    // Refused before the reference and the IRP are taken, so there is nothing to undo.
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    IoObjects &objects = IoObjects::current();
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    // One location more than the stack needs: the first holds our completion.
    PIRP irp = objects.allocateIrp(CCHAR(top->StackSize + 1), nullptr, "kernel");
    if (irp == nullptr) {
        objects.dereference(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // With a top StackSize of 3 the IRP has 4 locations: this makes location 4 current for the
    // requester and leaves 3 for the top driver.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
        next->Parameters.Power.ShutdownType = PowerActionNone;
    }
    // A power IRP starts out with this status, so one that no driver handles completes as not
    // supported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    irp->Tail.Overlay.Thread = currentThread();
    auto *request = new PowerRequest{DeviceObject, top, MinorFunction, PowerState, CompletionFunction, Context};
    IoSetCompletionRoutine(irp, powerRequestComplete, request, TRUE, TRUE, TRUE);
    // Stored before the IRP is sent, because it may complete and be freed inside IofCallDriver.
    if (Irp != nullptr)
        *Irp = irp;
    objects.machine().component<tq58::sim::PowerLog>().record(
        DeviceObject, MinorFunction, MinorFunction == IRP_MN_WAIT_WAKE ? SystemPowerState : DevicePowerState, PowerState);

    // The work item can use top and irp later because only the completion routine releases them.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && (top->Flags & DO_POWER_PAGABLE)) {
        objects.machine().workQueues().queue(
            DelayedWorkQueue, [top, irp] { IofCallDriver(top, irp); }, request, "PoRequestPowerIrp");
    } else {
        IofCallDriver(top, irp);
    }
    // Returned even if the IRP has already completed; the final status reaches the requester
    // through the callback.
    return STATUS_PENDING;
}
