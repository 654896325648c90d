// The verifier's lock and IRQL checks.
#include "machine_fixture.h"

namespace tq58::test {
namespace {

// Drives the simulated kernel into lock and IRQL misuse and checks the words of the verifier's
// report. A test builds a legal state with ordinary Ke and Ex calls, then hands the bad step to
// failsVerifier as a lambda with a fragment of the expected message. The test goes on afterwards,
// so a refused call must leave locks and IRQL fit for the releases that follow. Where the bad step
// runs in a DPC or another thread, the lambda holds the call that lets it run. The last test
// builds its own machines to follow reports that no test collects.
class VerifierTest : public MachineTest {};

TEST_F(VerifierTest, WaitThatWouldBlockAboveApcLevelFails)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    // The event is never signalled, so the poll has to come back with STATUS_TIMEOUT at once. Only
    // a wait that could really block is refused at this IRQL.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT)
        << "a zero time-out poll is allowed at DISPATCH_LEVEL";
    LARGE_INTEGER timeout = relativeTime(1s);
    EXPECT_TRUE(failsVerifier([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout); },
                              "KeWaitForSingleObject blocks at IRQL 2"));
    EXPECT_TRUE(failsVerifier([&] { KeDelayExecutionThread(KernelMode, FALSE, &timeout); }, "IRQL 2"));
    KeLowerIrql(old);
    // Virtual time has not moved: the poll took none, and the two refused one-second waits were
    // stopped before they could sleep.
    EXPECT_EQ(machine().now(), Duration(0));
}

TEST_F(VerifierTest, WaitInsideADpcFails)
{
    // Static because the DPC routine is a plain function pointer: a lambda converts to one only if
    // it captures nothing, so it cannot reach a local variable.
    static KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {
        LARGE_INTEGER timeout = relativeTime(1s);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    }, nullptr);
    // At PASSIVE_LEVEL the DPC runs inside KeInsertQueueDpc, so the report surfaces from that call
    // and not from a later one.
    EXPECT_TRUE(failsVerifier([&] { KeInsertQueueDpc(&dpc, nullptr, nullptr); }, "blocks at IRQL 2 in a DPC"));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the DPC's IRQL is undone";
}

TEST_F(VerifierTest, SpinLockTakenTwiceOnOneProcessorFails)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    machine().verifier().nameObject(&lock, "port lock");
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // The caller is already at DISPATCH_LEVEL, so the AtDpcLevel form meets its IRQL rule and only
    // the double acquire is left to report. The refused acquire adds no second hold, and the
    // single release below ends it.
    EXPECT_TRUE(failsVerifier([&] { KeAcquireSpinLockAtDpcLevel(&lock); },
                              "spin lock \"port lock\" taken twice on one processor"));
    KeReleaseSpinLock(&lock, old);
}

TEST_F(VerifierTest, SpinLockReleasedWrongFails)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The lock is not held here either, but the expected message is about the IRQL, so that check
    // has to come first.
    EXPECT_TRUE(failsVerifier([&] { KeReleaseSpinLockFromDpcLevel(&lock); }, "released at IRQL 0"));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Raised to DISPATCH_LEVEL, the release passes the IRQL check and gets as far as the question
    // whether the lock is held.
    EXPECT_TRUE(failsVerifier([&] { KeReleaseSpinLock(&lock, old); }, "released but not held"));
    KeLowerIrql(old);
    EXPECT_TRUE(failsVerifier([&] { KeAcquireSpinLockAtDpcLevel(&lock); }, "at IRQL 0"));
}

TEST_F(VerifierTest, SpinLockReleasedByAnotherThreadThanItsOwnerFails)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeLowerIrql(PASSIVE_LEVEL);   // a driver bug that lets another thread run
    machine().spawnThread("other", [&] {
        KIRQL irql;
        // The second thread raises the IRQL itself, so its release is legal in all but ownership.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        KeReleaseSpinLock(&lock, irql);
    });
    // The other thread gets its turn while the test thread waits in runUntilIdle, and its failure
    // is delivered there. The message calls the owner "thread test" because the test body itself
    // runs as a thread of the machine.
    EXPECT_TRUE(failsVerifier([&] { machine().runUntilIdle(); }, "released by thread other, not by its owner, thread test"));
}

TEST_F(VerifierTest, LocksTakenInADpcDoNotCountAsTheInterruptedThreads)
{
    // The thread holds a mutex while a DPC takes a spin lock; later the thread
    // takes the same mutex under that spin lock with a poll. No order links
    // the two, because the DPC is not the thread.
    static KSPIN_LOCK lock;
    KMUTEX mutex;
    KeInitializeSpinLock(&lock);
    KeInitializeMutex(&mutex, 0);
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {
        KeAcquireSpinLockAtDpcLevel(&lock);
        KeReleaseSpinLockFromDpcLevel(&lock);
    }, nullptr);
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeReleaseMutex(&mutex, FALSE);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // The poll must have a zero time-out, as the spin lock keeps the thread at DISPATCH_LEVEL. The
    // mutex is free by now, so the result is STATUS_SUCCESS. Had the DPC's acquire been booked as
    // mutex before lock, this step would be reported as an inversion.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    KeReleaseMutex(&mutex, FALSE);
    KeReleaseSpinLock(&lock, old);
}

TEST_F(VerifierTest, SpinLockLeftHeldByADpcFails)
{
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&lock); }, nullptr);
    // The routine itself does nothing illegal; the report is due when it returns with the lock
    // still held.
    EXPECT_TRUE(failsVerifier([&] { KeInsertQueueDpc(&dpc, nullptr, nullptr); }, "returned holding"));
}

TEST_F(VerifierTest, UninitialisedSpinLockFails)
{
    KSPIN_LOCK lock;
    // KeInitializeSpinLock on Windows stores zero, so a zeroed lock looks like an initialised one.
    // The fill pattern is what makes the missing call visible.
    memset(&lock, sim::kPoolFillPattern, sizeof lock);
    KIRQL old;
    EXPECT_TRUE(failsVerifier([&] { KeAcquireSpinLock(&lock, &old); }, "never initialised"));
}

TEST_F(VerifierTest, FreeingPoolThatHoldsAHeldSpinLockFails)
{
    // The lock in the block's last eight bytes.
    auto *locks = static_cast<KSPIN_LOCK *>(ExAllocatePoolWithTag(NonPagedPool, 3 * sizeof(KSPIN_LOCK), 0x6B636F4C));
    // With 8-byte locks this one covers bytes 16 to 23 of a 24-byte block, so a check that looked
    // only at the start of the block would miss it.
    KSPIN_LOCK *last = &locks[2];
    KeInitializeSpinLock(last);
    KIRQL old;
    KeAcquireSpinLock(last, &old);
    // The refused free must leave the block allocated: the next two lines still release the lock
    // inside it and then free it properly.
    EXPECT_TRUE(failsVerifier([&] { ExFreePool(locks); }, "which holds a lock held by thread"));
    KeReleaseSpinLock(last, old);
    ExFreePool(locks);
}

TEST_F(VerifierTest, LockOrderInversionFails)
{
    KSPIN_LOCK cancel, port;
    KeInitializeSpinLock(&cancel);
    KeInitializeSpinLock(&port);
    machine().verifier().nameObject(&cancel, "cancel");
    machine().verifier().nameObject(&port, "port");
    KIRQL old;
    // This nesting teaches the verifier the order cancel before port. Nothing is reported yet,
    // since one order alone cannot deadlock.
    KeAcquireSpinLock(&cancel, &old);
    KeAcquireSpinLockAtDpcLevel(&port);
    KeReleaseSpinLockFromDpcLevel(&port);
    KeReleaseSpinLock(&cancel, old);
    KeAcquireSpinLock(&port, &old);   // alone: fine
    // No deadlock happens here, as a single thread takes both locks. The report rests on the order
    // recorded earlier, so the inversion shows up without needing an unlucky interleaving. The
    // refused lock is not taken, hence only port is released.
    EXPECT_TRUE(failsVerifier([&] { KeAcquireSpinLockAtDpcLevel(&cancel); },
                              "takes spin lock \"cancel\" while holding spin lock \"port\""));
    KeReleaseSpinLock(&port, old);
}

TEST_F(VerifierTest, LockOrderCycleThroughAMutexFails)
{
    KMUTEX power;
    KSPIN_LOCK a, b;
    KeInitializeMutex(&power, 0);
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KIRQL old;
    // power -> a, a -> b; then b -> power would close the cycle.
    KeWaitForSingleObject(&power, Executive, KernelMode, FALSE, nullptr);
    KeAcquireSpinLock(&a, &old);
    KeReleaseSpinLock(&a, old);
    KeReleaseMutex(&power, FALSE);
    KeAcquireSpinLock(&a, &old);
    KeAcquireSpinLockAtDpcLevel(&b);
    KeReleaseSpinLockFromDpcLevel(&b);
    KeReleaseSpinLock(&a, old);
    KeAcquireSpinLock(&b, &old);
    LARGE_INTEGER zero{};
    // No step ever holds all three locks, so the cycle is found only by following the recorded
    // orders from power through a to b. The zero time-out keeps the blocking check out of the way
    // at DISPATCH_LEVEL, and the mutex is free, so only the order can fail.
    EXPECT_TRUE(failsVerifier([&] { KeWaitForSingleObject(&power, Executive, KernelMode, FALSE, &zero); },
                              "lock order inversion"));
    KeReleaseSpinLock(&b, old);
}

TEST_F(VerifierTest, IrqlMisuseFails)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(failsVerifier([&] { KeRaiseIrql(PASSIVE_LEVEL, &old); }, "KeRaiseIrql to 0"));
    // The refused raise was handed &old as well, so the level is named outright here and not taken
    // from old.
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_TRUE(failsVerifier([&] { KeLowerIrql(DISPATCH_LEVEL); }, "KeLowerIrql to 2"));
}

TEST_F(VerifierTest, UninitialisedObjectsFail)
{
    KEVENT event;
    KTIMER timer;
    memset(&event, 0, sizeof event);
    memset(&timer, 0, sizeof timer);
    LARGE_INTEGER due = relativeTime(1s);
    // KeSetEvent needs an event, while a wait accepts any dispatcher object; the same zeroed
    // memory therefore gives two different messages.
    EXPECT_TRUE(failsVerifier([&] { KeSetEvent(&event, 0, FALSE); }, "no initialised event"));
    EXPECT_TRUE(failsVerifier([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &due); },
                              "no initialised dispatcher object"));
    EXPECT_TRUE(failsVerifier([&] { KeSetTimer(&timer, due, nullptr); }, "never initialised"));
    KDPC dpc;
    memset(&dpc, 0, sizeof dpc);
    // With the timer now valid, the next KeSetTimer gets past the timer check and reaches the one
    // for the DPC.
    KeInitializeTimer(&timer);
    EXPECT_TRUE(failsVerifier([&] { KeSetTimer(&timer, due, &dpc); }, "with a DPC that was never initialised"));
    EXPECT_TRUE(failsVerifier([&] { KeInsertQueueDpc(&dpc, nullptr, nullptr); }, "never initialised"));
}

TEST_F(VerifierTest, BugCheckFailsWithItsCode)
{
    // The code is printed with eight hex digits and the parameters without padding: 0xC4 becomes
    // 0x000000C4 while 1 stays 0x1.
    EXPECT_TRUE(failsVerifier([] { KeBugCheckEx(0xC4, 1, 2, 3, 4); }, "bug check 0x000000C4 (0x1, 0x2, 0x3, 0x4)"));
}

TEST_F(VerifierTest, ReportWithoutThrowReachesTheTestAtItsNextSwitch)
{
    // report() returns normally and leaves the text pending. It is raised at the next runUntilIdle
    // with "verifier: " put before it, and delivery clears it, so the second runUntilIdle at the
    // end passes quietly.
    machine().verifier().report("an IRP was completed twice");
    EXPECT_TRUE(machine().verifier().hasPendingReport());
    EXPECT_TRUE(failsVerifier([&] { machine().runUntilIdle(); }, "verifier: an IRP was completed twice"));
    EXPECT_FALSE(machine().verifier().hasPendingReport());
    machine().runUntilIdle();
}

TEST(VerifierUnreported, ReportNoTestSawGoesToTheHandler)
{
    // Declared outside both blocks because the handler writes to it while a machine is being
    // destroyed at the end of its block.
    std::string seen;
    {
        sim::MachineOptions options = testMachineOptions(0);
        options.onUnreportedFailure = [&](const std::string &report) { seen = report; };
        sim::Machine machine(options);
        // The body would be a misuse if it ran. The machine is destroyed with this thread still
        // unstarted, and that must not produce a report.
        machine.spawnThread("culprit", [] { ExFreePool(nullptr); });
        machine.scheduler().choicePoint();   // seed 0: nothing else runs
    }
    EXPECT_TRUE(seen.empty()) << "the culprit never ran";
    {
        sim::MachineOptions options = testMachineOptions();
        options.onUnreportedFailure = [&](const std::string &report) { seen = report; };
        sim::Machine machine(options);
        machine.verifier().report("late");
    }
    EXPECT_EQ(seen, "verifier: late");
}

} // namespace
} // namespace tq58::test
