// IRQL of the logical threads, the spin locks that raise it, and which
// processor runs.
#include "kernel/scheduler_internal.h"

using namespace tq58::sim;

namespace {

// KIRQL is an unsigned char, so to_string promotes it and the reports show a number such as 2, not
// a character.
std::string irqlText(KIRQL irql) { return std::to_string(irql); }

// Waits, as a processor spinning on the lock word, while another processor
// holds the lock: the turn goes to the holder until it lets go.
void spinWhileHeldElsewhere(SchedulerState &s, ThreadRecord &self, PKSPIN_LOCK lock, const char *routine)
{
    Verifier &verifier = s.machine.verifier();
    Processor &here = *s.executing;
    const void *holder = verifier.lockHolderContext(lock);
    if (holder == nullptr)
        return;
    Processor *owner = s.processorOfContext(holder);
    // A holder on this same processor, or on none, could never let go while this one spins, so
    // waiting would hang the run. With one processor every held lock is such a case. Because
    // fail() throws, the code below can count on a different processor being the owner.
    if (owner == &here || owner == nullptr || !s.severalProcessors())
        verifier.fail(std::string(routine) + ": spin lock " + verifier.describe(lock) + " taken twice on " +
                      (s.severalProcessors() ? "processor " + std::to_string(here.number) : std::string("one processor")) +
                      " (held by " + *verifier.lockHolder(lock) + ")");
    verifier.lockRequested(lock, "spin lock");
    s.trace("spin" + s.onProcessor(&here));
    // Publishes what this processor waits for, which lets other spinners follow the chain through
    // it. Done clears it on every way out, also when moveTo() or fail() throws; a stale value
    // would make this processor look stuck to later spinners.
    here.spinningOn = lock;
    struct Done {
        Processor &here;
        ~Done() { here.spinningOn = nullptr; }
    } done{here};
    // The holder is read again after each turn, because another processor may have taken the lock
    // between its release and this processor's next turn.
    while ((holder = verifier.lockHolderContext(lock)) != nullptr) {
        // Follow the spinners to the processor that can make progress.
        std::string chain = "processor " + std::to_string(here.number) + " spins on spin lock " +
                            verifier.describe(lock);
        owner = s.processorOfContext(holder);
        // Example: processor 0 wants A, held by 1, which wants B, held by 2, which does not spin.
        // The walk goes from 1 to 2 and stops, and 2 gets the turn. If 2 wanted C, held by 0, the
        // walk would come back to 0, which is a deadlock. The hop limit ends walks caught in a
        // cycle that does not include this processor.
        for (size_t hops = 0; owner != nullptr && owner->spinningOn != nullptr; ++hops) {
            chain += ", held by " + *verifier.lockHolder(owner == &here ? lock : owner->spinningOn);
            if (owner == &here || hops > s.processors.size())
                break;
            chain += ", which spins on spin lock " + verifier.describe(owner->spinningOn);
            owner = s.processorOfContext(verifier.lockHolderContext(owner->spinningOn));
        }
        // After the walk, an owner that still spins can only be part of a cycle, so no release can
        // ever come and the run fails with the whole chain in its report.
        if (owner == nullptr || owner == &here || owner->spinningOn != nullptr) {
            s.trace("deadlock");
            verifier.fail("deadlock between processors: " + chain + "\n" + s.describeThreads());
        }
        // Handing over the turn lets the holder reach its release; the loop then tests the lock
        // again.
        s.moveTo(*owner, &self);
    }
}

// The steps must stay in this order. The interleaving point comes first, so another processor can
// win the race for the lock, and the spin then waits that processor out. The lock word is tested
// only once the verifier knows of no holder.
void acquire(SchedulerState &s, ThreadRecord &self, PKSPIN_LOCK lock, const char *routine)
{
    Verifier &verifier = s.machine.verifier();
    s.interleave(routine);
    spinWhileHeldElsewhere(s, self, lock, routine);
    // The word is 0 when free and 1 when held. No holder is on record here, so any other value
    // than 0 was not left by a matching acquire and release. Tested before the spin, a lock held
    // elsewhere would be reported as uninitialised.
    if (*lock != 0)
        verifier.fail(std::string(routine) + ": spin lock " + verifier.describe(lock) +
                      " was never initialised (lock word " + std::to_string(*lock) + ")");
    verifier.lockAcquired(lock, "spin lock");
    *lock = 1;
}

// atDpcLevel: the ...FromDpcLevel form, which any IRQL at or above
// DISPATCH_LEVEL may use; KeReleaseSpinLock needs DISPATCH_LEVEL itself.
void release(SchedulerState &s, ThreadRecord &self, PKSPIN_LOCK lock, const char *routine, bool atDpcLevel)
{
    Verifier &verifier = s.machine.verifier();
    // With DISPATCH_LEVEL at 2, a release at IRQL 1 fails in both forms, and one at IRQL 5 passes
    // only in the FromDpcLevel form.
    if (atDpcLevel ? self.irql() < DISPATCH_LEVEL : self.irql() != DISPATCH_LEVEL)
        verifier.fail(std::string(routine) + ": spin lock " + verifier.describe(lock) + " released at IRQL " +
                      irqlText(self.irql()) + (atDpcLevel ? ", below DISPATCH_LEVEL" : ", not DISPATCH_LEVEL"));
    // Both ownership tests come before any change, so a wrong release leaves the real holder's
    // lock as it was.
    if (verifier.lockHolderContext(lock) == nullptr)
        verifier.fail(std::string(routine) + ": spin lock " + verifier.describe(lock) + " released but not held");
    else if (!verifier.heldByCurrent(lock))
        verifier.fail(std::string(routine) + ": spin lock " + verifier.describe(lock) + " released by " +
                      (s.inDpc() ? std::string("a DPC") : "thread " + self.name()) + ", not by its owner, " +
                      *verifier.lockHolder(lock));
    verifier.lockReleased(lock);
    *lock = 0;
    // The lock is already free here, so a processor waiting for it can get in before the releasing
    // code goes on.
    s.interleave(routine);
}

} // namespace

NTKERNELAPI KIRQL KeGetCurrentIrql(void) { return kernel().require("KeGetCurrentIrql").irql(); }

NTKERNELAPI VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeRaiseIrql");
    // Raising to the current level is allowed; only a lower target or one above HIGH_LEVEL fails.
    if (NewIrql < self.irql() || NewIrql > HIGH_LEVEL)
        s.machine.verifier().fail("KeRaiseIrql to " + irqlText(NewIrql) + " from the higher IRQL " +
                                  irqlText(self.irql()));
    *OldIrql = self.irql();
    self.setIrql(NewIrql);
    s.interleave("KeRaiseIrql");
}

NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    // A caller already above DISPATCH_LEVEL fails inside KeRaiseIrql, so the report names that
    // routine.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

NTKERNELAPI VOID KeLowerIrql(KIRQL NewIrql)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeLowerIrql");
    if (NewIrql > self.irql())
        s.machine.verifier().fail("KeLowerIrql to " + irqlText(NewIrql) + " from the lower IRQL " +
                                  irqlText(self.irql()));
    // A DPC runs at DISPATCH_LEVEL and has to stay there until it returns; lowering to
    // DISPATCH_LEVEL or above is still accepted.
    if (s.inDpc() && NewIrql < DISPATCH_LEVEL)
        s.machine.verifier().fail("a DPC routine lowered the IRQL to " + irqlText(NewIrql));
    self.setIrql(NewIrql);
    if (NewIrql < DISPATCH_LEVEL) {
        s.executing->raisedSpin = 0;
        // DPCs held back by the raised IRQL run now, before the choice point may pass the turn to
        // another thread. The new IRQL is set first, since both steps belong to the lower level.
        // When the level stays at DISPATCH_LEVEL or above, neither happens and only an
        // interleaving point remains.
        s.drainDpcs();
        s.choicePoint();
    } else {
        s.interleave("KeLowerIrql");
    }
}

NTKERNELAPI VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    SchedulerState &s = kernel();
    if (s.machine.verifier().lockHolderContext(SpinLock) != nullptr)
        s.machine.verifier().fail("KeInitializeSpinLock of spin lock " + s.machine.verifier().describe(SpinLock) +
                                  ", which is held");
    // Drops what the verifier recorded about an earlier lock at this address, so reused memory
    // starts with a clean history.
    s.machine.verifier().forgetRange(SpinLock, sizeof(KSPIN_LOCK));
    *SpinLock = 0;
}

NTKERNELAPI KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeAcquireSpinLock");
    if (self.irql() > DISPATCH_LEVEL)
        s.machine.verifier().fail("KeAcquireSpinLock at IRQL " + irqlText(self.irql()));
    // Raised first, as the kernel does: a processor spins at DISPATCH_LEVEL.
    KIRQL old = self.irql();
    self.setIrql(DISPATCH_LEVEL);
    // A verifier failure or the end of the thread can throw out of the spin. The old IRQL is put
    // back with setIrql(), not KeLowerIrql(), so that no DPC or other thread runs during
    // unwinding. The exception must go on, as it may be ThreadTerminated.
    try {
        acquire(s, self, SpinLock, "KeAcquireSpinLock");
    } catch (...) {
        self.setIrql(old);
        throw;
    }
    return old;
}

NTKERNELAPI VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    *OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

NTKERNELAPI VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeReleaseSpinLock");
    // The lock is released before the IRQL drops: lowering can run DPCs or switch threads, and
    // those may want this very lock.
    release(s, self, SpinLock, "KeReleaseSpinLock", false);
    if (NewIrql > DISPATCH_LEVEL)
        s.machine.verifier().fail("KeReleaseSpinLock to IRQL " + irqlText(NewIrql));
    KeLowerIrql(NewIrql);
}

NTKERNELAPI VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeAcquireSpinLockAtDpcLevel");
    // The IRQL is neither raised nor saved here, so the caller must already be at DISPATCH_LEVEL
    // or above, and there is nothing to restore if acquire() throws.
    if (self.irql() < DISPATCH_LEVEL)
        s.machine.verifier().fail("KeAcquireSpinLockAtDpcLevel at IRQL " + irqlText(self.irql()));
    acquire(s, self, SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

NTKERNELAPI VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeReleaseSpinLockFromDpcLevel");
    release(s, self, SpinLock, "KeReleaseSpinLockFromDpcLevel", true);
}

// --- Processors ----------------------------------------------------------------

NTKERNELAPI ULONG KeGetCurrentProcessorNumber(void) { return kernel().executing->number; }

NTKERNELAPI ULONG KeQueryActiveProcessorCount(KAFFINITY *ActiveProcessors)
{
    SchedulerState &s = kernel();
    // Builds one bit per processor: 4 processors give (1 << 4) - 1 = 15. Shifting a 64-bit value
    // by 64 is undefined, so a full group of 64 takes the all-ones branch. A null pointer asks for
    // the count alone.
    if (ActiveProcessors != nullptr)
        *ActiveProcessors = s.processors.size() >= 64 ? ~KAFFINITY(0) : (KAFFINITY(1) << s.processors.size()) - 1;
    return static_cast<ULONG>(s.processors.size());
}

NTKERNELAPI VOID SimInterlockedOperation(void)
{
    // Interlocked operations also occur where no machine exists, so a missing one is passed over
    // here instead of aborting as Machine::current() does.
    if (Machine *machine = Machine::currentOrNull())
        machine->scheduler().interleavingPoint("an interlocked operation");
}
