// The simulated machine: one object that owns everything a test or the
// simulator command needs. Tests create a fresh Machine each; nothing is
// global except the pointer that the exported kernel routines use to find the
// machine they run on (Machine::current()).
//
// Threads. The thread that constructs the Machine becomes its "test thread":
// a logical thread at PASSIVE_LEVEL that may call kernel routines directly and
// block in waits. Logical threads are user-space contexts on that one OS
// thread, so exactly one runs at a time and switches happen only where the
// real system could block, be preempted or let another processor run (see
// scheduler.h). A debugger attached to a stuck test can print them all with
// `call tq58_describe_threads()`.
//
// Failures. The verifier is always on. Verifier::fail() records the report
// and throws VerifierFailure on the calling thread. On the test thread that
// exception reaches the test body (gtest reports it). On any other logical
// thread it ends that thread, and the test thread throws the same report the
// next time it passes through the scheduler (a wait, a yield, runUntilIdle,
// advanceTime, runUntil...) - even from inside a wait that could otherwise
// never end. Deadlock (every thread blocked, no timer pending) is reported
// the same way. A report still unthrown when the Machine is destroyed goes to
// MachineOptions::onUnreportedFailure (default: print it and abort).
//
// Teardown order. ~Machine first ends every logical thread except the test
// thread (a pending wait throws ThreadTerminated to unwind its stack; never
// swallow it with catch (...)), then destroys the components in reverse
// order of creation, then the work queues, timers, scheduler and pool.
// Timers, DPCs and work items still queued are dropped; freeing pool that
// holds them is no failure once teardown has begun. Component destructors
// must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "sim/nt_ke.h"

namespace tq58::sim {

// Virtual time is counted in the kernel's 100-nanosecond units.
using Duration = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

class Scheduler;
class LogicalThread;
class Pool;
class Verifier;
class WorkQueues;
class Trace;

// Thrown by Verifier::fail: the run broke a rule of the kernel.
class VerifierFailure : public std::runtime_error {
public:
    explicit VerifierFailure(const std::string &report) : std::runtime_error(report) {}
};

// Thrown inside a logical thread that the Machine ends at teardown. It is not
// a std::exception so that ordinary handlers let it pass.
struct ThreadTerminated {};

constexpr ULONG kDefaultTimeIncrement = 156250;   // 15.625 ms
constexpr ULONG kMinimumTimeIncrement = 5000;     // 0.5 ms

// As many logical processors as a 64-bit Windows processor group holds.
constexpr unsigned kMaximumProcessors = 64;

struct MachineOptions {
    // 0: a fixed order (first ready thread first; a running thread is never
    // preempted at a choice point). Any other value seeds the choices at
    // choice points, to explore races. The same seed gives the same trace.
    uint64_t seed = 0;
    // Logical processors, 1 to 64 (kMaximumProcessors); the Machine throws
    // std::invalid_argument for any other count.
    unsigned processors = 1;
    unsigned criticalWorkers = 3;
    unsigned delayedWorkers = 3;
    // How long (virtual time) the test thread may stay blocked while only
    // timers keep the machine going before it counts as a deadlock.
    Duration stallLimit = std::chrono::hours(1);
    // Events kept in the trace; the trace hash covers every event regardless.
    size_t traceLimit = 200000;
    // The clock tick, in 100 ns units: what KeQueryTimeIncrement answers and
    // the step on which kernel timers, wait time-outs and delays expire.
    // Windows' default is 15.625 ms; a machine booted under a timer-resolution
    // request runs finer, down to kMinimumTimeIncrement (0.5 ms).
    ULONG timeIncrement = kDefaultTimeIncrement;
    // System time (100 ns since 1601-01-01) at boot: 2024-01-01 00:00:00 UTC.
    int64_t bootSystemTime = 133485408000000000LL;
    // Receives verifier reports that never reached the test thread.
    std::function<void(const std::string &)> onUnreportedFailure;
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // The machine the calling code runs on; aborts with a message if none.
    // Inline: every kernel routine asks.
    static Machine &current()
    {
        if (current_ == nullptr) [[unlikely]]
            noMachine();
        return *current_;
    }
    static Machine *currentOrNull() { return current_; }

    const MachineOptions &options() const { return options_; }

    // Subsystems hang on the machine as components: T(Machine&) is built on
    // first use and kept until the machine goes (reverse creation order).
    template <class T> T &component();
    template <class T> bool hasComponent() const;

    Scheduler &scheduler() { return *scheduler_; }
    Pool &pool() { return *pool_; }
    Verifier &verifier() { return *verifier_; }
    WorkQueues &workQueues() { return *workQueues_; }
    Trace &trace() { return *trace_; }

    // Shortcuts to the scheduler (see scheduler.h for the full story).
    // A new logical thread at PASSIVE_LEVEL, ready to run; it ends when body returns.
    LogicalThread &spawnThread(std::string name, std::function<void()> body);
    // Blocks the calling logical thread until thread has ended.
    void join(LogicalThread &thread);
    // Test thread only: lets every other thread run until none can; no time passes.
    void runUntilIdle();
    // Test thread only: moves the clock forward by d, firing each timer at its
    // due time and letting everything run in between.
    void advanceTime(Duration d);
    // Test thread only: runs, jumping the clock to each next due timer, until
    // done() holds or timeout of virtual time has passed. Returns done().
    bool runUntil(const std::function<bool()> &done, Duration timeout);
    // Virtual time since boot (the interrupt time).
    Duration now() const;
    // A voluntary yield: another ready thread (if any) runs first.
    void yield();
    // For a stuck test: every logical thread's state, block reason,
    // processor and last switch point, then what each processor does.
    std::string describeThreads() const;

    // Shortcut: fails the run if owner (a driver image name) still holds pool.
    void checkNoPoolLeaks(const std::string &owner);

private:
    struct ComponentSlot {
        std::type_index type;
        std::unique_ptr<void, void (*)(void *)> object;
    };
    void *findComponent(std::type_index type) const;
    void addComponent(std::type_index type, std::unique_ptr<void, void (*)(void *)> object);
    void destroyComponents();

    [[noreturn]] static void noMachine();
    static Machine *current_;

    MachineOptions options_;
    std::unique_ptr<Trace> trace_;
    std::unique_ptr<Verifier> verifier_;
    std::unique_ptr<Pool> pool_;
    std::unique_ptr<Scheduler> scheduler_;
    std::unique_ptr<WorkQueues> workQueues_;
    std::vector<ComponentSlot> components_;
};

template <class T> T &Machine::component()
{
    if (void *existing = findComponent(typeid(T)))
        return *static_cast<T *>(existing);
    // T's constructor may create the components it needs first; they then
    // outlive it.
    std::unique_ptr<void, void (*)(void *)> object(new T(*this), [](void *p) { delete static_cast<T *>(p); });
    T *result = static_cast<T *>(object.get());
    addComponent(typeid(T), std::move(object));
    return *result;
}

template <class T> bool Machine::hasComponent() const { return findComponent(typeid(T)) != nullptr; }

} // namespace tq58::sim

#include "kernel/pool.h"
#include "kernel/scheduler.h"
#include "kernel/trace.h"
#include "kernel/verifier.h"
#include "kernel/work_queues.h"
