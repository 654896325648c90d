// The timer queue and the virtual clock, DPCs, and the kernel's time and
// timer routines.
#include "kernel/scheduler_internal.h"

#include <algorithm>

namespace tq58::sim {

namespace {

// Keeps a time-ordered queue of timers against a virtual clock and a DPC queue per processor, and
// builds the kernel's DPC, timer and time routines on them. Setting a timer converts its due time
// to clock units, rounds it to a tick and queues it. Once the clock reaches it, fire() signals the
// timer, ends a wait or puts work on a DPC queue, which runQueuedDpcs later empties at
// DISPATCH_LEVEL. KDPC.DpcData and the stored timer key say whether an object is queued, so they
// must change together with the queues.
constexpr UCHAR kDpcObjectType = 19;
// KDPC.Number of a DPC bound to a processor: the processor plus this, as the
// kernel keeps it; below it the DPC runs where it is queued.
constexpr USHORT kTargetedDpc = kMaximumProcessors;

// A value for KDPC.DpcData that marks the DPC as queued: the queue it is on.
PVOID queuedMarker(Processor &p) { return &p.dpcs; }

} // namespace

// --- DPCs --------------------------------------------------------------------

// Runs the executing processor's DPCs on the stack of the context on it.
void SchedulerState::runQueuedDpcs()
{
    Processor &here = *executing;
    // inDpc stops a DPC routine that queues another DPC from starting a nested drain; the loop
    // already running picks the new one up.
    if (here.inDpc || shuttingDown || here.dpcs.empty())
        return;
    ThreadRecord *self = current();
    if (self == nullptr || self->irql() >= DISPATCH_LEVEL)
        return;
    // A DPC running counts among the reasons for the scheduler's full paths.
    struct Context {
        SchedulerState &s;
        Processor &here;
        ThreadRecord *self;
        KIRQL saved;
        // Undoes the changes on every exit from the scope, an exception included. The saved IRQL
        // is read before the raise below.
        ~Context()
        {
            here.inDpc = false;
            --s.fullPathReasons;
            here.raisedSpin = 0;
            self->setIrql(saved);
        }
    } context{*this, here, self, self->irql()};
    here.inDpc = true;
    ++fullPathReasons;
    self->setIrql(DISPATCH_LEVEL);
    Verifier &verifier = machine.verifier();
    // The queue is tested afresh each round, so DPCs queued by a running routine are run in this
    // same pass.
    while (!here.dpcs.empty()) {
        // The entry leaves the queue before it runs, because the routine may itself change the
        // queue.
        DpcEntry entry = std::move(here.dpcs.front());
        here.dpcs.pop_front();
        if (entry.dpc != nullptr) {
            KDPC *dpc = entry.dpc;
            // Cleared before the call, so the routine can queue its own DPC again; insertDpc turns
            // away a DPC whose marker is still set.
            dpc->DpcData = nullptr;
            ++counters.dpcs;
            trace("dpc " + objectName(dpc));
            dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
        } else {
            ++counters.platformCalls;
            trace("call " + entry.label);
            entry.call();
        }
        const std::string what = entry.dpc != nullptr ? "DPC routine of " + objectName(entry.dpc) : entry.label;
        // Each routine must come back at the IRQL it was entered at and with no lock held, or the
        // next entry would start in the wrong state.
        if (self->irql() != DISPATCH_LEVEL)
            verifier.fail(what + " returned at IRQL " + std::to_string(self->irql()) + ", not DISPATCH_LEVEL");
        if (verifier.heldLockCount() != 0)
            verifier.fail(what + " returned holding " + verifier.describe(verifier.heldLocks().back()));
    }
}

// At DISPATCH_LEVEL or above, or with no current thread, this does nothing and the DPCs stay
// queued.
void SchedulerState::runDpcsIfLow()
{
    ThreadRecord *self = current();
    if (self != nullptr && self->irql() < DISPATCH_LEVEL)
        drainDpcs();
}

// The processor a DPC runs on: the one it is bound to, else where it is queued.
Processor &SchedulerState::dpcTarget(const KDPC *dpc)
{
    // On a machine with two processors, kTargetedDpc + 1 selects processor 1, while kTargetedDpc +
    // 2 is out of range and falls back to the executing one.
    if (dpc->Number >= kTargetedDpc && size_t(dpc->Number - kTargetedDpc) < processors.size())
        return *processors[dpc->Number - kTargetedDpc];
    return *executing;
}

// Returns false for a DPC that is already queued and leaves the arguments of the first request in
// place.
bool SchedulerState::insertDpc(KDPC *dpc, PVOID arg1, PVOID arg2, Processor *where)
{
    if (findObject(dpc) == nullptr)
        machine.verifier().fail("KeInsertQueueDpc of a DPC that was never initialised (" +
                                machine.verifier().describe(dpc) + ")");
    if (dpc->DpcData != nullptr)
        return false;
    // A binding to a processor wins over the caller's choice, and that choice wins over the
    // executing processor.
    Processor &target = dpc->Number >= kTargetedDpc || where == nullptr ? dpcTarget(dpc) : *where;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    dpc->DpcData = queuedMarker(target);
    DpcEntry entry{dpc, nullptr, {}};
    // Each high-importance DPC goes to the very front, so two queued in a row run in reverse
    // order.
    if (dpc->Importance == HighImportance)
        target.dpcs.push_front(std::move(entry));
    else
        target.dpcs.push_back(std::move(entry));
    trace("queue " + objectName(dpc) + onProcessor(&target));
    return true;
}

// --- The timer queue ---------------------------------------------------------

TimerKey SchedulerState::addTimer(int64_t due, TimerEntry entry)
{
    // The sequence number keeps keys unique and breaks ties: of two timers due at 500, with
    // sequences 7 and 8, the one set first fires first.
    TimerKey key{due, timerSequence++};
    timerQueue.emplace(key, std::move(entry));
    return key;
}

void SchedulerState::removeTimer(const TimerKey &key) { timerQueue.erase(key); }

// The wait must have a timeout queued, as the key is dereferenced unchecked. Resetting it keeps a
// stale key from being used later.
void SchedulerState::cancelTimeout(WaitRecord &w)
{
    removeTimer(*w.timeout);
    w.timeout.reset();
}

std::optional<int64_t> SchedulerState::nextDue() const
{
    if (timerQueue.empty())
        return std::nullopt;
    return timerQueue.begin()->first.first;
}

// The clock never runs backwards here; a time at or before the present still expires what is due.
void SchedulerState::jumpTo(int64_t time)
{
    if (time > clock) {
        clock = time;
        trace("clock " + std::to_string(clock));
    }
    expireDue();
}

void SchedulerState::expireDueTimers()
{
    if (shuttingDown)
        return;
    // Looks up the earliest entry anew each round, since fire() can add timers. A periodic timer
    // is queued again strictly after the present clock, so it cannot keep this loop going.
    while (!timerQueue.empty() && timerQueue.begin()->first.first <= clock) {
        auto it = timerQueue.begin();
        TimerEntry entry = std::move(it->second);
        timerQueue.erase(it);
        fire(entry);
    }
}

void SchedulerState::fire(TimerEntry &entry)
{
    switch (entry.kind) {
    case TimerEntry::Kind::KernelTimer: {
        KTIMER *timer = entry.timer;
        auto info = kernelTimers.find(timer);
        if (info == kernelTimers.end())
            return;
        // expireDueTimers has already erased the queue entry, so the key is dropped too; otherwise
        // KeSetTimerEx and KeCancelTimer would take the timer for queued.
        info->second.queued.reset();
        timer->Header.Inserted = 0;
        timer->Header.SignalState = 1;
        trace("expire " + objectName(timer));
        signalObject(&timer->Header);
        if (timer->Period > 0) {
            // The next period counts from this expiry, so a timer that fell
            // due late does not fire again and again to catch up.
            int64_t next = roundUpToTick(clock + int64_t(timer->Period) * 10000);
            timer->DueTime.QuadPart = static_cast<ULONGLONG>(next);
            timer->Header.Inserted = 1;
            TimerEntry again{TimerEntry::Kind::KernelTimer};
            again.timer = timer;
            info->second.queued = addTimer(next, std::move(again));
        }
        if (timer->Dpc != nullptr) {
            // The DPC receives the system time of the expiry as its two arguments, low half first:
            // 0x100000002 arrives as 2 and 1.
            LARGE_INTEGER now;
            now.QuadPart = bootSystemTime + clock;
            // The DPC runs where the timer was set, unless it is bound elsewhere.
            Processor *where = processors[timer->Processor < processors.size() ? timer->Processor : 0].get();
            // If the DPC is still queued from an earlier expiry, this changes nothing: it runs
            // once, with the earlier time.
            insertDpc(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.LowPart)),
                      reinterpret_cast<PVOID>(static_cast<LONG_PTR>(now.HighPart)), where);
        }
        break;
    }
    case TimerEntry::Kind::WaitTimeout:
        // A wait that has already ended must not be finished a second time with STATUS_TIMEOUT.
        if (!entry.wait->done) {
            entry.wait->timeout.reset();
            finishWait(*entry.wait, STATUS_TIMEOUT);
        }
        break;
    case TimerEntry::Kind::Call:
        calls.erase(entry.callId);
        // The call is not made here but queued behind the processor's other work, so it runs at
        // DISPATCH_LEVEL like a DPC.
        processors[entry.processor]->dpcs.push_back(DpcEntry{nullptr, std::move(entry.call), std::move(entry.label)});
        break;
    }
}

// Timers are looked at only when the clock interrupts, so whatever waits on
// time ends on the first tick at or after its due time.
int64_t SchedulerState::roundUpToTick(int64_t interruptTime) const
{
    // Times already reached stay as they are, so KeSetTimerEx can see that they are due. With a
    // tick of 100, rounding 250 at clock 250 would give 300 and delay the timer.
    if (interruptTime <= clock)
        return interruptTime;
    const int64_t tick = timerResolution;
    // With a tick of 100, 250 becomes 300, and 300 stays 300.
    return (interruptTime + tick - 1) / tick * tick;
}

// Relative times are negative, absolute ones positive (system time).
std::optional<int64_t> SchedulerState::dueFromKernelTime(LONGLONG value) const
{
    // At clock 1000, a value of -250 gives 1250 before rounding. Absolute times lose the boot time
    // to become clock times. The result always holds a value, so KeSetTimerEx dereferences it
    // without a test.
    return roundUpToTick(value < 0 ? clock - value : value - bootSystemTime);
}

} // namespace tq58::sim

using namespace tq58::sim;

// --- DPC routines --------------------------------------------------------------

NTKERNELAPI VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    SchedulerState &s = kernel();
    // DpcData is read only for a registered object; in fresh memory it may hold anything.
    if (s.findObject(Dpc) != nullptr && Dpc->DpcData != nullptr)
        s.machine.verifier().fail("KeInitializeDpc of a DPC that is queued (" + s.objectName(Dpc) + ")");
    Dpc->Type = kDpcObjectType;
    Dpc->Importance = MediumImportance;
    // Zero lies below kTargetedDpc, so a new DPC is bound to no processor.
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
    s.registerObject(Dpc, "dpc");
}

NTKERNELAPI BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeInsertQueueDpc");
    if (self.irql() > HIGH_LEVEL)
        s.machine.verifier().fail("KeInsertQueueDpc at IRQL " + std::to_string(self.irql()));
    if (!s.insertDpc(Dpc, SystemArgument1, SystemArgument2))
        return FALSE;
    // The DPC may already have run by the time the caller gets TRUE.
    s.runDpcsIfLow();
    return TRUE;
}

NTKERNELAPI BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    SchedulerState &s = kernel();
    // The marker is cleared before a routine starts, so a DPC that is already running counts as
    // not queued and gives FALSE.
    if (Dpc->DpcData == nullptr)
        return FALSE;
    // insertDpc allows a DPC on one queue at a time, so at most one entry is found; the break
    // leaves only the inner loop.
    for (auto &processor : s.processors) {
        auto &queue = processor->dpcs;
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->dpc == Dpc) {
                queue.erase(it);
                break;
            }
        }
    }
    Dpc->DpcData = nullptr;
    s.trace("dequeue " + s.objectName(Dpc));
    return TRUE;
}

NTKERNELAPI VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number)
{
    SchedulerState &s = kernel();
    if (s.findObject(Dpc) == nullptr)
        s.machine.verifier().fail("KeSetTargetProcessorDpc of a DPC that was never initialised (" +
                                  s.machine.verifier().describe(Dpc) + ")");
    if (Number < 0 || static_cast<unsigned>(Number) >= s.processors.size())
        s.machine.verifier().fail("KeSetTargetProcessorDpc to processor " + std::to_string(int(Number)) +
                                  " on a machine with " + std::to_string(s.processors.size()) + " processors");
    // The offset tells a binding to processor 0 from no binding. A DPC already queued stays on its
    // queue; the new target counts from the next insertion.
    Dpc->Number = static_cast<USHORT>(kTargetedDpc + static_cast<USHORT>(Number));
}

// --- Timer routines ------------------------------------------------------------

NTKERNELAPI VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    SchedulerState &s = kernel();
    auto known = s.kernelTimers.find(Timer);
    if (known != s.kernelTimers.end() && known->second.queued)
        s.machine.verifier().fail("KeInitializeTimer of a timer that is queued (" + s.objectName(Timer) + ")");
    Timer->Header.Type = static_cast<UCHAR>(Type == SynchronizationTimer ? TimerSynchronizationObject
                                                                         : TimerNotificationObject);
    Timer->Header.Absolute = 0;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.Inserted = 0;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
    Timer->Dpc = nullptr;
    Timer->Processor = 0;
    Timer->Period = 0;
    KernelTimerInfo info;
    info.id = s.registerObject(Timer, "timer");
    // Replaces any earlier record of this timer with one that has no queued key.
    s.kernelTimers[Timer] = info;
}

NTKERNELAPI VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

NTKERNELAPI BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeSetTimer");
    if (self.irql() > DISPATCH_LEVEL)
        s.machine.verifier().fail("KeSetTimer at IRQL " + std::to_string(self.irql()));
    auto info = s.kernelTimers.find(Timer);
    if (info == s.kernelTimers.end())
        s.machine.verifier().fail("KeSetTimer of a timer that was never initialised (" +
                                  s.machine.verifier().describe(Timer) + ")");
    if (Dpc != nullptr && (s.findObject(Dpc) == nullptr || s.findObject(Dpc)->kind != "dpc"))
        s.machine.verifier().fail("KeSetTimer with a DPC that was never initialised (" +
                                  s.machine.verifier().describe(Dpc) + ")");
    if (Period < 0)
        s.machine.verifier().fail("KeSetTimerEx with a negative period (" + std::to_string(Period) + ")");
    BOOLEAN wasQueued = FALSE;
    // Setting a queued timer replaces its earlier setting. Without the removal, the old entry
    // would still fire at the old time.
    if (info->second.queued) {
        s.removeTimer(*info->second.queued);
        info->second.queued.reset();
        wasQueued = TRUE;
    }
    int64_t due = *s.dueFromKernelTime(DueTime.QuadPart);
    Timer->Header.SignalState = 0;
    Timer->Header.Absolute = DueTime.QuadPart >= 0 ? 1 : 0;
    Timer->Header.Inserted = 1;
    Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    // fire() queues the timer's DPC on this processor unless the DPC is bound to one.
    Timer->Processor = s.executing->number;
    TimerEntry entry{TimerEntry::Kind::KernelTimer};
    entry.timer = Timer;
    info->second.queued = s.addTimer(due, std::move(entry));
    s.trace("set " + s.objectName(Timer) + " due " + std::to_string(due) +
            (Period > 0 ? " period " + std::to_string(Period) : std::string()));
    if (due <= s.clock) {
        // Already due: it expires now, as on the real system.
        s.expireDue();
        s.runDpcsIfLow();
    }
    // Tells whether the timer was queued before this call, even if the new setting has already
    // expired.
    return wasQueued;
}

NTKERNELAPI BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

NTKERNELAPI BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    SchedulerState &s = kernel();
    auto info = s.kernelTimers.find(Timer);
    if (info == s.kernelTimers.end())
        s.machine.verifier().fail("KeCancelTimer of a timer that was never initialised (" +
                                  s.machine.verifier().describe(Timer) + ")");
    // A periodic timer is queued again at each expiry, so it can be cancelled between expiries. A
    // one-shot timer that has expired gives FALSE.
    if (!info->second.queued)
        return FALSE;
    s.removeTimer(*info->second.queued);
    info->second.queued.reset();
    // The signal state is left alone, and a DPC that an earlier expiry queued stays queued.
    Timer->Header.Inserted = 0;
    s.trace("cancel " + s.objectName(Timer));
    return TRUE;
}

// Only reads the state; even a synchronization timer stays signalled.
NTKERNELAPI BOOLEAN KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState != 0 ? TRUE : FALSE; }

// --- Time ----------------------------------------------------------------------

NTKERNELAPI VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    SchedulerState &s = kernel();
    CurrentTime->QuadPart = s.bootSystemTime + s.clock;
}

NTKERNELAPI ULONGLONG KeQueryInterruptTime(void) { return static_cast<ULONGLONG>(kernel().clock); }

NTKERNELAPI ULONG KeQueryTimeIncrement(void) { return kernel().timeIncrement; }

NTKERNELAPI VOID KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    SchedulerState &s = kernel();
    // Counts whole time increments, so a clock of 250 with an increment of 100 gives 2. A finer
    // timer resolution does not make the count run faster.
    TickCount->QuadPart = s.clock / s.timeIncrement;
}

// Each image holds at most one request, which only ever gets finer; the
// finest request of all wins until its image withdraws it. Timers already queued keep the tick they were given.
NTKERNELAPI ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("ExSetTimerResolution");
    if (self.irql() > APC_LEVEL)
        s.machine.verifier().fail("ExSetTimerResolution at IRQL " + std::to_string(self.irql()));
    // The return address identifies the calling image, so it must be taken in this routine itself
    // and not in a helper.
    const std::string image = Pool::imageOwner(__builtin_return_address(0));
    if (SetResolution) {
        // Requests outside the range are pulled to its nearest end, so one coarser than the time
        // increment becomes the increment.
        const ULONG wanted = std::clamp(DesiredTime, kMinimumTimeIncrement, s.timeIncrement);
        auto [request, added] = s.resolutionRequests.emplace(image, wanted);
        if (!added)
            request->second = std::min(request->second, wanted);
    } else
        s.resolutionRequests.erase(image);
    // Worked out anew from the coarsest value, so that withdrawing a request can raise it: with
    // requests of 50000 and 20000, dropping the second takes the result from 20000 to 50000.
    s.timerResolution = s.timeIncrement;
    for (const auto &[requester, resolution] : s.resolutionRequests)
        s.timerResolution = std::min(s.timerResolution, resolution);
    s.trace("timer resolution " + std::to_string(s.timerResolution));
    return s.timerResolution;
}

NTHALAPI VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    // One microsecond is ten 100 ns units. Widening before the multiplication keeps long stalls
    // from overflowing 32 bits: 500000000 microseconds become 5000000000 units.
    Machine::current().scheduler().stall(Duration(int64_t(MicroSeconds) * 10));
}
