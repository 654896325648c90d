// Internal state of the scheduler, shared by the files that implement the
// kernel routines (waits, timers, DPCs, spin locks). Not for other subsystems:
// they use scheduler.h.
#pragma once

#include <boost/intrusive/list.hpp>

#include <array>
#include <deque>
#include <list>
#include <map>
#include <random>
#include <unordered_map>

#include "kernel/fiber.h"
#include "kernel/machine.h"

namespace tq58::sim {

enum class ThreadState { Ready, Running, Blocked, IdleWait, Finished };

struct WaitRecord;
struct Processor;

struct ThreadRecord : LogicalThread {
    ThreadRecord(std::string name, uint64_t id)
        : LogicalThread(std::move(name), id), traceName(Trace::name(this->name()))
    {}
    void setIrql(KIRQL irql) { irql_ = irql; }
    void markFinished() { finished_ = true; }

    Trace::Name traceName; // stamps the trace's events of this thread
    std::unique_ptr<Fiber> fiber;
    std::function<void()> body;
    ThreadState state = ThreadState::Ready;
    bool terminate = false;
    Processor *processor = nullptr; // while Running: the processor it is on (executing or paused)
    Processor *lastProcessor = nullptr;
    Processor *idleOf = nullptr; // a processor's own context for DPCs while no thread is on it
    WaitRecord *wait = nullptr;
    std::string_view blockReason; // the blocking caller's text, which outlives the block
    Duration blockedSince{};
    const char *lastSwitchPoint = "start"; // the routine in which it last gave way or could have
    std::vector<ThreadRecord *> joiners;
};

// The logical thread of the calling OS thread. Constinit: it has no dynamic
// initialiser, so reading it needs no call to a TLS wrapper.
extern __attribute__((tls_model("initial-exec"))) constinit thread_local ThreadRecord *tlsThread;

struct DpcEntry {
    KDPC *dpc = nullptr;        // a kernel DPC, or
    std::function<void()> call; // a platform callback
    std::string label;
};

// A processor's queued DPCs. Each one queued also counts among the
// machine's reasons for the scheduler's full paths (see
// SchedulerState::fullPathReasons), so that the quick paths look at one word
// instead of the queues.
class DpcQueue {
public:
    explicit DpcQueue(unsigned &reasons) : reasons_(reasons) {}
    DpcQueue(const DpcQueue &) = delete;
    DpcQueue &operator=(const DpcQueue &) = delete;

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    DpcEntry &front() { return entries_.front(); }
    void push_back(DpcEntry entry)
    {
        entries_.push_back(std::move(entry));
        ++reasons_;
    }
    void push_front(DpcEntry entry)
    {
        entries_.push_front(std::move(entry));
        ++reasons_;
    }
    void pop_front()
    {
        entries_.pop_front();
        --reasons_;
    }
    void erase(std::deque<DpcEntry>::const_iterator it)
    {
        entries_.erase(it);
        --reasons_;
    }

private:
    std::deque<DpcEntry> entries_;
    unsigned &reasons_;
};

// One logical processor. Its IRQL is that of the context on it.
struct Processor {
    explicit Processor(unsigned &fullPathReasons) : dpcs(fullPathReasons) {}
    unsigned number = 0;
    ThreadRecord *thread = nullptr; // the context on it, or none (idle)
    DpcQueue dpcs;
    bool inDpc = false;
    int64_t raisedSpin = 0;           // stalled at DISPATCH_LEVEL or above while no other processor could run
    const void *spinningOn = nullptr; // the spin lock it waits for
    std::unique_ptr<ThreadRecord> idle;
    char dpcIdentity = 0; // the verifier's owner of locks its DPCs take
    KIRQL irql() const { return thread != nullptr ? thread->irql() : KIRQL(PASSIVE_LEVEL); }
};

using TimerKey = std::pair<int64_t, uint64_t>;

// How long code may spin in KeStallExecutionProcessor at DISPATCH_LEVEL.
constexpr Duration kRaisedSpinLimit = std::chrono::seconds(1); // due interrupt time, sequence

// One blocked thread: on dispatcher objects (objects non-empty), on a
// custom condition (custom), or only on time (delay).
// The objects of a wait: the caller's array, which outlives the wait.
struct WaitObjects {
    DISPATCHER_HEADER **items = nullptr;
    size_t count = 0;
    DISPATCHER_HEADER **begin() const { return items; }
    DISPATCHER_HEADER **end() const { return items + count; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    DISPATCHER_HEADER *operator[](size_t i) const { return items[i]; }
};

struct WaitRecord {
    ThreadRecord *thread = nullptr;
    WaitObjects objects;
    boost::intrusive::list_member_hook<> waitsHook; // on SchedulerState::waits while blocked
    WAIT_TYPE type = WaitAny;
    bool custom = false;
    bool done = false;
    NTSTATUS status = STATUS_TIMEOUT;
    std::optional<TimerKey> timeout;
    // The mutexes the wait acquired, for the verifier once it returns: at
    // most one per object waited on. Left uninitialised: a wait that takes
    // none touches nothing but the count.
    uint8_t acquiredMutexCount = 0;
    std::array<KMUTEX *, MAXIMUM_WAIT_OBJECTS> acquiredMutexes;
};

struct TimerEntry {
    enum class Kind { KernelTimer, WaitTimeout, Call } kind;
    KTIMER *timer = nullptr;
    WaitRecord *wait = nullptr;
    std::function<void()> call;
    std::string label;
    uint64_t callId = 0;
    unsigned processor = 0; // where a Call's DPC runs
};

struct KernelTimerInfo {
    uint64_t id = 0;
    std::optional<TimerKey> queued;
};

// The kinds of object, so that a check of a kind compiles to one comparison.
enum class ObjectKind : uint8_t { Event, Mutex, Semaphore, Timer, Dpc, Other };
constexpr std::string_view objectKindName(ObjectKind kind)
{
    constexpr std::string_view names[] = {"event", "mutex", "semaphore", "timer", "dpc", "object"};
    return names[static_cast<size_t>(kind)];
}
constexpr ObjectKind objectKind(std::string_view name)
{
    for (uint8_t k = 0; k < uint8_t(ObjectKind::Other); ++k) {
        if (objectKindName(ObjectKind(k)) == name)
            return ObjectKind(k);
    }
    return ObjectKind::Other;
}

struct ObjectInfo {
    std::string kind; // "event", "mutex", "semaphore", "timer", "dpc"
    uint64_t id = 0;
    std::string name; // kind#id
    mutable Trace::Name traceName; // the name as the trace keeps it
    ObjectKind tag = ObjectKind::Other; // objectKind(kind)
};

struct SchedulerState {
    SchedulerState(Machine &machine, const MachineOptions &options);

    Machine &machine;
    Trace &traceLog;
    Verifier &verifier;
    mutable Trace::Name noThread = Trace::name("-"); // stamps what runs on no logical thread
    uint64_t seed;
    Duration stallLimit;
    int64_t bootSystemTime;
    std::mt19937_64 rng;

    // How many reasons there are now for the full paths of a choice point
    // and of pickNextFor (several processors, shutting down, each DPC queued
    // on any processor, a DPC running, a pending verifier report): while there is none,
    // their quick paths decide as the full ones would, so both test this one
    // word instead of each reason. Counted where a reason starts and ends; a
    // reason the quick paths need not know of only sends them the long way.
    unsigned fullPathReasons = 0;

    // Processors and the one context that executes at any moment.
    std::vector<std::unique_ptr<Processor>> processors;
    bool several = false; // more than one processor: fixed at boot
    Processor *executing = nullptr;
    ThreadRecord *running = nullptr;
    ThreadRecord *retired = nullptr; // finished: its stack goes once another context runs
    std::vector<std::unique_ptr<ThreadRecord>> threads;
    ThreadRecord *test = nullptr;
    // Ready threads, oldest first: a handful at most, so a vector beats a deque.
    std::vector<ThreadRecord *> ready;
    ThreadRecord *idleWaiter = nullptr;
    bool shuttingDown = false;

    SchedulerCounters counters;

    // Time, timers, DPCs.
    int64_t clock = 0;
    ULONG timeIncrement;                             // the clock tick, fixed at boot
    ULONG timerResolution;                           // the tick timers expire on: finer while a driver asks for it
    std::map<std::string, ULONG> resolutionRequests; // by requesting image
    uint64_t timerSequence = 0;
    std::map<TimerKey, TimerEntry> timerQueue;
    std::unordered_map<uint64_t, TimerKey> calls;
    uint64_t nextCallId = 1;
    std::map<const KTIMER *, KernelTimerInfo> kernelTimers;

    // Recent lookups in `objects` (its nodes stay put until erased): waits and
    // signals look the same few objects up over and over.
    struct ObjectCacheEntry {
        const void *key = nullptr;
        const ObjectInfo *info = nullptr;
    };
    mutable std::array<ObjectCacheEntry, 16> objectCache{};
    void forgetObjects(const void *begin, size_t size);

    // Dispatcher objects and DPCs that were initialised, by address.
    std::map<const void *, ObjectInfo> objects;
    std::map<std::string, uint64_t> nextObjectId;
    // Blocked on dispatcher objects, oldest first. Nothing asks its size.
    boost::intrusive::list<WaitRecord,
                           boost::intrusive::member_hook<WaitRecord, boost::intrusive::list_member_hook<>,
                                                         &WaitRecord::waitsHook>,
                           boost::intrusive::constant_time_size<false>>
        waits;
    // The state of the machine that exists, for the kernel routines: one
    // load where Machine::current().scheduler().state() is four.
    static SchedulerState *current_ __attribute__((visibility("hidden")));
    ~SchedulerState();

    void unlinkWait(WaitRecord &w)
    {
        if (w.waitsHook.is_linked())
            waits.erase(waits.iterator_to(w));
    }

    // --- threads and switching
    ThreadRecord *current() const;
    // The running thread, for a kernel routine that must run on one.
    ThreadRecord &require(const char *routine) const
    {
        ThreadRecord *t = tlsThread;
        if (t == nullptr) [[unlikely]]
            calledOutside(routine);
        return *t;
    }
    [[noreturn]] static void calledOutside(const char *routine);
    // The switch itself is inlined into its callers (a wait, a choice point)
    // on purpose: every frame live across a switch costs a mispredicted
    // return on the way back, since the processor's return predictions
    // belong to the context that ran meanwhile.
    //
    // Hands the processor to next and returns when this thread gets one back.
    __attribute__((always_inline)) void handOff(ThreadRecord *self, ThreadRecord *next)
    {
        if (self->terminate) [[unlikely]] {
            endIfTerminated();
            return;
        }
        if (next != self) {
            traceRun(self, next);
            switchTo(self, next);
            // Whoever resumed this thread made it the running one. Read
            // again, self is not kept across the switch, where every
            // register but the stack and frame pointers is lost: the
            // compiler would keep it in memory for the whole routine.
            self = running;
        }
        self->state = ThreadState::Running;
        if (self->terminate) [[unlikely]]
            endIfTerminated();
        // DPCs queued to this processor by another one meanwhile run as soon as it can take them.
        if (severalProcessors() && !executing->dpcs.empty())
            drainDpcs();
    }
    // Throws ThreadTerminated into a thread ended at teardown, unless it is unwinding already.
    static void endIfTerminated();
    // Runs next in place of self (the running context). next is already on
    // the processor that executes it.
    __attribute__((always_inline)) void switchTo(ThreadRecord *self, ThreadRecord *next)
    {
        running = next;
        next->state = ThreadState::Running;
        tlsThread = next;
        ++counters.switches;
        self->fiber->switchTo(*next->fiber);
        afterSwitch();
    }
    // Runs first in a context that has just got the processor.
    void afterSwitch()
    {
        if (retired != nullptr)
            releaseRetired();
    }
    void releaseRetired();
    // Puts t on processor p, which then executes it.
    ThreadRecord *place(ThreadRecord *t, Processor *p)
    {
        p->thread = t;
        t->processor = p;
        t->lastProcessor = p;
        executing = p;
        return t;
    }
    // The next ready thread: the oldest with seed 0, a seeded choice otherwise.
    ThreadRecord *takeReady()
    {
        const size_t index = seed == 0 ? 0 : seededChoice(ready.size());
        auto taken = ready.begin() + static_cast<std::ptrdiff_t>(index);
        ThreadRecord *t = *taken;
        // The last one (nearly always the only one) goes without a move;
        // compared as iterators, so that no size is worked out.
        if (taken + 1 == ready.end())
            ready.pop_back();
        else
            ready.erase(taken);
        return t;
    }
    // One of n, by the seeded generator. Out of line: inline, the
    // generator's state and code weigh on every caller, seeded or not.
    size_t seededChoice(size_t n);
    ThreadRecord *pickNext();
    // pickNext for a thread that gave the processor up (blocked, ready or
    // idle): if a DPC run on its behalf fails, it keeps the processor and the
    // failure unwinds it. When nothing is due, queued or pending, the oldest
    // ready thread (or the seeded choice) is taken at once, as pickNext would.
    __attribute__((always_inline)) ThreadRecord *pickNextFor(ThreadRecord *self)
    {
        Processor *here = executing;
        if (ready.empty() || fullPathReasons != 0 || timerDue()) [[unlikely]]
            return pickNextRunning(self);
        leaveProcessor(here);
        return place(takeReady(), here);
    }
    ThreadRecord *pickNextRunning(ThreadRecord *self);
    // Takes the thread that gave up processor p off it (unless it still runs there).
    static void leaveProcessor(Processor *p)
    {
        if (ThreadRecord *leaving = p->thread; leaving != nullptr && leaving->state != ThreadState::Running) {
            p->thread = nullptr;
            leaving->processor = nullptr;
        }
    }
    void runOtherFirst(ThreadRecord *self);
    __attribute__((always_inline)) void makeReady(ThreadRecord *t)
    {
        // Only a thread that waits becomes ready (asked so, one comparison fewer).
        if (t->state != ThreadState::Blocked && t->state != ThreadState::IdleWait) [[unlikely]]
            return;
        t->state = ThreadState::Ready;
        ready.push_back(t);
    }
    // A choice point (Scheduler::choicePoint). The common case where nothing
    // can switch (one processor, seed 0 or nobody ready, nothing due, queued
    // or pending) only records the switch point.
    void choicePoint() { choicePoint(tlsThread); }
    // The same, for a caller that knows the running thread (self, or none).
    void choicePoint(ThreadRecord *self)
    {
        if (self != nullptr && fullPathReasons == 0 && (seed == 0 || ready.empty()) && self->irql() < DISPATCH_LEVEL &&
            !timerDue()) [[likely]] {
            self->lastSwitchPoint = "a choice point";
            return;
        }
        choicePointAnyCase();
    }
    void choicePointAnyCase();
    __attribute__((always_inline)) void block(ThreadRecord *self, std::string_view reason, const char *routine)
    {
        self->state = ThreadState::Blocked;
        self->blockReason = reason;
        self->lastSwitchPoint = routine;
        self->blockedSince = Duration(clock);
        ThreadRecord *next = pickNextFor(self);
        handOff(self, next);
        throwPendingIfTest(running); // self, not kept across the switch (see handOff)
    }
    // Throws the verifier's pending report on the test thread.
    void throwPendingIfTest(ThreadRecord *self)
    {
        if (self == test && verifier.hasPendingReport()) [[unlikely]]
            throwPendingReport();
    }
    [[noreturn]] void throwPendingReport();
    void threadMain(ThreadRecord *t);
    void idleMain(ThreadRecord *t);
    void finishThread(ThreadRecord *t);
    void endContext(ThreadRecord *t);
    void terminate(ThreadRecord *t);
    void terminateAll();
    std::string describeThreads(bool all = false) const;
    std::string describeProcessors() const;
    void reportDeadlock(const char *why);

    // --- processors
    bool inDpc() const { return executing->inDpc; }
    bool severalProcessors() const { return several; }
    // " on processor N" on a machine with several, else nothing.
    std::string onProcessor(const Processor *p) const;
    bool canRun(const Processor &p) const;
    std::vector<Processor *> othersThatCanRun() const;
    Processor *pickOther();
    ThreadRecord *enter(Processor &p);
    void moveTo(Processor &p, ThreadRecord *self);
    // Runs on every interlocked operation, IRQL change and choice point: on
    // one processor there is nothing to do.
    void interleave(const char *routine)
    {
        if (severalProcessors())
            interleaveAmongProcessors(routine);
    }
    void interleaveAmongProcessors(const char *routine);
    Processor *processorOfContext(const void *context) const;
    Processor &dpcTarget(const KDPC *dpc);

    // --- DPCs and timers
    // Both run on nearly every kernel call: the common nothing-to-do case is inline.
    void drainDpcs()
    {
        if (!executing->dpcs.empty())
            runQueuedDpcs();
    }
    void runQueuedDpcs();
    void runDpcsIfLow();
    bool insertDpc(KDPC *dpc, PVOID arg1, PVOID arg2, Processor *where = nullptr);
    TimerKey addTimer(int64_t due, TimerEntry entry);
    void removeTimer(const TimerKey &key);
    bool timerDue() const { return !timerQueue.empty() && timerQueue.begin()->first.first <= clock; }
    void expireDue()
    {
        if (timerDue())
            expireDueTimers();
    }
    void expireDueTimers();
    void fire(TimerEntry &entry);
    std::optional<int64_t> nextDue() const;
    void jumpTo(int64_t time);

    // --- dispatcher objects and waits
    uint64_t registerObject(const void *object, const std::string &kind);
    const ObjectInfo *findObject(const void *object) const
    {
        // An empty entry (no key, no record) answers a null object rightly: unknown.
        const ObjectCacheEntry &cached = objectCache[(reinterpret_cast<uintptr_t>(object) >> 3) % objectCache.size()];
        if (cached.key == object) [[likely]]
            return cached.info;
        return findAndCacheObject(object);
    }
    const ObjectInfo *findAndCacheObject(const void *object) const;
    std::string objectName(const void *object) const;
    bool isSignaled(DISPATCHER_HEADER *h, ThreadRecord *t) const
    {
        if (h->Type == MutantObject)
            return h->SignalState > 0 || reinterpret_cast<KMUTEX *>(h)->OwnerThread == t->kthread();
        return h->SignalState > 0;
    }
    void consume(DISPATCHER_HEADER *h, WaitRecord &w)
    {
        // The most common by far, asked first: one comparison instead of the switch's tree.
        if (h->Type == EventSynchronizationObject) [[likely]] {
            h->SignalState = 0;
            return;
        }
        switch (h->Type) {
        case EventSynchronizationObject:
        case TimerSynchronizationObject:
            h->SignalState = 0;
            break;
        case SemaphoreObject:
            h->SignalState--;
            break;
        case MutantObject:
            consumeMutex(reinterpret_cast<KMUTEX *>(h), w);
            break;
        default:
            break; // notification objects stay signalled
        }
    }
    void consumeMutex(KMUTEX *m, WaitRecord &w);
    bool trySatisfy(WaitRecord &w)
    {
        if (w.objects.size() == 1) {
            if (!isSignaled(w.objects[0], w.thread))
                return false;
            consume(w.objects[0], w);
            w.status = STATUS_WAIT_0;
            return true;
        }
        return trySatisfyMultiple(w);
    }
    bool trySatisfyMultiple(WaitRecord &w);
    __attribute__((always_inline)) void finishWait(WaitRecord &w, NTSTATUS status)
    {
        w.done = true;
        w.status = status;
        if (w.timeout) [[unlikely]]
            cancelTimeout(w);
        unlinkWait(w);
        makeReady(w.thread);
    }
    void cancelTimeout(WaitRecord &w);
    // Satisfies, oldest first, the waits that the object's new state allows.
    __attribute__((always_inline)) void signalObject(DISPATCHER_HEADER *h)
    {
        for (auto it = waits.begin(); it != waits.end() && h->SignalState > 0;) {
            WaitRecord &w = *it;
            // Most waits are on one object: satisfied or not by this one alone.
            if (w.objects.size() == 1) {
                if (w.objects[0] == h && isSignaled(h, w.thread)) [[likely]] {
                    consume(h, w);
                    // Unlinked here, where it is known to be on the list:
                    // finishWait then knows it is off.
                    it = waits.erase(it);
                    finishWait(w, STATUS_WAIT_0);
                    continue;
                }
                ++it;
            } else {
                ++it;
                signalMultipleWait(w, h);
            }
        }
    }
    void signalMultipleWait(WaitRecord &w, DISPATCHER_HEADER *h);
    NTSTATUS wait(ULONG count, DISPATCHER_HEADER **objects, WAIT_TYPE type, PLARGE_INTEGER timeout,
                  const char *routine);
    // The mutexes a wait acquired, to the verifier: few waits take any.
    void recordMutexAcquisitions(WaitRecord &w)
    {
        if (w.acquiredMutexCount != 0) [[unlikely]]
            recordAcquiredMutexes(w);
    }
    void recordAcquiredMutexes(WaitRecord &w);
    // The interrupt time at which a kernel due time (relative when negative,
    // absolute system time otherwise) expires: the first clock tick at or
    // after it, or the raw time when that is not in the future.
    std::optional<int64_t> dueFromKernelTime(LONGLONG value) const;
    int64_t roundUpToTick(int64_t interruptTime) const;

    // --- verifier support
    void checkFree(const void *begin, size_t size);
    Trace::Stamp stamp() const { return stamp(tlsThread); }
    Trace::Stamp stamp(ThreadRecord *t) const
    {
        if (t == nullptr)
            return Trace::Stamp{clock, &noThread};
        return Trace::Stamp{clock, &t->traceName};
    }
    // "run <thread>" (and its processor on a machine with several), by self.
    void traceRun(ThreadRecord *self, ThreadRecord *next)
    {
        traceLog.record(stamp(self), TraceVerb::Run, next->traceName,
                        severalProcessors() && next->processor != nullptr ? next->processor->number
                                                                          : Trace::kNoProcessor);
    }
    void trace(std::string_view text);
    void trace(std::string_view first, std::string_view second, std::string_view third = {});
};

// The scheduler state of the machine that exists (aborting with a message
// when there is none): what every kernel routine starts from.
inline SchedulerState &kernel()
{
    if (SchedulerState *s = SchedulerState::current_; s != nullptr) [[likely]]
        return *s;
    return Machine::current().scheduler().state();
}

inline bool inRange(const void *p, const void *begin, size_t size)
{
    auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(begin);
    return a >= b && a < b + size;
}

std::string hexAddress(const void *p);

} // namespace tq58::sim
