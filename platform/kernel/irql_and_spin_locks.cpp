// IRQL of the logical threads and the spin locks that raise it.
#include "kernel/scheduler_internal.h"

using namespace tq58::sim;

namespace {

SchedulerState &kernel() { return Machine::current().scheduler().state(); }

std::string irqlText(KIRQL irql) { return std::to_string(irql); }

void acquire(SchedulerState &s, ThreadRecord &self, PKSPIN_LOCK lock, const char *routine)
{
    Verifier &verifier = s.machine.verifier();
    if (auto holder = verifier.lockHolder(lock))
        verifier.fail(std::string(routine) + ": spin lock " + verifier.describe(lock) +
                      " taken twice on one processor (held by " + *holder + ")");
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
    if (atDpcLevel ? self.irql() < DISPATCH_LEVEL : self.irql() != DISPATCH_LEVEL)
        verifier.fail(std::string(routine) + ": spin lock " + verifier.describe(lock) + " released at IRQL " +
                      irqlText(self.irql()) + (atDpcLevel ? ", below DISPATCH_LEVEL" : ", not DISPATCH_LEVEL"));
    auto holder = verifier.lockHolder(lock);
    if (!holder)
        verifier.fail(std::string(routine) + ": spin lock " + verifier.describe(lock) + " released but not held");
    if (!verifier.heldByCurrent(lock))
        verifier.fail(std::string(routine) + ": spin lock " + verifier.describe(lock) + " released by " +
                      (s.inDpc ? std::string("a DPC") : "thread " + self.name()) + ", not by its owner, " + *holder);
    verifier.lockReleased(lock);
    *lock = 0;
}

} // namespace

NTKERNELAPI KIRQL KeGetCurrentIrql(void) { return kernel().require("KeGetCurrentIrql").irql(); }

NTKERNELAPI VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeRaiseIrql");
    if (NewIrql < self.irql() || NewIrql > HIGH_LEVEL)
        s.machine.verifier().fail("KeRaiseIrql to " + irqlText(NewIrql) + " from the higher IRQL " +
                                  irqlText(self.irql()));
    *OldIrql = self.irql();
    self.setIrql(NewIrql);
}

NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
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
    if (s.inDpc && NewIrql < DISPATCH_LEVEL)
        s.machine.verifier().fail("a DPC routine lowered the IRQL to " + irqlText(NewIrql));
    self.setIrql(NewIrql);
    if (NewIrql < DISPATCH_LEVEL) {
        s.raisedSpin = 0;
        s.drainDpcs();
        s.machine.scheduler().choicePoint();
    }
}

NTKERNELAPI VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    SchedulerState &s = kernel();
    if (s.machine.verifier().lockHolder(SpinLock))
        s.machine.verifier().fail("KeInitializeSpinLock of spin lock " + s.machine.verifier().describe(SpinLock) +
                                  ", which is held");
    s.machine.verifier().forgetRange(SpinLock, sizeof(KSPIN_LOCK));
    *SpinLock = 0;
}

NTKERNELAPI KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeAcquireSpinLock");
    if (self.irql() > DISPATCH_LEVEL)
        s.machine.verifier().fail("KeAcquireSpinLock at IRQL " + irqlText(self.irql()));
    acquire(s, self, SpinLock, "KeAcquireSpinLock");
    KIRQL old = self.irql();
    self.setIrql(DISPATCH_LEVEL);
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
    release(s, self, SpinLock, "KeReleaseSpinLock", false);
    if (NewIrql > DISPATCH_LEVEL)
        s.machine.verifier().fail("KeReleaseSpinLock to IRQL " + irqlText(NewIrql));
    KeLowerIrql(NewIrql);
}

NTKERNELAPI VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeAcquireSpinLockAtDpcLevel");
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
