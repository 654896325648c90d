// Cancellation: IoCancelIrp and cancel routines, and completion racing
// cancellation under several seeds.
#include <map>

#include "io_test_support.h"

namespace tq58::test {
namespace {

// Checks IRP cancellation on the simulated kernel, first with one IRP held by a layer, then with
// two threads competing for the same IRPs. In the race, raceDispatch queues IRPs, raceCompleteOne
// and raceCancel take them off again, and the result of IoSetCancelRoutine decides which side
// completes an IRP. runRace builds a new machine per call, drives that driver under one seed and
// returns what the completion routines recorded, which the parameterised tests then check over
// seeds and processor counts.
class IoCancelTest : public IoTest {};

TEST_F(IoCancelTest, CancelCallsTheRoutineOnceWithTheLockHeld)
{
    // Static because the cancel routine must convert to a plain function pointer, so the lambda
    // cannot capture; calls is reset so that a repeated run starts from zero.
    static int calls;
    static KIRQL seenIrql;
    calls = 0;
    PDEVICE_OBJECT device = addLayer("C", nullptr, LayerAction::Hold);
    PIRP irp = newIrp(device);
    IoCallDriver(device, irp);
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
        ++calls;
        seenIrql = KeGetCurrentIrql();
        // The routine is entered with the cancel spin lock held and must release it itself, with
        // the IRQL that IoCancelIrp saved in the IRP. Completing only afterwards keeps completion
        // routines from running under that system-wide lock.
        IoReleaseCancelSpinLock(cancelled->CancelIrql);
        cancelled->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(cancelled, IO_NO_INCREMENT);
    });
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenIrql, DISPATCH_LEVEL);
    EXPECT_EQ(irp->CancelIrql, PASSIVE_LEVEL);
    EXPECT_TRUE(irp->Cancel);
    ASSERT_EQ(loggedLayers(), (std::vector<std::string>{"test"}));
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoFreeIrp(irp);
}

// With no routine set, IoCancelIrp returns FALSE and the IRP stays with the layer holding it, so
// the test must still complete it before freeing it.
TEST_F(IoCancelTest, CancelWithoutARoutineOnlyMarksTheIrp)
{
    PDEVICE_OBJECT device = addLayer("C", nullptr, LayerAction::Hold);
    PIRP irp = newIrp(device);
    IoCallDriver(device, irp);
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel) << "a driver that queues it later sees the flag";
    EXPECT_TRUE(completionLog().empty());
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoFreeIrp(irp);
}

TEST_F(IoCancelTest, CancelSpinLockRaisesToDispatchLevel)
{
    KIRQL old;
    IoAcquireCancelSpinLock(&old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The lock is not recursive, so a second acquire on the same thread must be reported rather
    // than spin forever. The saved level in old still belongs to the first acquire.
    EXPECT_TRUE(failsVerifier([] {
        KIRQL again;
        IoAcquireCancelSpinLock(&again);
    }, "cancel spin lock"));
    IoReleaseCancelSpinLock(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// --- Completion racing cancellation -------------------------------------------
//
// A driver keeps IRPs in a queue under its own spin lock, in the usual safe
// pattern: whoever takes the cancel routine back owns the IRP. A worker
// thread completes queued IRPs while another thread cancels them; the seed
// decides the interleaving at every point where a thread could be preempted.

struct RaceDriver {
    KSPIN_LOCK lock;
    LIST_ENTRY queue;
    int cancelRoutineCalls[8];
};
// Points into the device extension of the current run, so it is valid only between IoCreateDevice
// and IoDeleteDevice in runRace.
RaceDriver *raceDriver;

VOID raceCancel(PDEVICE_OBJECT, PIRP irp)
{
    // Released before the queue lock is taken, so the two locks are never nested here.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&raceDriver->lock, &irql);
    // If raceCompleteOne has already unlinked the IRP, its entry points to itself and this removal
    // changes nothing; otherwise it takes the IRP out of the queue.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&raceDriver->lock, irql);
    ++raceDriver->cancelRoutineCalls[reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[0])];
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS raceDispatch(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&raceDriver->lock, &irql);
    // The routine is set before Cancel is tested. A cancel that came earlier is seen in the flag,
    // and one that comes later finds the routine, so neither is lost.
    IoSetCancelRoutine(irp, raceCancel);
    // Getting the routine back means that nobody else will complete the IRP. A null result means
    // IoCancelIrp has already taken it: the IRP is then queued as usual, and raceCancel, waiting
    // for the lock held here, removes it.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&raceDriver->lock, irql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
    }
    // Must happen before the lock is released, because from then on another thread may complete
    // the IRP.
    IoMarkIrpPending(irp);
    InsertTailList(&raceDriver->queue, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&raceDriver->lock, irql);
    return STATUS_PENDING;
}

// Completes the first queued IRP unless its cancel routine already owns it.
void raceCompleteOne()
{
    KIRQL irql;
    KeAcquireSpinLock(&raceDriver->lock, &irql);
    if (IsListEmpty(&raceDriver->queue)) {
        KeReleaseSpinLock(&raceDriver->lock, irql);
        return;
    }
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&raceDriver->queue), IRP, Tail.Overlay.ListEntry);
    // The exchange is atomic, so either this call or IoCancelIrp gets the routine, not both. Null
    // means that raceCancel completes the IRP, and this attempt ends without completing anything.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
        // The cancel routine runs or is about to; it finds the IRP unlinked.
        InitializeListHead(&irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&raceDriver->lock, irql);
        return;
    }
    KeReleaseSpinLock(&raceDriver->lock, irql);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 1;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Entries are indexed by IRP number. Completions are counted rather than flagged, so that a double
// completion shows up as 2.
struct RaceOutcome {
    int completions[8] = {};
    NTSTATUS status[8] = {};
    uint64_t traceHash = 0;
    size_t irpsLeft = 0;
};

// Must not exceed 8, the length of the per-IRP arrays in RaceDriver and RaceOutcome.
constexpr int kRaceIrps = 4;

// One run on a fresh machine with the given seed and processors.
RaceOutcome runRace(uint64_t seed, unsigned processors)
{
    RaceOutcome outcome;
    sim::Machine machine(testMachineOptions(seed, processors));
    auto &objects = machine.component<sim::IoObjects>();
    PDRIVER_OBJECT driver = objects.createDriverObject(u"race", "race");
    driver->MajorFunction[IRP_MJ_READ] = raceDispatch;
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, sizeof(RaceDriver), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    raceDriver = static_cast<RaceDriver *>(device->DeviceExtension);
    KeInitializeSpinLock(&raceDriver->lock);
    InitializeListHead(&raceDriver->queue);

    // Lets the completion routine, a lambda without captures, reach the outcome of this run.
    static RaceOutcome *current;
    current = &outcome;
    PIRP irps[kRaceIrps];
    for (int i = 0; i < kRaceIrps; ++i) {
        irps[i] = IoAllocateIrp(device->StackSize, FALSE);
        irps[i]->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(uintptr_t(i));
        IoGetNextIrpStackLocation(irps[i])->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irps[i], [](PDEVICE_OBJECT, PIRP irp, PVOID context) -> NTSTATUS {
            auto index = reinterpret_cast<uintptr_t>(context);
            ++current->completions[index];
            current->status[index] = irp->IoStatus.Status;
            // Kept until both threads are done: the canceller may still
            // hold the pointer, as an owner keeps its IRP until it is sure.
            return STATUS_MORE_PROCESSING_REQUIRED;
        }, reinterpret_cast<PVOID>(uintptr_t(i)), TRUE, TRUE, TRUE);
    }
    // Cancel the odd-numbered IRPs first, one of them before it is even sent.
    IoCancelIrp(irps[3]);
    // Only IRP 3 has its Cancel flag set by now, so raceDispatch completes it at once and queues
    // IRPs 0 to 2.
    for (PIRP irp : irps)
        IoCallDriver(device, irp);

    auto &completer = machine.spawnThread("completer", [&machine] {
        for (int i = 0; i < kRaceIrps; ++i) {
            machine.scheduler().choicePoint();
            raceCompleteOne();
        }
    });
    auto &canceller = machine.spawnThread("canceller", [&machine, &irps] {
        for (int i = 0; i < kRaceIrps; ++i) {
            machine.scheduler().choicePoint();
            IoCancelIrp(irps[i]);
        }
    });
    machine.join(completer);
    machine.join(canceller);
    machine.runUntilIdle();
    // Whatever was neither completed nor cancelled is completed now.
    while (!IsListEmpty(&raceDriver->queue))
        raceCompleteOne();
    for (int i = 0; i < kRaceIrps; ++i) {
        EXPECT_LE(raceDriver->cancelRoutineCalls[i], 1) << "seed " << seed << " IRP " << i;
        // An IRP that was never completed is not freed, so it remains visible in irpsLeft.
        if (outcome.completions[i] != 0)
            IoFreeIrp(irps[i]);
    }
    outcome.irpsLeft = objects.liveIrpCount();
    outcome.traceHash = machine.trace().hash();
    IoDeleteDevice(device);
    objects.checkDriverUnload(driver);
    objects.deleteDriverObject(driver);
    return outcome;
}

class IoCancelRaceTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(IoCancelRaceTest, EverySeedCompletesEachIrpExactlyOnce)
{
    bool sawCancelled = false, sawCompleted = false;
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        RaceOutcome outcome = runRace(seed, GetParam());
        for (int i = 0; i < kRaceIrps; ++i) {
            EXPECT_EQ(outcome.completions[i], 1) << "seed " << seed << " IRP " << i;
            EXPECT_TRUE(outcome.status[i] == STATUS_SUCCESS || outcome.status[i] == STATUS_CANCELLED)
                << "seed " << seed << " IRP " << i;
            // IRP 3 is left out because it is cancelled under every seed and would prove nothing
            // about the race.
            sawCancelled |= i != 3 && outcome.status[i] == STATUS_CANCELLED;
            sawCompleted |= outcome.status[i] == STATUS_SUCCESS;
        }
        EXPECT_EQ(outcome.status[3], STATUS_CANCELLED) << "an IRP cancelled before it was queued is never queued";
        EXPECT_EQ(outcome.irpsLeft, 0u) << "seed " << seed;
    }
    EXPECT_TRUE(sawCancelled && sawCompleted) << "the seeds explore both outcomes of the race";
}

// Each run has its own machine, so equal trace hashes show that the seed alone fixes the
// interleaving for a given processor count.
TEST_P(IoCancelRaceTest, OneSeedGivesTheSameRunTwice)
{
    RaceOutcome first = runRace(7, GetParam());
    RaceOutcome second = runRace(7, GetParam());
    EXPECT_EQ(first.traceHash, second.traceHash);
    for (int i = 0; i < kRaceIrps; ++i)
        EXPECT_EQ(first.status[i], second.status[i]);
}

INSTANTIATE_TEST_SUITE_P(Processors, IoCancelRaceTest, kProcessorCounts);

} // namespace
} // namespace tq58::test
