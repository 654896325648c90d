// The deterministic scheduler of the simulated machine: one or more logical
// processors, logical threads with their own IRQL, a DPC queue per
// processor, the timer queue and the virtual clock.
//
// Logical threads are user-space contexts (fiber.h) on one OS thread: exactly
// one context executes at a time. A processor holds one context at a time (a
// thread, or its own context for DPCs while no thread is on it); the others
// wait ready, blocked or paused on their processor. A thread gives its
// processor up only
//  - when it blocks (a wait that is not yet satisfied, KeDelayExecutionThread,
//    blockCurrent, join, the work queues' idle wait),
//  - at a choice point: KeLowerIrql/KeReleaseSpinLock down to below
//    DISPATCH_LEVEL, setting an event or releasing a mutex or semaphore at
//    PASSIVE_LEVEL, queueing a work item, choicePoint().
//    With seed 0 a choice point never switches; with any other seed the
//    seeded generator decides whether another ready thread runs first,
//  - at yield() and KeStallExecutionProcessor at PASSIVE_LEVEL (another ready
//    thread, if any, always runs first, as at the end of a time slice).
//    A yield with nobody else ready spends 1 microsecond of virtual time, so
//    that a thread polling in a loop lets time reach what it polls for.
// Which ready thread runs next is first-come first-served with seed 0 and
// drawn from the seeded generator otherwise.
//
// Several processors. At an interleaving point (interlocked operations,
// spin-lock acquire and release, IRQL changes, IoCallDriver,
// IoCompleteRequest, choice points) the seeded generator may pause the
// executing processor's context where it stands, even at DISPATCH_LEVEL, and
// let another processor run: one with a paused context, or an idle one with
// DPCs or a ready thread to take. Seed 0 never does; then another processor
// runs when the executing one has nothing left (its thread blocked and no
// thread ready). A processor asking for a spin lock that another holds spins:
// its turn goes to the holder until the lock is free. A spin at
// DISPATCH_LEVEL (KeStallExecutionProcessor) lets the others run.
//
// DPCs run at DISPATCH_LEVEL on the processor they were queued to (the
// current one, the one KeSetTargetProcessorDpc named, or for a timer's DPC
// the one that set the timer), on the stack of whatever context is there, as
// soon as that processor's IRQL is below DISPATCH_LEVEL and before any switch.
//
// Time moves only (a) when every thread is blocked and some timer is pending:
// the clock jumps to the earliest due time and that timer fires; (b) through
// advanceTime()/runUntil() on the test thread; (c) by KeStallExecutionProcessor
// (the clock moves; at PASSIVE_LEVEL timers due meanwhile fire at once, above
// it at the next scheduling point, or at once with several processors); (d)
// by a yield with nobody else ready.
// Stalls that add up to over 1 s at DISPATCH_LEVEL while no other processor
// can run fail the run: nothing such a spin could wait for can happen.
// Every thread blocked with nothing pending is a deadlock: the verifier
// reports it and the test thread throws. So does a test thread blocked with
// no time-out of its own for longer than MachineOptions::stallLimit while
// only timers keep firing. So do processors spinning on each other's locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kernel/machine.h"

namespace tq58::sim {

struct SchedulerState;
struct ThreadRecord;

class LogicalThread {
public:
    const std::string &name() const { return name_; }
    uint64_t id() const { return id_; }
    KIRQL irql() const { return irql_; }
    bool finished() const { return finished_; }
    bool isTestThread() const { return id_ == 0; }
    // The opaque identity the kernel routines use for this thread (KMUTEX
    // OwnerThread and the like).
    PKTHREAD kthread() { return reinterpret_cast<PKTHREAD>(this); }
    static LogicalThread *fromKthread(PKTHREAD t) { return reinterpret_cast<LogicalThread *>(t); }

private:
    friend class Scheduler;
    friend struct SchedulerState;
    friend struct ThreadRecord;
    LogicalThread(std::string name, uint64_t id) : name_(std::move(name)), id_(id) {}
    std::string name_;
    uint64_t id_;
    KIRQL irql_ = PASSIVE_LEVEL;
    bool finished_ = false;
};

// What the scheduler has done since the machine started, for benchmarks.
struct SchedulerCounters {
    uint64_t dpcs = 0;           // KDPC routines run (timers' DPCs too)
    uint64_t platformCalls = 0;  // queueDpc/callAt calls of platform code run
    uint64_t switches = 0;       // one logical thread's context replaced by another's
};

class Scheduler {
public:
    Scheduler(Machine &machine, const MachineOptions &options);
    ~Scheduler();

    // --- Threads -----------------------------------------------------------
    LogicalThread &spawn(std::string name, std::function<void()> body);
    // The logical thread of the calling OS thread, or nullptr for a thread
    // that is none of this machine's.
    LogicalThread *currentThread() const;
    LogicalThread &testThread();
    void join(LogicalThread &thread);

    // --- Running (test thread only, at PASSIVE_LEVEL) ------------------------
    void runUntilIdle();
    void advanceTime(Duration d);
    bool runUntil(const std::function<bool()> &done, Duration timeout);

    // --- Switch points -----------------------------------------------------
    void yield();
    void choicePoint();
    // Where, on a machine with several processors, the seeded scheduler may
    // let another processor run first (routine shows in thread listings).
    void interleavingPoint(const char *routine);

    // --- Processors ----------------------------------------------------------
    unsigned processorCount() const;
    unsigned currentProcessor() const;

    // Every logical thread with its state, block reason, processor and the
    // routine of its last switch point, one a line; then the processors.
    std::string describeThreads() const;

    // --- Blocking primitive for platform code with its own kind of wait ----
    // Blocks the current thread (at PASSIVE_LEVEL) until wake() names it, or
    // until timeout passes. Returns false on time-out. reason shows in
    // deadlock reports.
    bool blockCurrent(const std::string &reason, std::optional<Duration> timeout = std::nullopt);
    // Makes a thread blocked in blockCurrent ready; false if it was not blocked there.
    bool wake(LogicalThread &thread);

    // --- Time --------------------------------------------------------------
    Duration now() const;          // interrupt time
    int64_t systemTime() const;    // 100 ns since 1601
    void stall(Duration d);        // busy wait: the clock moves, nothing runs

    // --- Deferred work for platform code -----------------------------------
    // fn runs as a DPC (DISPATCH_LEVEL) when the clock reaches due.
    using CallId = uint64_t;
    CallId callAt(Duration dueInterruptTime, std::function<void()> fn, std::string label);
    CallId callAfter(Duration delay, std::function<void()> fn, std::string label);
    bool cancelCall(CallId id);
    // fn runs as a DPC at the next opportunity.
    void queueDpc(std::function<void()> fn, std::string label);
    bool inDpc() const;

    const SchedulerCounters &counters() const;

    // Internal state shared by the kernel routines' implementation files.
    SchedulerState &state() { return *state_; }

private:
    std::unique_ptr<SchedulerState> state_;
};

} // namespace tq58::sim
