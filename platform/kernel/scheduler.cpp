// Logical threads passing one baton, the choice of the next thread, the
// clock's jumps and deadlock detection.
#include "kernel/scheduler_internal.h"

#include <cstdio>
#include <exception>
#include <sstream>

namespace tq58::sim {

thread_local ThreadRecord *tlsThread = nullptr;

std::string hexAddress(const void *p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

namespace {

// Mixes the seed so that nearby seeds give unrelated choices.
uint64_t mixSeed(uint64_t seed)
{
    uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

const char *stateName(ThreadState s)
{
    switch (s) {
    case ThreadState::Ready: return "ready";
    case ThreadState::Running: return "running";
    case ThreadState::Blocked: return "blocked";
    case ThreadState::IdleWait: return "waiting for the machine to go idle";
    case ThreadState::Finished: return "finished";
    }
    return "?";
}

} // namespace

SchedulerState::SchedulerState(Machine &m, const MachineOptions &options)
    : machine(m), seed(options.seed), stallLimit(options.stallLimit), bootSystemTime(options.bootSystemTime),
      rng(mixSeed(options.seed)), timeIncrement(options.timeIncrement), timerResolution(options.timeIncrement)
{
}

ThreadRecord *SchedulerState::current() const { return tlsThread; }

ThreadRecord &SchedulerState::require(const char *routine) const
{
    ThreadRecord *t = tlsThread;
    if (t == nullptr) {
        std::fprintf(stderr, "tq58: %s called outside the simulated machine's threads\n", routine);
        std::abort();
    }
    return *t;
}

void SchedulerState::trace(const std::string &text) { machine.trace().record(text); }

void SchedulerState::makeReady(ThreadRecord *t)
{
    if (t->state == ThreadState::Ready || t->state == ThreadState::Running || t->state == ThreadState::Finished)
        return;
    t->state = ThreadState::Ready;
    ready.push_back(t);
}

// Hands the processor to next and sleeps until this thread gets it back.
void SchedulerState::handOff(ThreadRecord *self, ThreadRecord *next)
{
    if (self->terminate) {
        if (std::uncaught_exceptions() > 0)
            return;
        throw ThreadTerminated{};
    }
    if (next != self) {
        trace("run " + next->name());
        std::unique_lock<std::mutex> lock(mutex);
        running = next;
        next->state = ThreadState::Running;
        next->cv.notify_one();
        self->cv.wait(lock, [&] { return running == self || self->terminate; });
    }
    self->state = ThreadState::Running;
    if (self->terminate && std::uncaught_exceptions() == 0)
        throw ThreadTerminated{};
}

void SchedulerState::throwPendingIfTest(ThreadRecord *self)
{
    std::string report;
    if (self == test && machine.verifier().takePendingReport(report))
        throw VerifierFailure(report);
}

// Chooses who runs next once the current thread gives the processor up (its
// state already says why). DPCs run first, on the current OS thread; when
// nothing is ready the clock jumps to the next due timer.
ThreadRecord *SchedulerState::pickNext()
{
    for (;;) {
        expireDue();
        drainDpcs();
        if (machine.verifier().hasPendingReport() && test->state != ThreadState::Finished) {
            if (test->state == ThreadState::Ready) {
                for (auto it = ready.begin(); it != ready.end(); ++it) {
                    if (*it == test) {
                        ready.erase(it);
                        break;
                    }
                }
            }
            return test;
        }
        if (!ready.empty()) {
            size_t index = seed == 0 ? 0 : static_cast<size_t>(rng() % ready.size());
            ThreadRecord *t = ready[index];
            ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(index));
            return t;
        }
        if (idleWaiter != nullptr)
            return idleWaiter;
        std::optional<int64_t> due = nextDue();
        if (!due) {
            reportDeadlock("every thread is blocked and no timer is pending");
            continue;
        }
        // A test thread waiting with no time-out of its own, while only timers
        // keep the machine going, waits for something that will never come.
        if (test->state == ThreadState::Blocked && test->wait != nullptr && !test->wait->timeout &&
            Duration(*due) - test->blockedSince > stallLimit) {
            reportDeadlock("the test thread has been blocked longer than the stall limit with only timers running");
            continue;
        }
        jumpTo(*due);
    }
}

// pickNext for a thread that gave the processor up: if a DPC run on its
// behalf fails, it keeps the processor and the failure unwinds it.
ThreadRecord *SchedulerState::pickNextFor(ThreadRecord *self)
{
    try {
        return pickNext();
    } catch (...) {
        for (auto it = ready.begin(); it != ready.end(); ++it) {
            if (*it == self) {
                ready.erase(it);
                break;
            }
        }
        self->state = ThreadState::Running;
        throw;
    }
}

void SchedulerState::block(ThreadRecord *self, const std::string &reason)
{
    self->state = ThreadState::Blocked;
    self->blockReason = reason;
    self->blockedSince = Duration(clock);
    ThreadRecord *next = pickNextFor(self);
    handOff(self, next);
    throwPendingIfTest(self);
}

std::string SchedulerState::describeThreads() const
{
    std::ostringstream out;
    for (const auto &t : threads) {
        if (t->state == ThreadState::Finished)
            continue;
        out << "  " << t->name() << ": " << stateName(t->state);
        if (t->state == ThreadState::Blocked) {
            out << " (" << t->blockReason;
            if (t->wait != nullptr && !t->wait->objects.empty()) {
                out << (t->wait->type == WaitAll ? " for all of" : " for any of");
                for (auto *h : t->wait->objects)
                    out << " " << objectName(h);
            }
            out << ")";
        }
        out << "\n";
    }
    return out.str();
}

void SchedulerState::reportDeadlock(const char *why)
{
    trace("deadlock");
    machine.verifier().report(std::string("deadlock: ") + why + "\n" + describeThreads());
}

void SchedulerState::threadMain(ThreadRecord *t)
{
    tlsThread = t;
    {
        std::unique_lock<std::mutex> lock(mutex);
        t->cv.wait(lock, [&] { return running == t || t->terminate; });
    }
    if (!t->terminate) {
        try {
            t->body();
        } catch (const ThreadTerminated &) {
        } catch (const VerifierFailure &) {
            // Recorded already; the test thread throws it.
        } catch (const std::exception &e) {
            machine.verifier().report("thread " + t->name() + " ended by an exception: " + e.what());
        }
    }
    finishThread(t);
}

void SchedulerState::finishThread(ThreadRecord *t)
{
    t->markFinished();
    t->state = ThreadState::Finished;
    if (t->terminate)
        return;   // teardown joins it
    if (t->irql() != PASSIVE_LEVEL && !machine.verifier().failed())
        machine.verifier().report("thread " + t->name() + " ended at IRQL " + std::to_string(t->irql()));
    t->setIrql(PASSIVE_LEVEL);
    if (machine.verifier().heldLockCount() != 0 && !machine.verifier().failed())
        machine.verifier().report("thread " + t->name() + " ended holding a lock: " +
                                  machine.verifier().describe(machine.verifier().heldLocks().back()));
    trace("exit " + t->name());
    for (ThreadRecord *j : t->joiners)
        machine.scheduler().wake(*j);
    t->joiners.clear();
    ThreadRecord *next = nullptr;
    for (;;) {
        try {
            next = pickNext();
            break;
        } catch (const VerifierFailure &) {
            // A DPC run on this thread failed; the report is pending for the test.
        }
    }
    trace("run " + next->name());
    std::unique_lock<std::mutex> lock(mutex);
    running = next;
    next->state = ThreadState::Running;
    next->cv.notify_one();
}

// Ends every thread but the test thread: each wakes, throws ThreadTerminated
// from where it waits, unwinds and exits. One at a time, so that the baton
// rule still holds while they unwind.
void SchedulerState::terminateAll()
{
    shuttingDown = true;
    for (auto &t : threads) {
        if (t.get() == test)
            continue;
        if (t->os.joinable()) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                t->terminate = true;
                running = t.get();
                t->cv.notify_one();
            }
            t->os.join();
        }
    }
    std::unique_lock<std::mutex> lock(mutex);
    running = test;
    ready.clear();
    idleWaiter = nullptr;
}

// --- Scheduler ---------------------------------------------------------------

Scheduler::Scheduler(Machine &machine, const MachineOptions &options)
    : state_(std::make_unique<SchedulerState>(machine, options))
{
    auto test = std::make_unique<ThreadRecord>("test", 0);
    test->state = ThreadState::Running;
    state_->test = test.get();
    state_->running = test.get();
    tlsThread = test.get();
    state_->threads.push_back(std::move(test));
}

Scheduler::~Scheduler()
{
    state_->terminateAll();
    tlsThread = nullptr;
}

LogicalThread &Scheduler::spawn(std::string name, std::function<void()> body)
{
    SchedulerState &s = *state_;
    auto record = std::make_unique<ThreadRecord>(std::move(name), s.threads.size());
    ThreadRecord *t = record.get();
    t->body = std::move(body);
    t->state = ThreadState::Blocked;   // until its OS thread exists
    s.threads.push_back(std::move(record));
    t->os = std::thread([&s, t] { s.threadMain(t); });
    s.trace("spawn " + t->name());
    // Ready, but not run here: the spawner may be a component still being built.
    s.makeReady(t);
    return *t;
}

LogicalThread *Scheduler::currentThread() const { return state_->current(); }

LogicalThread &Scheduler::testThread() { return *state_->test; }

void Scheduler::join(LogicalThread &thread)
{
    SchedulerState &s = *state_;
    ThreadRecord &self = s.require("join");
    auto &target = static_cast<ThreadRecord &>(thread);
    if (&target == &self)
        s.machine.verifier().fail("thread " + self.name() + " joins itself");
    while (!target.finished()) {
        target.joiners.push_back(&self);
        blockCurrent("joining " + target.name());
    }
}

static void requireTestThreadAtPassive(SchedulerState &s, const char *what)
{
    ThreadRecord &self = s.require(what);
    if (&self != s.test)
        s.machine.verifier().fail(std::string(what) + " called on thread " + self.name() + ", not the test thread");
    if (self.irql() != PASSIVE_LEVEL)
        s.machine.verifier().fail(std::string(what) + " called at IRQL " + std::to_string(self.irql()));
}

void Scheduler::runUntilIdle()
{
    SchedulerState &s = *state_;
    requireTestThreadAtPassive(s, "runUntilIdle");
    ThreadRecord *self = s.test;
    s.throwPendingIfTest(self);
    s.idleWaiter = self;
    self->state = ThreadState::IdleWait;
    struct Restore {
        SchedulerState &s;
        ~Restore()
        {
            s.idleWaiter = nullptr;
            s.test->state = ThreadState::Running;
        }
    } restore{s};
    ThreadRecord *next = s.pickNextFor(self);
    s.handOff(self, next);
    s.throwPendingIfTest(self);
}

void Scheduler::advanceTime(Duration d)
{
    SchedulerState &s = *state_;
    requireTestThreadAtPassive(s, "advanceTime");
    const int64_t target = s.clock + d.count();
    for (;;) {
        runUntilIdle();
        std::optional<int64_t> due = s.nextDue();
        if (!due || *due > target)
            break;
        s.jumpTo(*due);
    }
    if (s.clock < target) {
        s.clock = target;
        s.trace("clock " + std::to_string(s.clock));
    }
    runUntilIdle();
}

bool Scheduler::runUntil(const std::function<bool()> &done, Duration timeout)
{
    SchedulerState &s = *state_;
    requireTestThreadAtPassive(s, "runUntil");
    const int64_t deadline = s.clock + timeout.count();
    for (;;) {
        runUntilIdle();
        if (done())
            return true;
        std::optional<int64_t> due = s.nextDue();
        if (!due || *due > deadline)
            break;
        s.jumpTo(*due);
    }
    if (s.clock < deadline) {
        s.clock = deadline;
        s.trace("clock " + std::to_string(s.clock));
    }
    runUntilIdle();
    return done();
}

// Lets another ready thread run before self (the oldest, or a seeded choice).
void SchedulerState::runOtherFirst(ThreadRecord *self)
{
    self->state = ThreadState::Ready;
    ThreadRecord *next = nullptr;
    if (machine.verifier().hasPendingReport()) {
        ready.push_back(self);
        next = pickNextFor(self);
    } else {
        size_t index = seed == 0 ? 0 : static_cast<size_t>(rng() % ready.size());
        next = ready[index];
        ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(index));
        ready.push_back(self);
    }
    handOff(self, next);
    throwPendingIfTest(self);
}

void Scheduler::yield()
{
    SchedulerState &s = *state_;
    ThreadRecord &self = s.require("yield");
    if (s.shuttingDown || s.inDpc || self.irql() >= DISPATCH_LEVEL)
        return;
    s.expireDue();
    s.drainDpcs();
    s.throwPendingIfTest(&self);
    if (s.ready.empty() && !s.machine.verifier().hasPendingReport()) {
        // Nobody else can run: a thread that spins on yield spends time, as
        // it would on the real processor, so that what it polls for can come.
        s.clock += Duration(std::chrono::microseconds(1)).count();
        s.expireDue();
        s.drainDpcs();
        return;
    }
    s.runOtherFirst(&self);
}

void Scheduler::choicePoint()
{
    SchedulerState &s = *state_;
    ThreadRecord *self = s.current();
    if (self == nullptr || s.shuttingDown || s.inDpc || self->irql() >= DISPATCH_LEVEL)
        return;
    s.expireDue();
    s.drainDpcs();
    s.throwPendingIfTest(self);
    bool pending = s.machine.verifier().hasPendingReport();
    if (!pending && (s.ready.empty() || s.seed == 0 || (s.rng() & 1) == 0))
        return;
    self->state = ThreadState::Ready;
    s.ready.push_back(self);
    s.handOff(self, s.pickNextFor(self));
    s.throwPendingIfTest(self);
}

bool Scheduler::blockCurrent(const std::string &reason, std::optional<Duration> timeout)
{
    SchedulerState &s = *state_;
    ThreadRecord &self = s.require("blockCurrent");
    if (self.irql() != PASSIVE_LEVEL || s.inDpc)
        s.machine.verifier().fail("thread " + self.name() + " blocks (" + reason + ") at IRQL " +
                                  std::to_string(self.irql()));
    WaitRecord w;
    w.thread = &self;
    w.custom = true;
    if (timeout) {
        if (timeout->count() <= 0)
            return false;
        TimerEntry entry{TimerEntry::Kind::WaitTimeout};
        entry.wait = &w;
        w.timeout = s.addTimer(s.clock + timeout->count(), std::move(entry));
    }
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
    while (!w.done)
        s.block(&self, reason);
    return w.status != STATUS_TIMEOUT;
}

bool Scheduler::wake(LogicalThread &thread)
{
    auto &t = static_cast<ThreadRecord &>(thread);
    if (t.wait == nullptr || !t.wait->custom || t.wait->done)
        return false;
    state_->finishWait(*t.wait, STATUS_SUCCESS);
    return true;
}

Duration Scheduler::now() const { return Duration(state_->clock); }

int64_t Scheduler::systemTime() const { return state_->bootSystemTime + state_->clock; }

void Scheduler::stall(Duration d)
{
    SchedulerState &s = *state_;
    if (d.count() <= 0)
        return;
    s.clock += d.count();
    ThreadRecord *self = s.current();
    if (self == nullptr || s.shuttingDown)
        return;
    if (s.inDpc || self->irql() >= DISPATCH_LEVEL) {
        // Nothing else runs on the one processor while this code spins: a
        // spin that waits for a DPC or another thread would never end.
        s.raisedSpin += d.count();
        if (s.raisedSpin > kRaisedSpinLimit.count())
            s.machine.verifier().fail(
                "spinning in KeStallExecutionProcessor at IRQL " + std::to_string(self->irql()) +
                (s.inDpc ? " in a DPC" : "") + " for over " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kRaisedSpinLimit).count()) +
                " ms: on the one processor no DPC (" + std::to_string(s.dpcQueue.size()) +
                " queued) and no other thread can run meanwhile");
        return;
    }
    s.raisedSpin = 0;
    // At PASSIVE_LEVEL the clock interrupt and the end of the time slice
    // come as usual: due timers fire, DPCs run, other ready threads get a turn.
    s.expireDue();
    s.drainDpcs();
    s.throwPendingIfTest(self);
    if (!s.ready.empty() || s.machine.verifier().hasPendingReport())
        s.runOtherFirst(self);
}

Scheduler::CallId Scheduler::callAt(Duration due, std::function<void()> fn, std::string label)
{
    SchedulerState &s = *state_;
    TimerEntry entry{TimerEntry::Kind::Call};
    entry.call = std::move(fn);
    entry.label = std::move(label);
    entry.callId = s.nextCallId++;
    CallId id = entry.callId;
    TimerKey key = s.addTimer(due.count(), std::move(entry));
    s.calls[id] = key;
    return id;
}

Scheduler::CallId Scheduler::callAfter(Duration delay, std::function<void()> fn, std::string label)
{
    return callAt(Duration(state_->clock) + delay, std::move(fn), std::move(label));
}

bool Scheduler::cancelCall(CallId id)
{
    SchedulerState &s = *state_;
    auto it = s.calls.find(id);
    if (it == s.calls.end())
        return false;
    s.removeTimer(it->second);
    s.calls.erase(it);
    return true;
}

void Scheduler::queueDpc(std::function<void()> fn, std::string label)
{
    SchedulerState &s = *state_;
    s.dpcQueue.push_back(DpcEntry{nullptr, std::move(fn), std::move(label)});
    s.runDpcsIfLow();
}

bool Scheduler::inDpc() const { return state_->inDpc; }

} // namespace tq58::sim
