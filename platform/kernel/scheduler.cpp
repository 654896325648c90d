// Logical threads passing one baton, the choice of the next thread, the
// clock's jumps and deadlock detection.
#include "kernel/scheduler_internal.h"

#include <cstdio>
#include <exception>
#include <sstream>

namespace tq58::sim {

// Initial-exec: the platform library is linked, never opened late, and this
// is read on every kernel call.
__attribute__((tls_model("initial-exec"))) constinit thread_local ThreadRecord *tlsThread = nullptr;

SchedulerState *SchedulerState::current_ = nullptr;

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
    case ThreadState::Ready:
        return "ready";
    case ThreadState::Running:
        return "running";
    case ThreadState::Blocked:
        return "blocked";
    case ThreadState::IdleWait:
        return "waiting for the machine to go idle";
    case ThreadState::Finished:
        return "finished";
    }
    return "?";
}

} // namespace

SchedulerState::SchedulerState(Machine &m, const MachineOptions &options)
    : machine(m), traceLog(m.trace()), verifier(m.verifier()), seed(options.seed), stallLimit(options.stallLimit), bootSystemTime(options.bootSystemTime),
      rng(mixSeed(options.seed)), timeIncrement(options.timeIncrement), timerResolution(options.timeIncrement)
{
    for (unsigned i = 0; i < options.processors; ++i) {
        processors.push_back(std::make_unique<Processor>(fullPathReasons));
        processors.back()->number = i;
    }
    several = processors.size() > 1;
    if (several)
        ++fullPathReasons;
    verifier.countPendingReportIn(&fullPathReasons);
    executing = processors.front().get();
    current_ = this;
}

SchedulerState::~SchedulerState()
{
    verifier.countPendingReportIn(nullptr);
    if (current_ == this)
        current_ = nullptr;
}

ThreadRecord *SchedulerState::current() const
{
    return tlsThread;
}

void SchedulerState::calledOutside(const char *routine)
{
    std::fprintf(stderr, "tq58: %s called outside the simulated machine's threads\n", routine);
    std::abort();
}

void SchedulerState::trace(std::string_view text)
{
    machine.trace().record(text);
}

void SchedulerState::trace(std::string_view first, std::string_view second, std::string_view third)
{
    machine.trace().record(first, second, third);
}

std::string SchedulerState::onProcessor(const Processor *p) const
{
    if (!severalProcessors() || p == nullptr)
        return {};
    return " on processor " + std::to_string(p->number);
}

void SchedulerState::releaseRetired()
{
    retired->fiber->releaseStack();
    retired = nullptr;
}

void SchedulerState::endIfTerminated()
{
    if (std::uncaught_exceptions() == 0)
        throw ThreadTerminated{};
}

void SchedulerState::throwPendingReport()
{
    std::string report;
    machine.verifier().takePendingReport(report);
    throw VerifierFailure(report);
}

// Whether processor p (not the executing one) has something to do: a
// context paused on it that is not spinning on a lock still held, or, while
// idle, DPCs or a ready thread to take.
bool SchedulerState::canRun(const Processor &p) const
{
    if (&p == executing)
        return false;
    if (p.thread != nullptr)
        return p.spinningOn == nullptr || machine.verifier().lockHolderContext(p.spinningOn) == nullptr;
    return !p.dpcs.empty() || !ready.empty();
}

std::vector<Processor *> SchedulerState::othersThatCanRun() const
{
    std::vector<Processor *> result;
    if (!severalProcessors())
        return result;
    for (const auto &p : processors) {
        if (canRun(*p))
            result.push_back(p.get());
    }
    return result;
}

Processor *SchedulerState::processorOfContext(const void *context) const
{
    for (const auto &p : processors) {
        if (context == &p->dpcIdentity)
            return p.get();
    }
    auto *thread = static_cast<const ThreadRecord *>(context);
    return thread != nullptr ? thread->processor : nullptr;
}

size_t SchedulerState::seededChoice(size_t n)
{
    return static_cast<size_t>(rng() % n);
}

// Another processor that can run: the first with seed 0, a seeded choice otherwise.
Processor *SchedulerState::pickOther()
{
    std::vector<Processor *> others = othersThatCanRun();
    if (others.empty())
        return nullptr;
    return others[seed == 0 ? 0 : static_cast<size_t>(rng() % others.size())];
}

// Makes p the executing processor and says which context runs there.
ThreadRecord *SchedulerState::enter(Processor &p)
{
    if (p.thread != nullptr) {
        executing = &p;
        return p.thread;
    }
    if (!p.dpcs.empty()) {
        if (!p.idle) {
            p.idle = std::make_unique<ThreadRecord>("processor-" + std::to_string(p.number) + "-idle",
                                                    ~uint64_t(0) - p.number);
            ThreadRecord *t = p.idle.get();
            t->idleOf = &p;
            t->fiber = std::make_unique<Fiber>(
                [](void *argument) {
                    auto *t = static_cast<ThreadRecord *>(argument);
                    Machine::current().scheduler().state().idleMain(t);
                },
                t);
        }
        return place(p.idle.get(), &p);
    }
    return place(takeReady(), &p);
}

// Leaves self paused on its processor and lets processor p run.
void SchedulerState::moveTo(Processor &p, ThreadRecord *self)
{
    handOff(self, enter(p));
    throwPendingIfTest(self);
}

// A point where another processor may run first: with several processors
// and a seed, the seeded generator decides.
void SchedulerState::interleaveAmongProcessors(const char *routine)
{
    ThreadRecord *self = tlsThread;
    if (self == nullptr || shuttingDown)
        return;
    self->lastSwitchPoint = routine;
    if (seed == 0)
        return;
    std::vector<Processor *> others = othersThatCanRun();
    if (others.empty() || (rng() & 1) == 0)
        return;
    moveTo(*others[static_cast<size_t>(rng() % others.size())], self);
}

// Chooses who runs next once the current context gives its processor up
// (its state already says why). DPCs run first, on the current stack; then
// the processor takes a ready thread; with nothing ready it goes idle and
// another processor runs; when nothing can run the clock jumps to the next
// due timer.
ThreadRecord *SchedulerState::pickNext()
{
    Processor *here = executing;
    leaveProcessor(here);
    for (;;) {
        expireDue();
        // With several processors a DPC may be paused at an interleaving
        // point while another processor runs. It must stay this processor's
        // context until it returns, as a started DPC holds its processor on
        // Windows: run on the stack of the context leaving it, it would be
        // left on no processor and never resumed, and whoever waits for it
        // elsewhere would wait forever. The processor's own context runs it.
        if (here->thread == nullptr && !here->dpcs.empty() && severalProcessors())
            return enter(*here);
        drainDpcs();
        if (machine.verifier().hasPendingReport() && test->state != ThreadState::Finished) {
            if (test->state == ThreadState::Running && test->processor != nullptr) {
                executing = test->processor;
                return test;
            }
            if (test->state == ThreadState::Ready) {
                for (auto it = ready.begin(); it != ready.end(); ++it) {
                    if (*it == test) {
                        ready.erase(it);
                        break;
                    }
                }
            }
            return place(test, here);
        }
        if (!ready.empty())
            return place(takeReady(), here);
        if (Processor *other = pickOther())
            return enter(*other);
        if (idleWaiter != nullptr)
            return place(idleWaiter, here);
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

ThreadRecord *SchedulerState::pickNextRunning(ThreadRecord *self)
{
    Processor *here = executing;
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
        place(self, here);
        throw;
    }
}

std::string SchedulerState::describeThreads(bool all) const
{
    std::ostringstream out;
    auto describe = [&](const ThreadRecord &t) {
        out << "  " << t.name() << ": " << stateName(t.state);
        if (t.state == ThreadState::Blocked) {
            out << " (" << t.blockReason;
            if (t.wait != nullptr && !t.wait->objects.empty()) {
                out << (t.wait->type == WaitAll ? " for all of" : " for any of");
                for (auto *h : t.wait->objects)
                    out << " " << objectName(h);
            }
            out << ")";
        }
        if (t.processor != nullptr)
            out << onProcessor(t.processor);
        else if (severalProcessors() && t.lastProcessor != nullptr)
            out << ", last on processor " << t.lastProcessor->number;
        out << " in " << t.lastSwitchPoint;
        if (t.irql() != PASSIVE_LEVEL)
            out << " at IRQL " << int(t.irql());
        out << "\n";
    };
    for (const auto &t : threads) {
        if (t->state != ThreadState::Finished || all)
            describe(*t);
    }
    if (severalProcessors())
        out << describeProcessors();
    return out.str();
}

std::string SchedulerState::describeProcessors() const
{
    std::ostringstream out;
    for (const auto &p : processors) {
        out << "  processor " << p->number << ": ";
        if (p->thread == nullptr)
            out << "idle";
        else
            out << (p->thread->idleOf != nullptr ? std::string("running DPCs") : "thread " + p->thread->name())
                << " at IRQL " << int(p->irql());
        if (p->spinningOn != nullptr)
            out << ", spinning on " << machine.verifier().describe(p->spinningOn);
        if (!p->dpcs.empty())
            out << ", " << p->dpcs.size() << " DPCs queued";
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
    afterSwitch();
    if (!t->terminate) {
        try {
            t->body();
        } catch (const ThreadTerminated &) {
        } catch (const VerifierFailure &) {
            // Recorded already; the test thread throws it.
        } catch (const std::exception &e) {
            machine.verifier().report("thread " + t->name() + " ended by an exception: " + e.what());
        } catch (...) {
            machine.verifier().report("thread " + t->name() + " ended by an exception");
        }
    }
    finishThread(t);
}

// A processor's own context: runs the DPCs queued to it while no thread is
// on it, then leaves it idle.
void SchedulerState::idleMain(ThreadRecord *t)
{
    afterSwitch();
    try {
        for (;;) {
            try {
                drainDpcs();
            } catch (const VerifierFailure &) {
                // The report is pending for the test thread.
            }
            t->state = ThreadState::Blocked;
            t->blockReason = "idle";
            ThreadRecord *next = nullptr;
            for (;;) {
                try {
                    next = pickNextFor(t);
                    break;
                } catch (const VerifierFailure &) {
                    t->state = ThreadState::Blocked;
                }
            }
            handOff(t, next);
        }
    } catch (const ThreadTerminated &) {
    }
    t->markFinished();
    t->state = ThreadState::Finished;
    endContext(t);
}

void SchedulerState::finishThread(ThreadRecord *t)
{
    t->markFinished();
    t->state = ThreadState::Finished;
    if (t->terminate) {
        endContext(t); // teardown resumes the test thread
        return;
    }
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
    traceRun(t, next);
    running = next;
    next->state = ThreadState::Running;
    tlsThread = next;
    ++counters.switches;
    retired = t;
    t->fiber->exitTo(*next->fiber);
}

// The last switch of a context ended at teardown: back to the test thread,
// which ends the next one.
void SchedulerState::endContext(ThreadRecord *t)
{
    running = test;
    tlsThread = test;
    retired = t;
    t->fiber->exitTo(*test->fiber);
}

// Ends one context from the test thread at teardown: it wakes, throws
// ThreadTerminated from where it waits, unwinds and comes back here.
void SchedulerState::terminate(ThreadRecord *t)
{
    if (t->finished())
        return;
    if (t->fiber == nullptr || !t->fiber->started()) {
        t->markFinished();
        t->state = ThreadState::Finished;
        return;
    }
    t->terminate = true;
    running = t;
    tlsThread = t;
    test->fiber->switchTo(*t->fiber);
    afterSwitch();
}

// Ends every context but the test thread's, one at a time, so that only one
// runs even while they unwind.
void SchedulerState::terminateAll()
{
    if (!shuttingDown)
        ++fullPathReasons;
    shuttingDown = true;
    for (auto &t : threads) {
        if (t.get() != test)
            terminate(t.get());
    }
    for (auto &p : processors) {
        if (p->idle)
            terminate(p->idle.get());
        p->thread = nullptr;
    }
    running = test;
    tlsThread = test;
    place(test, processors.front().get());
    ready.clear();
    idleWaiter = nullptr;
}

// --- Scheduler ---------------------------------------------------------------

Scheduler::Scheduler(Machine &machine, const MachineOptions &options)
    : state_(std::make_unique<SchedulerState>(machine, options))
{
    auto test = std::make_unique<ThreadRecord>("test", 0);
    test->state = ThreadState::Running;
    test->fiber = std::make_unique<Fiber>();
    state_->test = test.get();
    state_->running = test.get();
    state_->place(test.get(), state_->processors.front().get());
    tlsThread = test.get();
    state_->threads.push_back(std::move(test));
    machine.trace().setStamp(
        [](void *context) {
            return static_cast<SchedulerState *>(context)->stamp();
        },
        state_.get());
}

Scheduler::~Scheduler()
{
    state_->terminateAll();
    state_->machine.trace().setStamp(nullptr, nullptr);
    tlsThread = nullptr;
}

LogicalThread &Scheduler::spawn(std::string name, std::function<void()> body)
{
    SchedulerState &s = *state_;
    auto record = std::make_unique<ThreadRecord>(std::move(name), s.threads.size());
    ThreadRecord *t = record.get();
    t->body = std::move(body);
    t->state = ThreadState::Blocked; // until it is ready
    t->fiber = std::make_unique<Fiber>(
        [](void *argument) {
            auto *t = static_cast<ThreadRecord *>(argument);
            Machine::current().scheduler().state().threadMain(t);
        },
        t);
    s.threads.push_back(std::move(record));
    s.trace("spawn " + t->name());
    // Ready, but not run here: the spawner may be a component still being built.
    s.makeReady(t);
    return *t;
}

LogicalThread *Scheduler::currentThread() const
{
    return state_->current();
}

LogicalThread &Scheduler::testThread()
{
    return *state_->test;
}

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
        Processor *here = executing;
        next = takeReady();
        ready.push_back(self);
        self->processor = nullptr;
        place(next, here);
    }
    handOff(self, next);
    throwPendingIfTest(self);
}

void Scheduler::yield()
{
    SchedulerState &s = *state_;
    ThreadRecord &self = s.require("yield");
    self.lastSwitchPoint = "yield";
    if (s.shuttingDown || s.inDpc() || self.irql() >= DISPATCH_LEVEL)
        return;
    s.expireDue();
    s.drainDpcs();
    s.throwPendingIfTest(&self);
    if (s.ready.empty() && !s.machine.verifier().hasPendingReport()) {
        // Another processor may have what this thread polls for.
        if (Processor *other = s.pickOther()) {
            s.moveTo(*other, &self);
            return;
        }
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
    state_->choicePoint();
}

void SchedulerState::choicePointAnyCase()
{
    ThreadRecord *self = current();
    if (self == nullptr || shuttingDown)
        return;
    if (inDpc() || self->irql() >= DISPATCH_LEVEL) {
        interleave("a choice point");
        return;
    }
    self->lastSwitchPoint = "a choice point";
    expireDue();
    drainDpcs();
    throwPendingIfTest(self);
    bool pending = machine.verifier().hasPendingReport();
    if (!pending && (ready.empty() || seed == 0 || (rng() & 1) == 0)) {
        interleave("a choice point");
        return;
    }
    self->state = ThreadState::Ready;
    ready.push_back(self);
    handOff(self, pickNextFor(self));
    throwPendingIfTest(self);
}

void Scheduler::interleavingPoint(const char *routine)
{
    state_->interleave(routine);
}

unsigned Scheduler::processorCount() const
{
    return static_cast<unsigned>(state_->processors.size());
}

unsigned Scheduler::currentProcessor() const
{
    return state_->executing->number;
}

std::string Scheduler::describeThreads() const
{
    return state_->describeThreads(true);
}

bool Scheduler::blockCurrent(const std::string &reason, std::optional<Duration> timeout)
{
    SchedulerState &s = *state_;
    ThreadRecord &self = s.require("blockCurrent");
    if (self.irql() != PASSIVE_LEVEL || s.inDpc())
        s.machine.verifier().fail("thread " + self.name() + " blocks (" + reason + ") at IRQL " +
                                  std::to_string(self.irql()) + s.onProcessor(s.executing));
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
        s.block(&self, reason, "blockCurrent");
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

Duration Scheduler::now() const
{
    return Duration(state_->clock);
}

int64_t Scheduler::systemTime() const
{
    return state_->bootSystemTime + state_->clock;
}

void Scheduler::stall(Duration d)
{
    SchedulerState &s = *state_;
    if (d.count() <= 0)
        return;
    s.clock += d.count();
    ThreadRecord *self = s.current();
    if (self == nullptr || s.shuttingDown)
        return;
    Processor &here = *s.executing;
    self->lastSwitchPoint = "KeStallExecutionProcessor";
    if (s.inDpc() || self->irql() >= DISPATCH_LEVEL) {
        if (s.severalProcessors()) {
            // The others go on while this processor spins: timers due meanwhile
            // fire, and the spin gives its turn to a processor that can run.
            s.expireDue();
            if (Processor *other = s.pickOther()) {
                here.raisedSpin = 0;
                s.moveTo(*other, self);
                return;
            }
        }
        // Nothing else can run while this code spins: a spin that waits for a
        // DPC or another thread would never end.
        here.raisedSpin += d.count();
        if (here.raisedSpin > kRaisedSpinLimit.count())
            s.machine.verifier().fail(
                "spinning in KeStallExecutionProcessor at IRQL " + std::to_string(self->irql()) +
                (s.inDpc() ? " in a DPC" : "") + s.onProcessor(&here) + " for over " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kRaisedSpinLimit).count()) +
                (s.severalProcessors() ? " ms: no other processor has anything to run and no DPC (" +
                                             std::to_string(here.dpcs.size()) + " queued here) can run meanwhile"
                                       : " ms: on the one processor no DPC (" + std::to_string(here.dpcs.size()) +
                                             " queued) and no other thread can run meanwhile"));
        return;
    }
    here.raisedSpin = 0;
    // At PASSIVE_LEVEL the clock interrupt and the end of the time slice
    // come as usual: due timers fire, DPCs run, other ready threads get a turn.
    s.expireDue();
    s.drainDpcs();
    s.throwPendingIfTest(self);
    if (!s.ready.empty() || s.machine.verifier().hasPendingReport()) {
        s.runOtherFirst(self);
        return;
    }
    // What this thread polls for may be another processor's to do.
    if (Processor *other = s.pickOther())
        s.moveTo(*other, self);
}

Scheduler::CallId Scheduler::callAt(Duration due, std::function<void()> fn, std::string label)
{
    SchedulerState &s = *state_;
    TimerEntry entry{TimerEntry::Kind::Call};
    entry.call = std::move(fn);
    entry.label = std::move(label);
    entry.callId = s.nextCallId++;
    entry.processor = s.executing->number;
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
    s.executing->dpcs.push_back(DpcEntry{nullptr, std::move(fn), std::move(label)});
    s.runDpcsIfLow();
}

bool Scheduler::inDpc() const
{
    return state_->inDpc();
}

const SchedulerCounters &Scheduler::counters() const
{
    return state_->counters;
}

} // namespace tq58::sim
