// Events, mutexes and semaphores, and the waits on them (and on timers).
#include "kernel/scheduler_internal.h"


namespace tq58::sim {

namespace {

// Whether an object is of the kind named.
inline bool isKind(const ObjectInfo &info, ObjectKind kind)
{
    return info.tag == kind;
}

} // namespace

// Numbers objects per kind, starting at 1, so the first event is "event#1" and the first mutex
// "mutex#1". Registering an address again replaces its record and gives it the next number, which
// tells the new object from the old one in messages.
uint64_t SchedulerState::registerObject(const void *object, const std::string &kind)
{
    uint64_t id = ++nextObjectId[kind];
    std::string name = kind + "#" + std::to_string(id);
    ObjectInfo &info = objects[object];
    info = ObjectInfo{kind, id, std::move(name), {}, objectKind(kind)};
    // Named only now that the name's text stays put.
    info.traceName = Trace::name(info.name);
    return id;
}

const ObjectInfo *SchedulerState::findAndCacheObject(const void *object) const
{
    auto it = objects.find(object);
    if (it == objects.end())
        return nullptr;
    // The cache has one slot per hash value, so a newer object takes the slot of an older one that
    // maps to it. The shift drops the three low address bits, which are zero for 8-byte aligned
    // objects and would leave slots idle. Failed lookups are not cached.
    objectCache[(reinterpret_cast<uintptr_t>(object) >> 3) % objectCache.size()] = ObjectCacheEntry{object, &it->second};
    return &it->second;
}

void SchedulerState::forgetObjects(const void *begin, size_t size)
{
    // Forgets what is registered in the half-open range from begin to begin + size; an object that
    // starts right at the end stays.
    objects.erase(objects.lower_bound(begin), objects.lower_bound(static_cast<const char *>(begin) + size));
    // Cache entries point at records inside objects, so those of the erased ones would dangle. The
    // whole cache is dropped instead of searching it for them.
    objectCache = {};
}

std::string SchedulerState::objectName(const void *object) const
{
    const ObjectInfo *info = findObject(object);
    if (info == nullptr)
        return "object at " + hexAddress(object);
    return info->name;
}

void SchedulerState::consumeMutex(KMUTEX *m, WaitRecord &w)
{
    // A free mutex has state 1, and each acquisition takes one off: the first gives 0, a second by
    // the owner gives -1. Only the step from 1 is noted, so a recursive acquisition is not
    // reported as a new lock.
    if (m->Header.SignalState == 1)
        w.acquiredMutexes[w.acquiredMutexCount++] = m;
    m->Header.SignalState--;
    m->OwnerThread = w.thread->kthread();
}

bool SchedulerState::trySatisfyMultiple(WaitRecord &w)
{
    // The lowest signalled index wins, and only that object is consumed: if objects 1 and 2 of
    // three are signalled, object 1 is taken, the status is STATUS_WAIT_0 + 1 and object 2 stays
    // as it is.
    if (w.type == WaitAny) {
        for (size_t i = 0; i < w.objects.size(); ++i) {
            if (isSignaled(w.objects[i], w.thread)) {
                consume(w.objects[i], w);
                w.status = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    // WaitAll checks all objects before it consumes the first. Consuming while checking would take
    // objects from other threads even though this wait cannot finish yet.
    for (auto *h : w.objects) {
        if (!isSignaled(h, w.thread))
            return false;
    }
    for (auto *h : w.objects)
        consume(h, w);
    w.status = STATUS_SUCCESS;
    return true;
}

void SchedulerState::signalMultipleWait(WaitRecord &w, DISPATCHER_HEADER *h)
{
    bool involved = false;
    for (auto *o : w.objects)
        involved = involved || o == h;
    // A WaitAll that still lacks another object stays blocked here and has consumed nothing, so h
    // remains available to other waits.
    if (involved && trySatisfy(w)) {
        NTSTATUS status = w.status;
        finishWait(w, status);
    }
}

void SchedulerState::recordAcquiredMutexes(WaitRecord &w)
{
    // consumeMutex only notes the mutexes, as a wait may be satisfied from signalMultipleWait
    // while its thread is blocked; here they are reported to the verifier. Resetting the count
    // keeps a later call from reporting them twice.
    for (uint8_t i = 0; i < w.acquiredMutexCount; ++i)
        verifier.lockAcquired(w.acquiredMutexes[i], "mutex");
    w.acquiredMutexCount = 0;
}

// Inlined into the routines that wait, like the switch (see handOff): one
// frame less live across it.
__attribute__((always_inline)) inline NTSTATUS SchedulerState::wait(ULONG count, DISPATCHER_HEADER **list,
                                                                    WAIT_TYPE type, PLARGE_INTEGER timeout,
                                                                    const char *routine)
{
    ThreadRecord &self = require(routine);
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        verifier.fail(std::string(routine) + " with " + std::to_string(count) + " objects");
    if (type != WaitAll && type != WaitAny)
        verifier.fail(std::string(routine) + " with wait type " + std::to_string(int(type)));
    // Being registered is not enough: a DPC object can be known to the scheduler too, but cannot
    // be waited on.
    for (ULONG i = 0; i < count; ++i) {
        const ObjectInfo *info = findObject(list[i]);
        if (info == nullptr || isKind(*info, ObjectKind::Dpc))
            verifier.fail(std::string(routine) + " on " + verifier.describe(list[i]) +
                          ", which is no initialised dispatcher object");
    }
    // Made once the checks passed, so that each field is stored once (a
    // braced initialiser would clear the array of acquired mutexes too).
    WaitRecord w;
    w.thread = &self;
    w.objects = WaitObjects{list, count};
    w.type = type;
    // Even a poll is refused above DISPATCH_LEVEL. The stricter limit for a wait that blocks is
    // checked further down, once it is known that this one would.
    if (self.irql() > DISPATCH_LEVEL)
        verifier.fail(std::string(routine) + " at IRQL " + std::to_string(self.irql()));
    // Tried before the time-out is looked at, so a zero time-out works as a poll: it takes a
    // signalled object and reports STATUS_TIMEOUT only if that fails.
    if (trySatisfy(w)) {
        recordMutexAcquisitions(w);
        return w.status;
    }
    std::optional<int64_t> due;
    if (timeout != nullptr) {
        due = dueFromKernelTime(timeout->QuadPart);
        // An absolute time may already have passed, so the due time is compared with the clock as
        // well. A null time-out leaves due empty, and the wait then has no time limit.
        if (timeout->QuadPart == 0 || *due <= clock)
            return STATUS_TIMEOUT;
    }
    // The kit allows a wait that blocks up to APC_LEVEL; only a poll (a zero
    // time-out) above it.
    if (self.irql() > APC_LEVEL || inDpc())
        verifier.fail(std::string(routine) + " blocks at IRQL " + std::to_string(self.irql()) +
                      (inDpc() ? " in a DPC" : "") + onProcessor(executing) + " (waiting for " +
                      objectName(w.objects[0]) + ")");
    // The timer entry and the thread's record hold the address of w, a local of this call. The
    // destructor undoes these links however the function is left, by return or by exception;
    // otherwise they would point into a dead frame.
    struct Cleanup {
        SchedulerState &s;
        WaitRecord &w;
        ~Cleanup()
        {
            if (w.timeout)
                s.removeTimer(*w.timeout);
            s.unlinkWait(w);
            w.thread->wait = nullptr;
        }
    } cleanup{*this, w};
    if (due) {
        TimerEntry entry{TimerEntry::Kind::WaitTimeout};
        entry.wait = &w;
        w.timeout = addTimer(*due, std::move(entry));
    }
    waits.push_back(w);
    self.wait = &w;
    // The wait's thread read from the record: self is not kept across the switch (see handOff).
    // Not done before it first blocks: only a signal or the time-out,
    // which come while it is blocked, end it.
    do
        block(w.thread, "waiting", routine);
    while (!w.done);
    recordMutexAcquisitions(w);
    return w.status;
}

} // namespace tq58::sim

using namespace tq58::sim;

namespace {

// Size counts LONGs, not bytes, which is why callers divide by sizeof(LONG): a 24-byte object
// gives 6.
void initializeHeader(DISPATCHER_HEADER &h, UCHAR type, UCHAR size, LONG state)
{
    h.Lock = 0;
    h.Type = type;
    h.Size = size;
    h.SignalState = state;
    InitializeListHead(&h.WaitListHead);
}

// Re-initialising an object that a thread waits on would strand the thread.
void registerDispatcherObject(SchedulerState &s, DISPATCHER_HEADER *h, const char *kind, const char *routine)
{
    // Compares addresses only and does not read the object, whose memory may still be
    // uninitialised. The initialisers call this before they write the header, so a refused call
    // leaves the object unchanged.
    for (const WaitRecord &w : s.waits) {
        for (auto *o : w.objects) {
            if (o == h)
                s.machine.verifier().fail(std::string(routine) + " of " + s.objectName(h) + ", which thread " +
                                          w.thread->name() + " waits on");
        }
    }
    s.registerObject(h, kind);
}

[[noreturn]] void failKind(SchedulerState &s, const void *object, std::string_view kind, const char *routine)
{
    s.machine.verifier().fail(std::string(routine) + " on " + s.machine.verifier().describe(object) +
                              ", which is no initialised " + std::string(kind));
}

// Inlined, with the kind a constant: its check is one comparison.
template <ObjectKind kind>
__attribute__((always_inline)) inline const ObjectInfo &requireKind(SchedulerState &s, const void *object,
                                                                    const char *routine)
{
    // failKind does not return, so info is not null past the check.
    const ObjectInfo *info = s.findObject(object);
    if (info == nullptr || !isKind(*info, kind))
        failKind(s, object, objectKindName(kind), routine);
    return *info;
}

// After waking a thread at PASSIVE_LEVEL the scheduler may let it run first.
void afterSignal(SchedulerState &s, BOOLEAN wait)
{
    // A nonzero wait means the caller goes on to a wait call at once, so no other thread is
    // offered a turn in between.
    if (!wait)
        s.choicePoint();
}

} // namespace

// --- Events ------------------------------------------------------------------

NTKERNELAPI VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    SchedulerState &s = kernel();
    registerDispatcherObject(s, &Event->Header, "event", "KeInitializeEvent");
    // Any type but SynchronizationEvent makes a notification event, and any nonzero State counts
    // as signalled.
    initializeHeader(
        Event->Header,
        static_cast<UCHAR>(Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject),
        sizeof(KEVENT) / sizeof(LONG), State ? 1 : 0);
}

NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeSetEvent");
    const ObjectInfo &event = requireKind<ObjectKind::Event>(s, Event, "KeSetEvent");
    if (self.irql() > DISPATCH_LEVEL)
        s.machine.verifier().fail("KeSetEvent at IRQL " + std::to_string(self.irql()));
    // Saved first because signalObject may wake a waiter that resets a synchronization event, and
    // the caller is owed the state before the call.
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    // Only the change from 0 to 1 is traced and looks for waits to finish. Setting a signalled
    // event again returns the old state, but still reaches the choice point below.
    if (previous == 0) {
        s.traceLog.record(s.stamp(&self), TraceVerb::Set, event.traceName);
        s.signalObject(&Event->Header);
    }
    if (!Wait)
        s.choicePoint(&self);
    return previous;
}

NTKERNELAPI LONG KeResetEvent(PRKEVENT Event)
{
    SchedulerState &s = kernel();
    requireKind<ObjectKind::Event>(s, Event, "KeResetEvent");
    // Read before the reset; returning it is the one difference from KeClearEvent.
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

NTKERNELAPI VOID KeClearEvent(PRKEVENT Event)
{
    SchedulerState &s = kernel();
    requireKind<ObjectKind::Event>(s, Event, "KeClearEvent");
    Event->Header.SignalState = 0;
}

NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event)
{
    SchedulerState &s = kernel();
    requireKind<ObjectKind::Event>(s, Event, "KeReadStateEvent");
    return Event->Header.SignalState;
}

// --- Mutexes -----------------------------------------------------------------

NTKERNELAPI VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    SchedulerState &s = kernel();
    // The lookup comes first: only for a registered mutex do the state and owner fields mean
    // anything, as new memory may hold any values.
    if (s.findObject(Mutex) != nullptr && Mutex->Header.SignalState <= 0 && Mutex->OwnerThread != nullptr)
        s.machine.verifier().fail("KeInitializeMutex of " + s.objectName(Mutex) + ", which thread " +
                                  LogicalThread::fromKthread(Mutex->OwnerThread)->name() + " owns");
    registerDispatcherObject(s, &Mutex->Header, "mutex", "KeInitializeMutex");
    s.machine.verifier().forgetRange(Mutex, sizeof(KMUTEX));
    initializeHeader(Mutex->Header, MutantObject, sizeof(KMUTEX) / sizeof(LONG), 1);
    Mutex->MutantListEntry.Flink = Mutex->MutantListEntry.Blink = nullptr;
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

NTKERNELAPI LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeReleaseMutex");
    requireKind<ObjectKind::Mutex>(s, Mutex, "KeReleaseMutex");
    if (self.irql() > DISPATCH_LEVEL)
        s.machine.verifier().fail("KeReleaseMutex at IRQL " + std::to_string(self.irql()));
    if (Mutex->OwnerThread != self.kthread() || Mutex->Header.SignalState > 0) {
        // The owner field is used for the message only while the state is 0 or less; otherwise the
        // mutex is free and nobody is named.
        std::string owner = Mutex->OwnerThread != nullptr && Mutex->Header.SignalState <= 0
                                ? "thread " + LogicalThread::fromKthread(Mutex->OwnerThread)->name()
                                : std::string("no thread");
        s.machine.verifier().fail("KeReleaseMutex of " + s.objectName(Mutex) + " by thread " + self.name() + ", but " +
                                  owner + " owns it");
    }
    LONG previous = Mutex->Header.SignalState;
    Mutex->Header.SignalState++;
    // Only the last of nested releases frees the mutex. Acquired twice, it stands at -1: the first
    // release returns -1 and leaves it owned at 0, the second returns 0, brings it to 1 and wakes
    // a waiter.
    if (Mutex->Header.SignalState == 1) {
        // Cleared before signalObject, which may hand the mutex to a waiter and set a new owner;
        // clearing it afterwards would wipe that owner out.
        Mutex->OwnerThread = nullptr;
        s.machine.verifier().lockReleased(Mutex);
        s.trace("release " + s.objectName(Mutex));
        s.signalObject(&Mutex->Header);
        afterSignal(s, Wait);
    }
    return previous;
}

NTKERNELAPI LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    SchedulerState &s = kernel();
    requireKind<ObjectKind::Mutex>(s, Mutex, "KeReadStateMutex");
    // 1 means free; 0 or less means owned, one lower for each nested acquisition.
    return Mutex->Header.SignalState;
}

// --- Semaphores --------------------------------------------------------------

NTKERNELAPI VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    SchedulerState &s = kernel();
    if (Limit <= 0 || Count < 0 || Count > Limit)
        s.machine.verifier().fail("KeInitializeSemaphore with count " + std::to_string(Count) + " and limit " +
                                  std::to_string(Limit));
    registerDispatcherObject(s, &Semaphore->Header, "semaphore", "KeInitializeSemaphore");
    initializeHeader(Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE) / sizeof(LONG), Count);
    Semaphore->Limit = Limit;
}

NTKERNELAPI LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeReleaseSemaphore");
    requireKind<ObjectKind::Semaphore>(s, Semaphore, "KeReleaseSemaphore");
    if (self.irql() > DISPATCH_LEVEL)
        s.machine.verifier().fail("KeReleaseSemaphore at IRQL " + std::to_string(self.irql()));
    LONG previous = Semaphore->Header.SignalState;
    // Added in 64 bits, as a LONG sum could overflow and pass the test: 2147483647 + 1 must come
    // out above any limit. With count 1 and limit 5, an adjustment of 4 is accepted and 5 is
    // refused.
    if (Adjustment <= 0 || int64_t(previous) + Adjustment > Semaphore->Limit)
        s.machine.verifier().fail("KeReleaseSemaphore of " + s.objectName(Semaphore) + " by " +
                                  std::to_string(Adjustment) + " exceeds its limit of " +
                                  std::to_string(Semaphore->Limit));
    Semaphore->Header.SignalState = previous + Adjustment;
    s.signalObject(&Semaphore->Header);
    afterSignal(s, Wait);
    return previous;
}

NTKERNELAPI LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    SchedulerState &s = kernel();
    requireKind<ObjectKind::Semaphore>(s, Semaphore, "KeReadStateSemaphore");
    return Semaphore->Header.SignalState;
}

// --- Waits -------------------------------------------------------------------

NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                           BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    DISPATCHER_HEADER *h = static_cast<DISPATCHER_HEADER *>(Object);
    // A single object is a list of one with WaitAny, so success is index 0, STATUS_WAIT_0, which
    // equals STATUS_SUCCESS.
    return kernel().wait(1, &h, WaitAny, Timeout, "KeWaitForSingleObject");
}

NTKERNELAPI NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                              KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                              PKWAIT_BLOCK WaitBlockArray)
{
    SchedulerState &s = kernel();
    // The array is only checked for being there; the wait itself keeps its state in a WaitRecord.
    // A count of 0 or above the maximum is refused later, in wait.
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)
        s.machine.verifier().fail("KeWaitForMultipleObjects with " + std::to_string(Count) +
                                  " objects and no wait block array");
    std::vector<DISPATCHER_HEADER *> list;
    for (ULONG i = 0; i < Count; ++i)
        list.push_back(static_cast<DISPATCHER_HEADER *>(Object[i]));
    return s.wait(Count, list.data(), WaitType, Timeout, "KeWaitForMultipleObjects");
}

NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    SchedulerState &s = kernel();
    ThreadRecord &self = s.require("KeDelayExecutionThread");
    if (self.irql() > APC_LEVEL || s.inDpc())
        s.machine.verifier().fail("KeDelayExecutionThread at IRQL " + std::to_string(self.irql()));
    int64_t due = *s.dueFromKernelTime(Interval->QuadPart);
    // Nothing to wait for, but the thread still gives others a turn instead of returning straight
    // away.
    if (Interval->QuadPart == 0 || due <= s.clock) {
        s.machine.scheduler().yield();
        return STATUS_SUCCESS;
    }
    // This record names no objects and is not put in waits, so only its timer can end the delay.
    // That is also why the cleanup here has no unlinkWait, unlike the one in wait.
    WaitRecord w;
    w.thread = &self;
    TimerEntry entry{TimerEntry::Kind::WaitTimeout};
    entry.wait = &w;
    w.timeout = s.addTimer(due, std::move(entry));
    struct Cleanup {
        SchedulerState &s;
        WaitRecord &w;
        ~Cleanup()
        {
            if (w.timeout)
                s.removeTimer(*w.timeout);
            w.thread->wait = nullptr;
        }
    } cleanup{s, w};
    self.wait = &w;
    // A return from block does not by itself mean the time is up, so done decides.
    while (!w.done)
        s.block(&self, "delaying", "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}
