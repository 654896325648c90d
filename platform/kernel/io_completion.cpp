// IoCompleteRequest: the walk back up an IRP's stack locations.
#include "kernel/io_internal.h"
#include "kernel/io_objects.h"
#include "kernel/io_verifier.h"

using tq58::sim::IoObjects;
using tq58::sim::IoVerifier;
using namespace tq58::sim::io;

namespace {

// What the kernel clears in a stack location once its driver is done with it;
// the completion routine and its context stay readable for the call.
void clearStackLocation(PIO_STACK_LOCATION stack)
{
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    stack->Parameters.Others.Argument1 = nullptr;
    stack->Parameters.Others.Argument2 = nullptr;
    stack->Parameters.Others.Argument3 = nullptr;
    stack->Parameters.Others.Argument4 = nullptr;
    stack->FileObject = nullptr;
}

bool invokes(PIRP irp, const IO_STACK_LOCATION *stack)
{
    NTSTATUS status = irp->IoStatus.Status;
    return (NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
           (irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL));
}

} // namespace

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    IoObjects &objects = IoObjects::current();
    objects.machine().scheduler().interleavingPoint("IoCompleteRequest");
    auto &verifier = objects.machine().verifier();
    if (objects.wasFreed(Irp))
        verifier.fail(describeIrp(Irp) + " completed after it was freed (completed twice?)");
    if (Irp->Type != IO_TYPE_IRP)
        verifier.fail("IoCompleteRequest with " + describeIrp(Irp) + ", which is no IRP");
    IoVerifier &rules = IoVerifier::current();
    rules.checkCompletion(Irp, __builtin_return_address(0));
    if (Irp->CancelRoutine != nullptr)
        verifier.fail(describeIrp(Irp) + " completed with a cancel routine still set");

    // A later call after STATUS_MORE_PROCESSING_REQUIRED starts again from
    // the location of the driver that stopped the walk.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    for (; Irp->CurrentLocation <= Irp->StackCount + 1; ++stack, IoSkipCurrentIrpStackLocation(Irp)) {
        if (objects.deferCompletionAt(Irp, CHAR(Irp->CurrentLocation - 1))) {
            // A forced pending result: this location's driver is still in
            // its dispatch routine. The walk resumes here later, as if the
            // driver had returned STATUS_PENDING.
            IoSetNextIrpStackLocation(Irp);
            return;
        }
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        rules.locationCompleted(Irp, Irp->PendingReturned);
        if (invokes(Irp, stack)) {
            PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
            PVOID context = stack->Context;
            clearStackLocation(stack);
            // The routine gets the device of the driver that set it: the one
            // whose location is current now; none above the first location.
            PDEVICE_OBJECT device =
                Irp->CurrentLocation == Irp->StackCount + 1 ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else {
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount)
                IoMarkIrpPending(Irp);
            clearStackLocation(stack);
        }
    }

    if (auto finisher = objects.takeIrpFinisher(Irp))
        finisher(Irp);
}
