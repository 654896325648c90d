// The system work queues: critical and delayed, each served by its own
// worker threads at PASSIVE_LEVEL. ExQueueWorkItem runs on them, and so do
// the I/O manager's IoQueueWorkItem items through queue().
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kernel/machine.h"

namespace tq58::sim {

class WorkQueues {
public:
    WorkQueues(Machine &machine, unsigned criticalWorkers, unsigned delayedWorkers);
    ~WorkQueues();

    // Queues routine on the critical queue (CriticalWorkQueue and
    // HyperCriticalWorkQueue) or the delayed queue. item is the memory that
    // stands for the work item: while queued it must not be freed or queued
    // again (verifier checks). label shows in the trace.
    void queue(WORK_QUEUE_TYPE type, std::function<void()> routine, const void *item, std::string label);

    bool isQueued(const void *item) const;
    size_t queuedCount(WORK_QUEUE_TYPE type) const;
    // Items whose routine is running now.
    size_t runningCount() const;

    // Verifier: fails if a queued item lies inside [begin, begin+size).
    void checkNoneQueuedIn(const void *begin, size_t size) const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace tq58::sim
