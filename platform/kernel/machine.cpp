// The machine: construction and teardown of the kernel core, the component
// registry, and the shortcuts to the scheduler.
#include "kernel/scheduler_internal.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tq58::sim {

Machine *Machine::current_ = nullptr;

namespace {

// What the kernel keeps inside a block of pool must be gone before the block is.
void checkKernelObjectsIn(SchedulerState &s, const void *begin, size_t size)
{
    Verifier &verifier = s.machine.verifier();
    // The timers are ordered by address, so the scan starts at the first one not below the block
    // and stops at the first one past it. A timer that is known but not queued does not prevent
    // the free.
    for (auto it = s.kernelTimers.lower_bound(static_cast<const KTIMER *>(begin));
         it != s.kernelTimers.end() && inRange(it->first, begin, size); ++it) {
        if (it->second.queued)
            verifier.fail("freeing " + verifier.describe(begin) + ", which holds " + s.objectName(it->first) +
                          ", still queued");
    }
    for (const auto &processor : s.processors) {
        for (const DpcEntry &entry : processor->dpcs) {
            if (entry.dpc != nullptr && inRange(entry.dpc, begin, size))
                verifier.fail("freeing " + verifier.describe(begin) + ", which holds " + s.objectName(entry.dpc) +
                              ", still queued");
        }
    }
    // A thread waiting on several objects has them all in its record, and one inside the block is
    // enough to fail.
    for (const WaitRecord &w : s.waits) {
        for (auto *h : w.objects) {
            if (inRange(h, begin, size))
                verifier.fail("freeing " + verifier.describe(begin) + ", which holds " + s.objectName(h) +
                              " that thread " + w.thread->name() + " waits on");
        }
    }
    for (auto it = s.objects.lower_bound(begin); it != s.objects.end() && inRange(it->first, begin, size); ++it) {
        if (it->second.kind == "mutex") {
            auto *m = static_cast<const KMUTEX *>(it->first);
            // A mutex has signal state 1 when free, 0 when acquired once and less when acquired
            // recursively, so zero or below together with an owner means it is held.
            if (m->Header.SignalState <= 0 && m->OwnerThread != nullptr)
                verifier.fail("freeing " + verifier.describe(begin) + ", which holds " + s.objectName(m) +
                              ", owned by thread " + LogicalThread::fromKthread(m->OwnerThread)->name());
        }
    }
    // Rounds the start down to a multiple of 8 and widens the size by the same amount, so the end
    // does not move. A block at 0x1003 of 16 bytes is searched as 0x1000 with 19 bytes, and both
    // end at 0x1013.
    const void *alignedBegin = reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(begin) & ~uintptr_t(7));
    const size_t alignedSize = size + (static_cast<const char *>(begin) - static_cast<const char *>(alignedBegin));
    if (const void *lock = verifier.heldLockIn(alignedBegin, alignedSize))
        verifier.fail("freeing " + verifier.describe(begin) + ", which holds a lock held by " + *verifier.lockHolder(lock));
}

// Nothing live is left in the block: forget what the kernel knew about it.
void forgetKernelObjectsIn(SchedulerState &s, const void *begin, size_t size)
{
    // Erases the half-open range from begin to begin + size; a timer that starts exactly at the
    // end belongs to the next block and stays.
    s.kernelTimers.erase(s.kernelTimers.lower_bound(static_cast<const KTIMER *>(begin)),
                         s.kernelTimers.lower_bound(reinterpret_cast<const KTIMER *>(static_cast<const char *>(begin) + size)));
    s.forgetObjects(begin, size);
}

// Returns its own argument so that it can run inside the constructor's initialiser, before any
// member is built from the options. Counts of 0 and 65 throw, while 1 and 64 pass.
const MachineOptions &checkedOptions(const MachineOptions &options)
{
    if (options.processors == 0 || options.processors > kMaximumProcessors)
        throw std::invalid_argument("MachineOptions::processors is " + std::to_string(options.processors) +
                                    ": a machine has 1 to " + std::to_string(kMaximumProcessors) +
                                    " logical processors");
    return options;
}

} // namespace

Machine::Machine(MachineOptions options) : options_(checkedOptions(options))
{
    // Both limits are allowed values: 5000 and 156250 pass, 4999 and 156251 throw. This runs
    // before current_ is set, so a rejected machine leaves no trace behind.
    if (options_.timeIncrement < kMinimumTimeIncrement || options_.timeIncrement > kDefaultTimeIncrement)
        throw std::invalid_argument("MachineOptions::timeIncrement " + std::to_string(options_.timeIncrement) +
                                    " is outside " + std::to_string(kMinimumTimeIncrement) + ".." +
                                    std::to_string(kDefaultTimeIncrement) + " (100 ns units)");
    // Exported routines find their machine through one pointer, so two live machines would mix
    // their state. This aborts instead of throwing, so no handler can carry on after it.
    if (current_ != nullptr) {
        std::fprintf(stderr, "tq58: a second Machine while one exists\n");
        std::abort();
    }
    // Set before the parts are built, so their constructors can already reach the machine through
    // current().
    current_ = this;
    if (!options_.onUnreportedFailure) {
        options_.onUnreportedFailure = [](const std::string &report) {
            std::fprintf(stderr, "%s\n", report.c_str());
            std::abort();
        };
    }
    KeNumberProcessors = static_cast<CCHAR>(options_.processors);
    // The destructor releases these five in exactly the reverse order. Keep both lists in step
    // when adding a part.
    trace_ = std::make_unique<Trace>(options_.traceLimit);
    verifier_ = std::make_unique<Verifier>(*this);
    pool_ = std::make_unique<Pool>(*this);
    scheduler_ = std::make_unique<Scheduler>(*this, options_);
    workQueues_ = std::make_unique<WorkQueues>(*this, options_.criticalWorkers, options_.delayedWorkers);
    // This hook only checks and may throw; the release hook below does the forgetting. Both look
    // up the scheduler at the time of the call, so they need it to exist whenever pool is freed.
    pool_->addFreeHook([this](const void *begin, size_t size) {
        // At teardown queued timers and work items are simply dropped.
        if (scheduler_->state().shuttingDown)
            return;
        checkKernelObjectsIn(scheduler_->state(), begin, size);
        workQueues_->checkNoneQueuedIn(begin, size);
    });
    pool_->addReleaseHook([this](const void *begin, size_t size) {
        // Without this, a new object at the same address would be taken for the old one.
        forgetKernelObjectsIn(scheduler_->state(), begin, size);
        verifier_->forgetRange(begin, size, true);
    });
}

Machine::~Machine()
{
    // Threads end first, while components, work queues and pool still exist, because unwinding
    // their stacks may run code that uses them.
    scheduler_->state().terminateAll();
    destroyComponents();
    workQueues_.reset();
    std::string report;
    // Taken after threads, components and work queues are gone, so that failures raised while they
    // end are included, and before the verifier holding the report is destroyed.
    if (verifier_->takePendingReport(report))
        options_.onUnreportedFailure(report);
    scheduler_.reset();
    pool_.reset();
    verifier_.reset();
    trace_.reset();
    // Cleared last, so that destructors of the parts above can still call Machine::current(). Only
    // after this can another Machine be built.
    current_ = nullptr;
}

void Machine::noMachine()
{
    std::fprintf(stderr, "tq58: a kernel routine was called with no Machine\n");
    std::abort();
}

// A plain search by exact type. Null tells component() to build the object, and hasComponent() to
// answer false.
void *Machine::findComponent(std::type_index type) const
{
    for (const auto &slot : components_) {
        if (slot.type == type)
            return slot.object.get();
    }
    return nullptr;
}

void Machine::addComponent(std::type_index type, std::unique_ptr<void, void (*)(void *)> object)
{
    components_.push_back(ComponentSlot{type, std::move(object)});
}

void Machine::destroyComponents()
{
    // Works from the back, so a component goes before those its constructor asked for: if A's
    // constructor creates B, the list is B, A, and A is destroyed while B still exists.
    while (!components_.empty()) {
        // Keep the slot listed while its destructor runs, so it can still be found.
        components_.back().object.reset();
        components_.pop_back();
    }
}

LogicalThread &Machine::spawnThread(std::string name, std::function<void()> body)
{
    return scheduler_->spawn(std::move(name), std::move(body));
}

void Machine::join(LogicalThread &thread) { scheduler_->join(thread); }
void Machine::runUntilIdle() { scheduler_->runUntilIdle(); }
void Machine::advanceTime(Duration d) { scheduler_->advanceTime(d); }
bool Machine::runUntil(const std::function<bool()> &done, Duration timeout) { return scheduler_->runUntil(done, timeout); }
Duration Machine::now() const { return scheduler_->now(); }
void Machine::yield() { scheduler_->yield(); }
std::string Machine::describeThreads() const { return scheduler_->describeThreads(); }
void Machine::checkNoPoolLeaks(const std::string &owner) { pool_->checkNoLeaks(owner); }

} // namespace tq58::sim

using namespace tq58::sim;

// Holds 1 until a Machine is constructed, which then stores its own processor count here.
volatile CCHAR KeNumberProcessors = 1;   // declared extern "C" in nt_ke.h

// For a debugger attached to a stuck test.
TQ58_EXTERN_C __attribute__((visibility("default"), used)) void tq58_describe_threads()
{
    // A debugger may call this at any moment, so having no machine prints nothing instead of
    // aborting the process.
    if (Machine *machine = Machine::currentOrNull())
        std::fprintf(stderr, "%s", machine->describeThreads().c_str());
}
