// Cancellation: the cancel spin lock, cancel routines and IoCancelIrp.
#include "kernel/io_internal.h"
#include "kernel/io_objects.h"

using tq58::sim::IoObjects;
using namespace tq58::sim::io;

namespace {

// A thread below DISPATCH_LEVEL could be preempted here on the real system;
// with a seed the scheduler may let another thread run.
void preemptionPoint(IoObjects &objects)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        objects.machine().scheduler().choicePoint();
}

} // namespace

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(IoObjects::current().cancelSpinLock(), Irql); }

VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(IoObjects::current().cancelSpinLock(), Irql); }

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    auto previous = reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile *>(&Irp->CancelRoutine), reinterpret_cast<PVOID>(CancelRoutine)));
    preemptionPoint(IoObjects::current());
    return previous;
}

BOOLEAN IoCancelIrp(PIRP Irp)
{
    IoObjects &objects = IoObjects::current();
    if (objects.wasFreed(Irp))
        objects.machine().verifier().fail("IoCancelIrp on " + describeIrp(Irp) + ", which was freed");
    preemptionPoint(objects);
    return tq58::sim::io::cancelIrpNow(Irp);
}

// The I/O manager's own cancel of a request it holds: no other thread runs
// between its look at the request and the cancel spin lock, as the real I/O
// manager keeps a request it cancels from being freed meanwhile.
BOOLEAN tq58::sim::io::cancelIrpNow(PIRP Irp)
{
    IoObjects &objects = IoObjects::current();
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    auto routine = reinterpret_cast<PDRIVER_CANCEL>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&Irp->CancelRoutine), nullptr));
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (Irp->CurrentLocation > Irp->StackCount)
        objects.machine().verifier().fail(describeIrp(Irp) + " cancelled after its completion, with a cancel routine set");
    // The routine releases the cancel spin lock at this IRQL.
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}
