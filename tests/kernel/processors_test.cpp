// Several logical processors: how many there are and which one runs, DPCs
// bound to a processor, spin locks contended between processors, the
// verifier's reports naming them, and a race that only several processors
// allow.
#include "kernel/io_objects.h"
#include "machine_fixture.h"

#include <set>
#include <stdexcept>

namespace tq58::test {
namespace {

using sim::Machine;
using sim::VerifierFailure;

// --- Counting and numbering --------------------------------------------------

class ProcessorCountRefusedTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(ProcessorCountRefusedTest, MachineRefusesTheCountClearly)
{
    try {
        // The count is rejected by an exception from the constructor, so the FAIL below is reached
        // only if a bad count was accepted.
        Machine machine(testMachineOptions(0, GetParam()));
        FAIL() << "a machine with " << GetParam() << " processors was built";
    } catch (const std::invalid_argument &error) {
        EXPECT_NE(std::string(error.what()).find("processors is " + std::to_string(GetParam()) +
                                                  ": a machine has 1 to 64 logical processors"),
                  std::string::npos)
            << error.what();
    }
    // Nothing of the refused machine is left: the next one builds.
    Machine next(testMachineOptions());
    // The default options give one processor, and the global count must reflect the new machine
    // and not the refused one.
    EXPECT_EQ(KeNumberProcessors, 1);
}

// 0 and 65 lie directly outside the allowed range of 1 to 64; 1000 is far beyond it.
INSTANTIATE_TEST_SUITE_P(BadCounts, ProcessorCountRefusedTest, ::testing::Values(0u, 65u, 1000u));

// A DPC that records the processor it runs on.
struct DpcProbe {
    KDPC dpc;
    // No processor has this number, so a DPC that did not run cannot be mistaken for one that ran
    // on processor 0.
    ULONG ranOn = ~0u;
    int runs = 0;
};

VOID probeDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *probe = static_cast<DpcProbe *>(context);
    probe->ranOn = KeGetCurrentProcessorNumber();
    probe->runs++;
}

class ProcessorsTest : public ::testing::TestWithParam<unsigned> {
protected:
    unsigned processors() const { return GetParam(); }
};

TEST_P(ProcessorsTest, CountAndNumbersAnswerTruthfully)
{
    Machine machine(testMachineOptions(0, processors()));
    EXPECT_EQ(unsigned(KeNumberProcessors), processors());
    KAFFINITY active = 0;
    EXPECT_EQ(KeQueryActiveProcessorCount(&active), processors());
    // One bit for each processor from bit 0 up: with 4 processors, (1 << 4) - 1 is 0xF. The count
    // must stay below the bit width of KAFFINITY for the shift to be defined.
    EXPECT_EQ(active, (KAFFINITY(1) << processors()) - 1);
    EXPECT_LT(KeGetCurrentProcessorNumber(), processors());
    // Sized once and not grown afterwards, because each queued DPC holds a pointer into the
    // vector.
    std::vector<DpcProbe> probes(processors());
    for (unsigned i = 0; i < processors(); ++i) {
        KeInitializeDpc(&probes[i].dpc, probeDpc, &probes[i]);
        // The target has to be set before the DPC is queued, since an unbound DPC goes to the
        // processor that queues it.
        KeSetTargetProcessorDpc(&probes[i].dpc, CCHAR(i));
        KeInsertQueueDpc(&probes[i].dpc, nullptr, nullptr);
    }
    // DPCs bound to other processors run only when the machine gets to run those processors, so
    // the results are read after this.
    machine.runUntilIdle();
    for (unsigned i = 0; i < processors(); ++i) {
        EXPECT_EQ(probes[i].runs, 1) << "processor " << i;
        EXPECT_EQ(probes[i].ranOn, i) << "a DPC bound to processor " << i << " runs there";
    }
}

TEST_P(ProcessorsTest, UnboundDpcRunsWhereItWasQueued)
{
    Machine machine(testMachineOptions(0, processors()));
    DpcProbe probe;
    KeInitializeDpc(&probe.dpc, probeDpc, &probe);
    const ULONG here = KeGetCurrentProcessorNumber();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&probe.dpc, nullptr, nullptr);
    EXPECT_EQ(probe.runs, 0) << "not while the processor is at DISPATCH_LEVEL";
    // The DPC runs inside this call, on this processor, which is why the check that follows needs
    // no runUntilIdle.
    KeLowerIrql(old);
    EXPECT_EQ(probe.runs, 1) << "as soon as its IRQL drops";
    EXPECT_EQ(probe.ranOn, here);
}

TEST_P(ProcessorsTest, TargetBeyondTheLastProcessorFails)
{
    Machine machine(testMachineOptions(0, processors()));
    DpcProbe probe;
    KeInitializeDpc(&probe.dpc, probeDpc, &probe);
    // Processors are numbered from 0, so the count itself is the first number out of range: on a
    // machine with 4, processor 4 is refused.
    EXPECT_TRUE(failsVerifier([&] { KeSetTargetProcessorDpc(&probe.dpc, CCHAR(processors())); },
                              "KeSetTargetProcessorDpc to processor " + std::to_string(processors()) +
                                  " on a machine with " + std::to_string(processors()) + " processors"));
}

INSTANTIATE_TEST_SUITE_P(Processors, ProcessorsTest, kProcessorCounts);

// --- Spin locks between processors -----------------------------------------------

class SeveralProcessorsTest : public ::testing::TestWithParam<unsigned> {};

// Two threads that take one spin lock in turn, each checking that nobody else
// is inside while it holds the lock.
struct Contention {
    KSPIN_LOCK lock;
    // A plain int guarded by the lock. It is 0 whenever the lock is free, and 1 while a single
    // holder is inside.
    int inside = 0;
    int overlaps = 0;
    LONG entries = 0;
    std::set<ULONG> processorsUsed;
};

void contend(Contention &c)
{
    for (int i = 0; i < 8; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&c.lock, &old);
        c.processorsUsed.insert(KeGetCurrentProcessorNumber());
        // The old value is compared with 0 before the increment, so entering alone adds nothing
        // and entering while the other thread is inside adds one.
        c.overlaps += c.inside++ != 0;
        // This step lies between the increment and the decrement of inside, so a second thread let
        // in by a broken lock would be counted as an overlap.
        InterlockedIncrement(&c.entries);   // where another processor may run
        c.inside--;
        KeReleaseSpinLock(&c.lock, old);
    }
}

TEST_P(SeveralProcessorsTest, SpinLockHeldByOneProcessorMakesAnotherSpin)
{
    bool sawSpin = false, sawBothProcessors = false;
    // One seed gives one interleaving. Mutual exclusion must hold for each of the 16 seeds, while
    // the spin and the use of two processors need to appear in only one of them.
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        Machine machine(testMachineOptions(seed, GetParam()));
        Contention c;
        KeInitializeSpinLock(&c.lock);
        auto &a = machine.spawnThread("a", [&c] { contend(c); });
        auto &b = machine.spawnThread("b", [&c] { contend(c); });
        // Both threads hold a reference to c, so they must be finished before it is read and
        // before it leaves scope.
        machine.join(a);
        machine.join(b);
        EXPECT_EQ(c.overlaps, 0) << "seed " << seed;
        // Two threads with 8 rounds each make 16 entries; a smaller number would mean a lost
        // round.
        EXPECT_EQ(c.entries, 16) << "seed " << seed;
        sawSpin |= machine.trace().text().find(": spin on processor") != std::string::npos;
        sawBothProcessors |= c.processorsUsed.size() > 1;
    }
    EXPECT_TRUE(sawSpin) << "some seed makes a processor ask for the lock while another holds it";
    EXPECT_TRUE(sawBothProcessors);
}

TEST_P(SeveralProcessorsTest, SpinLockTakenTwiceOnOneProcessorNamesIt)
{
    Machine machine(testMachineOptions(0, GetParam()));
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // The thread is already at DISPATCH_LEVEL from the first acquire, so the variant that leaves
    // the IRQL alone fits. With the holder itself asking, no one could ever release the lock, and
    // the verifier reports this instead of spinning.
    EXPECT_TRUE(failsVerifier([&] { KeAcquireSpinLockAtDpcLevel(&lock); },
                              "taken twice on processor 0 (held by thread test on processor 0)"));
    // The refused second acquire leaves the first one in force, so exactly one release is due.
    KeReleaseSpinLock(&lock, old);
}

// Two DPCs on two processors that take two locks in opposite orders.
struct Inversion {
    KDPC first, second;
    KSPIN_LOCK a, b;
};

// The AtDpcLevel calls need a caller already at DISPATCH_LEVEL, which a DPC is. The inner lock is
// released first.
void takeInOrder(PKSPIN_LOCK outer, PKSPIN_LOCK inner)
{
    KeAcquireSpinLockAtDpcLevel(outer);
    KeAcquireSpinLockAtDpcLevel(inner);
    KeReleaseSpinLockFromDpcLevel(inner);
    KeReleaseSpinLockFromDpcLevel(outer);
}

TEST_P(SeveralProcessorsTest, LockOrderInversionBetweenTwoProcessorsNamesBoth)
{
    Machine machine(testMachineOptions(0, GetParam()));
    Inversion inv;
    KeInitializeSpinLock(&inv.a);
    KeInitializeSpinLock(&inv.b);
    // The names replace the generated ones, so the expected report can quote "lock A" and "lock
    // B".
    machine.verifier().nameObject(&inv.a, "lock A");
    machine.verifier().nameObject(&inv.b, "lock B");
    KeInitializeDpc(&inv.first, [](PKDPC, PVOID context, PVOID, PVOID) {
        // The lambda must not capture if it is to convert to a DPC routine, so the locks arrive
        // through the context pointer.
        auto *inv = static_cast<Inversion *>(context);
        takeInOrder(&inv->a, &inv->b);
    }, &inv);
    KeInitializeDpc(&inv.second, [](PKDPC, PVOID context, PVOID, PVOID) {
        auto *inv = static_cast<Inversion *>(context);
        takeInOrder(&inv->b, &inv->a);
    }, &inv);
    // The DPC on processor 0 establishes the order A before B; the one on processor 1 then asks
    // for A while holding B. The report describes the second and refers back to the first, so
    // swapping the targets would change the expected text.
    KeSetTargetProcessorDpc(&inv.first, 0);
    KeSetTargetProcessorDpc(&inv.second, 1);
    KeInsertQueueDpc(&inv.first, nullptr, nullptr);
    KeInsertQueueDpc(&inv.second, nullptr, nullptr);
    try {
        machine.runUntilIdle();
        FAIL() << "no report";
    } catch (const VerifierFailure &failure) {
        std::string report = failure.what();
        EXPECT_NE(report.find("lock order inversion: a DPC on processor 1 takes spin lock \"lock A\" while holding "
                              "spin lock \"lock B\""),
                  std::string::npos)
            << report;
        // The match stops before the time value, so the test does not depend on when the first DPC
        // ran.
        EXPECT_NE(report.find("(a DPC on processor 0 at time"), std::string::npos) << report;
    }
}

TEST_P(SeveralProcessorsTest, WaitAtDispatchLevelNamesTheProcessor)
{
    Machine machine(testMachineOptions(0, GetParam()));
    struct Waiter {
        KDPC dpc;
        KEVENT event;
    } waiter;
    KeInitializeEvent(&waiter.event, NotificationEvent, FALSE);
    KeInitializeDpc(&waiter.dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
        // The timeout must not be zero: a wait with a zero timeout only polls and is allowed at
        // DISPATCH_LEVEL, whereas this one would have to block.
        LARGE_INTEGER timeout = relativeTime(std::chrono::milliseconds(10));
        KeWaitForSingleObject(&static_cast<Waiter *>(context)->event, Executive, KernelMode, FALSE, &timeout);
    }, &waiter);
    KeSetTargetProcessorDpc(&waiter.dpc, 1);
    KeInsertQueueDpc(&waiter.dpc, nullptr, nullptr);
    // IRQL 2 is DISPATCH_LEVEL, the level at which every DPC runs.
    EXPECT_TRUE(failsVerifier([&] { machine.runUntilIdle(); }, "blocks at IRQL 2 in a DPC on processor 1"));
}

// Two threads that each wait for what the other sets only after its own wait.
TEST_P(SeveralProcessorsTest, DeadlockAcrossProcessorsNamesWhereEachThreadRan)
{
    bool sawTwoProcessors = false;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        Machine machine(testMachineOptions(seed, GetParam()));
        KEVENT a, b;
        // The value is not checked; the interlocked step gives another processor a chance to run
        // before the wait begins.
        LONG steps = 0;
        KeInitializeEvent(&a, NotificationEvent, FALSE);
        KeInitializeEvent(&b, NotificationEvent, FALSE);
        auto &first = machine.spawnThread("first", [&] {
            InterlockedIncrement(&steps);
            KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
            // Reached only once b is set, but the other thread sets b only after a is set, so
            // neither wait can end.
            KeSetEvent(&a, 0, FALSE);
        });
        machine.spawnThread("second", [&] {
            InterlockedIncrement(&steps);
            KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
            KeSetEvent(&b, 0, FALSE);
        });
        try {
            // Joining runs the machine until no thread can go on, and the report then arrives as
            // an exception out of this call.
            machine.join(first);
            ADD_FAILURE() << "join returned, seed " << seed;
        } catch (const VerifierFailure &failure) {
            std::string report = failure.what();
            EXPECT_NE(report.find("deadlock: every thread is blocked"), std::string::npos) << report;
            // The events are numbered in the order of their initialisation: a is event#1 and b is
            // event#2, the one this thread waits for.
            EXPECT_NE(report.find("first: blocked (waiting for any of event#2), last on processor "),
                      std::string::npos)
                << report;
            EXPECT_NE(report.find("  processor 1: idle"), std::string::npos) << report;
            const bool onZero = report.find("last on processor 0 in KeWaitForSingleObject") != std::string::npos;
            const bool onOne = report.find("last on processor 1 in KeWaitForSingleObject") != std::string::npos;
            // Both strings in one report mean that one wait began on processor 0 and another on
            // processor 1. A single such seed is enough.
            sawTwoProcessors |= onZero && onOne;
        }
    }
    EXPECT_TRUE(sawTwoProcessors) << "some seed puts the two threads on different processors";
}

// --- Spinning at DISPATCH_LEVEL --------------------------------------------------

struct SpinWait {
    KDPC spinner, setter;
    // Volatile, so that the polling loop reads the flag again on each pass instead of keeping the
    // first value.
    volatile LONG flag = 0;
    int polls = 0;
};

VOID spinUntilFlag(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *w = static_cast<SpinWait *>(context);
    // The bound lets the loop end even if the flag stays 0: 3000000 polls of 1 microsecond are 3
    // seconds of stalling.
    while (w->flag == 0 && w->polls < 3000000) {
        w->polls++;
        KeStallExecutionProcessor(1);
    }
}

VOID setFlag(PKDPC, PVOID context, PVOID, PVOID) { InterlockedExchange(&static_cast<SpinWait *>(context)->flag, 1); }

TEST_P(SeveralProcessorsTest, SpinMayWaitForADpcOnAnotherProcessor)
{
    Machine machine(testMachineOptions(0, GetParam()));
    SpinWait w;
    KeInitializeDpc(&w.spinner, spinUntilFlag, &w);
    KeInitializeDpc(&w.setter, setFlag, &w);
    // Only the setter is bound. The spinner stays on the test thread's processor, so the two can
    // overlap.
    KeSetTargetProcessorDpc(&w.setter, 1);
    KeInsertQueueDpc(&w.setter, nullptr, nullptr);   // waits for processor 1
    KeInsertQueueDpc(&w.spinner, nullptr, nullptr);  // runs here at once and spins
    machine.runUntilIdle();
    EXPECT_EQ(w.flag, 1);
    EXPECT_FALSE(machine.verifier().failed());
}

TEST_P(SeveralProcessorsTest, SpinForADpcOnTheSameProcessorIsStillReported)
{
    Machine machine(testMachineOptions(0, GetParam()));
    SpinWait w;
    KeInitializeDpc(&w.spinner, spinUntilFlag, &w);
    KeInitializeDpc(&w.setter, setFlag, &w);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&w.setter, nullptr, nullptr);   // queued here, behind the spinner
    KeLowerIrql(old);
    // Alone in the queue, the setter runs when the IRQL drops. The later failure is therefore due
    // to the spinner ahead of it and not to the setter.
    EXPECT_EQ(w.flag, 1);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Without this reset the spinner would find the flag already set and return at once.
    w.flag = 0;
    // DPCs on one processor run one after another in queue order. The spinner goes first and waits
    // for a setter that cannot start until the spinner returns.
    KeInsertQueueDpc(&w.spinner, nullptr, nullptr);
    KeInsertQueueDpc(&w.setter, nullptr, nullptr);
    EXPECT_TRUE(failsVerifier([&] { KeLowerIrql(old); }, "no other processor has anything to run"));
}

// These tests need at least two processors, since several of them bind a DPC to processor 1.
INSTANTIATE_TEST_SUITE_P(Processors, SeveralProcessorsTest, ::testing::Values(2u, 4u));

// --- A started DPC keeps its processor -------------------------------------------
//
// A timer's DPC queues a work item and then goes on (interlocked steps where
// another processor may run); the work item, at PASSIVE_LEVEL, polls until
// the DPC has returned, as a driver waits for its timer callback to be out.
// The timer fires while the thread that was on the DPC's processor has given
// it up. Wherever the DPC is paused, it is resumed and returns.

struct TimerDpcAndItsWorker {
    KTIMER timer;
    KDPC dpc;
    WORK_QUEUE_ITEM item;
    volatile LONG steps = 0;
    // Written once, as the DPC's last action, and polled by the work item; 1 means all the steps
    // are behind it.
    volatile LONG dpcDone = 0;
    bool workerSawDpcDone = false;
};

VOID queueWorkThenStep(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *t = static_cast<TimerDpcAndItsWorker *>(context);
    // Queued before the steps, so on several processors the worker can start polling while this
    // DPC is still under way.
    ExQueueWorkItem(&t->item, DelayedWorkQueue);
    for (int i = 0; i < 8; ++i)
        InterlockedIncrement(&t->steps);
    InterlockedExchange(&t->dpcDone, 1);
}

VOID pollUntilTheDpcIsOut(PVOID context)
{
    auto *t = static_cast<TimerDpcAndItsWorker *>(context);
    // A bound, so that a DPC that is never resumed fails the test instead of hanging it.
    for (int polls = 0; t->dpcDone == 0 && polls < 100000; ++polls)
        KeStallExecutionProcessor(10);
    // False if the loop ended at its bound. That bound is 100000 polls of 10 microseconds, or one
    // second.
    t->workerSawDpcDone = t->dpcDone != 0;
}

class StartedDpcTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(StartedDpcTest, WorkItemPollingForItsTimerDpcSeesItReturnUnderEverySeed)
{
    for (uint64_t seed = 0; seed <= 32; ++seed) {
        Machine machine(testMachineOptions(seed, GetParam()));
        TimerDpcAndItsWorker t;
        KeInitializeTimer(&t.timer);
        KeInitializeDpc(&t.dpc, queueWorkThenStep, &t);
        ExInitializeWorkItem(&t.item, pollUntilTheDpcIsOut, &t);
        LARGE_INTEGER due;
        // A negative due time is relative and counts units of 100 ns, so -10000 means 1 ms from
        // now.
        due.QuadPart = -10000;
        KeSetTimer(&t.timer, due, &t.dpc);
        // Two seconds cover the 1 ms timer and the worker's full second of polling, so a failing
        // run also gets to record its result.
        machine.advanceTime(std::chrono::seconds(2));
        EXPECT_TRUE(t.workerSawDpcDone) << "seed " << seed;
        EXPECT_EQ(t.steps, 8) << "seed " << seed;
        EXPECT_FALSE(machine.verifier().failed()) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Processors, StartedDpcTest, kProcessorCounts);

// --- A completion that overtakes its dispatch routine ----------------------------
//
// The dispatch routine marks the IRP pending under its spin lock and starts
// the "hardware": a DPC bound to another processor that completes the IRP.
// Before the routine releases its lock and returns STATUS_PENDING, the other
// processor may already have completed the IRP: only several processors allow
// that, and the owner must still see one completion, with PendingReturned.

struct Overtaking {
    // Held by the dispatch routine from marking the IRP until just before it returns. The DPC does
    // not take it, which is what lets a completion happen in between.
    KSPIN_LOCK lock;
    KDPC dpc;
    PIRP irp = nullptr;
    LONG stage = 0;
    bool completed = false;
    bool completedBeforeReturn = false;
};
// Points into the device extension and is set anew by each run. It is valid only until that run
// deletes its device. The DPC needs it because its context is null.
Overtaking *overtaking;

VOID completeFromDpc(PKDPC, PVOID, PVOID, PVOID)
{
    PIRP irp = overtaking->irp;
    overtaking->completed = true;
    // Status and information must be in place before IoCompleteRequest, because the completion
    // routine reads them from the IRP during that call.
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 7;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS pendThenStartDispatch(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL irql;
    // This also raises the IRQL to DISPATCH_LEVEL. On a single processor that alone keeps the DPC
    // from running until the lock is released.
    KeAcquireSpinLock(&overtaking->lock, &irql);
    IoMarkIrpPending(irp);
    // The DPC reads this pointer, so it must be stored before the DPC is queued.
    overtaking->irp = irp;
    KeInsertQueueDpc(&overtaking->dpc, nullptr, nullptr);
    // Gives the other processor a chance to run the DPC while the lock is still held; nothing
    // reads the count.
    InterlockedIncrement(&overtaking->stage);
    // The IRP may be gone by now: only the driver's own state is read.
    overtaking->completedBeforeReturn = overtaking->completed;
    KeReleaseSpinLock(&overtaking->lock, irql);
    // Once the IRP is marked pending the routine has to return this status, even if the IRP has
    // been completed in the meantime.
    return STATUS_PENDING;
}

struct OvertakingRun {
    // The two status fields start with each other's expected value, so a call or a completion that
    // never happened cannot pass for a good one.
    NTSTATUS returned = STATUS_SUCCESS;
    int completions = 0;
    BOOLEAN pendingReturned = FALSE;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    bool overtaken = false;
};

OvertakingRun runOvertaking(uint64_t seed, unsigned processors)
{
    // Declared before the machine and so destroyed after it, because the sender thread and the
    // completion routine write to it.
    OvertakingRun run;
    Machine machine(testMachineOptions(seed, processors));
    auto &objects = machine.component<sim::IoObjects>();
    PDRIVER_OBJECT driver = objects.createDriverObject(u"overtake", "overtake");
    driver->MajorFunction[IRP_MJ_READ] = pendThenStartDispatch;
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, sizeof(Overtaking), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    // The state is built in the device extension, whose size was requested from IoCreateDevice for
    // this type. It must exist before the first IRP is sent.
    overtaking = new (device->DeviceExtension) Overtaking();
    KeInitializeSpinLock(&overtaking->lock);
    KeInitializeDpc(&overtaking->dpc, completeFromDpc, nullptr);
    // The last processor is the target: number 3 of 4. With one processor the DPC stays unbound
    // and runs where it is queued.
    if (processors > 1)
        KeSetTargetProcessorDpc(&overtaking->dpc, CCHAR(processors - 1));

    static OvertakingRun *current;
    // The completion routine is a lambda without captures and reaches the result only through this
    // static pointer, so every run has to set it again.
    current = &run;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
        current->completions++;
        current->pendingReturned = irp->PendingReturned;
        current->status = irp->IoStatus.Status;
        current->information = irp->IoStatus.Information;
        // Stops the completion here and leaves the IRP with its allocator, which frees it below.
        // Any other status would let the I/O manager carry on with an IRP that this function still
        // uses.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }, nullptr, TRUE, TRUE, TRUE);
    auto &sender = machine.spawnThread("sender", [&] { run.returned = IoCallDriver(device, irp); });
    machine.join(sender);
    // The sender may return before the DPC has run on the other processor. The IRP may be freed
    // only after that completion has happened.
    machine.runUntilIdle();
    // Has to be copied before IoDeleteDevice, since the state lives in the device's extension.
    run.overtaken = overtaking->completedBeforeReturn;
    IoFreeIrp(irp);
    // The device goes first, then the driver is checked for unload, and only then is its object
    // deleted.
    IoDeleteDevice(device);
    objects.checkDriverUnload(driver);
    objects.deleteDriverObject(driver);
    EXPECT_FALSE(machine.verifier().failed()) << "seed " << seed;
    return run;
}

class OvertakingCompletionTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(OvertakingCompletionTest, OwnerSeesOnePendingCompletionWhateverTheInterleaving)
{
    bool sawOvertaken = false;
    for (uint64_t seed = 0; seed <= 32; ++seed) {
        OvertakingRun run = runOvertaking(seed, GetParam());
        EXPECT_EQ(run.returned, STATUS_PENDING) << "seed " << seed;
        EXPECT_EQ(run.completions, 1) << "seed " << seed;
        EXPECT_TRUE(run.pendingReturned) << "seed " << seed;
        EXPECT_EQ(run.status, STATUS_SUCCESS) << "seed " << seed;
        EXPECT_EQ(run.information, 7u) << "seed " << seed;
        // Which seeds let the DPC overtake is not fixed, so the result is gathered over all 33 and
        // judged after the loop.
        sawOvertaken |= run.overtaken;
    }
    if (GetParam() == 1)
        EXPECT_FALSE(sawOvertaken) << "one processor cannot complete the IRP while its dispatch routine holds the lock";
    else
        EXPECT_TRUE(sawOvertaken) << "some seed completes the IRP on another processor before the dispatch returns";
}

INSTANTIATE_TEST_SUITE_P(Processors, OvertakingCompletionTest, kProcessorCounts);

} // namespace
} // namespace tq58::test
