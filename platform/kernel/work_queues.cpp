// The critical and delayed system work queues and their worker threads.
#include "kernel/scheduler_internal.h"

#include <set>

namespace tq58::sim {

namespace {

struct Item {
    std::function<void()> routine;
    // Identifies the item for the check against queueing it twice; null leaves it out of that
    // check.
    const void *address;
    std::string label;
};

struct Queue {
    const char *name;
    std::deque<Item> items;
    // Workers blocked for lack of work, the longest waiting first.
    std::deque<LogicalThread *> idle;
};

} // namespace

struct WorkQueues::State {
    Machine &machine;
    Queue queues[2] = {{"critical", {}, {}}, {"delayed", {}, {}}};
    // Addresses of the items waiting in either queue. An item leaves it before its routine starts,
    // so a running item does not count as queued.
    std::multiset<const void *> queued;
    size_t running = 0;
    uint64_t sequence = 0;

    explicit State(Machine &m) : machine(m) {}

    // Hypercritical items share the critical queue and its workers.
    static int index(WORK_QUEUE_TYPE type) { return type == DelayedWorkQueue ? 1 : 0; }

    void worker(Queue &q)
    {
        Scheduler &scheduler = machine.scheduler();
        Verifier &verifier = machine.verifier();
        LogicalThread &self = *scheduler.currentThread();
        for (;;) {
            // A loop, because being woken does not reserve an item: a worker that has just
            // finished another one may take it first. queue() has removed the woken worker from
            // idle, so it must enter itself again before it blocks.
            while (q.items.empty()) {
                q.idle.push_back(&self);
                scheduler.blockCurrent(std::string("waiting for work on the ") + q.name + " queue");
            }
            // The item is taken out of all the bookkeeping before its routine runs, so the routine
            // may queue the same item again or free the memory that holds it.
            Item item = std::move(q.items.front());
            q.items.pop_front();
            if (item.address != nullptr)
                queued.erase(queued.find(item.address));
            machine.trace().record("work " + item.label);
            running++;
            item.routine();
            running--;
            // The thread goes on to serve other items, so a raised IRQL or a lock left held would
            // carry over into the next one. It is caught here, while the item at fault can still
            // be named.
            if (self.irql() != PASSIVE_LEVEL)
                verifier.fail("work item " + item.label + " returned at IRQL " + std::to_string(self.irql()));
            if (verifier.heldLockCount() != 0)
                verifier.fail("work item " + item.label + " returned holding " +
                              verifier.describe(verifier.heldLocks().back()));
        }
    }
};

// The state must exist before the first spawn, since the workers reach it through this. With no
// workers for a queue, its items just stay queued.
WorkQueues::WorkQueues(Machine &machine, unsigned criticalWorkers, unsigned delayedWorkers)
    : s_(std::make_unique<State>(machine))
{
    for (unsigned i = 0; i < criticalWorkers; ++i)
        machine.scheduler().spawn("critical-worker-" + std::to_string(i + 1), [this] { s_->worker(s_->queues[0]); });
    for (unsigned i = 0; i < delayedWorkers; ++i)
        machine.scheduler().spawn("delayed-worker-" + std::to_string(i + 1), [this] { s_->worker(s_->queues[1]); });
}

WorkQueues::~WorkQueues() = default;

// All checks come before the first change, and a failed one throws, so a rejected item leaves the
// queues as they were. The IRQL check is skipped when there is no current thread.
void WorkQueues::queue(WORK_QUEUE_TYPE type, std::function<void()> routine, const void *item, std::string label)
{
    State &s = *s_;
    Verifier &verifier = s.machine.verifier();
    if (LogicalThread *self = s.machine.scheduler().currentThread(); self && self->irql() > DISPATCH_LEVEL)
        verifier.fail("work item " + label + " queued at IRQL " + std::to_string(self->irql()));
    if (type != CriticalWorkQueue && type != DelayedWorkQueue && type != HyperCriticalWorkQueue)
        verifier.fail("work item " + label + " queued on queue type " + std::to_string(int(type)));
    if (item != nullptr && s.queued.count(item) != 0)
        verifier.fail("work item " + verifier.describe(item) + " queued while it is still queued");
    Queue &q = s.queues[State::index(type)];
    // The number runs across both queues and tells apart items with the same label in the trace,
    // as in "ExQueueWorkItem #3".
    label += " #" + std::to_string(++s.sequence);
    q.items.push_back(Item{std::move(routine), item, label});
    if (item != nullptr)
        s.queued.insert(item);
    s.machine.trace().record("queue work " + label + " on " + q.name);
    // One item wakes at most one worker. It is taken off the idle list first, so that the next
    // item wakes a different one.
    if (!q.idle.empty()) {
        LogicalThread *worker = q.idle.front();
        q.idle.pop_front();
        s.machine.scheduler().wake(*worker);
    }
    // Comes last, when the item and its bookkeeping are complete, so a thread that runs from here
    // on finds them consistent.
    s.machine.scheduler().choicePoint();
}

bool WorkQueues::isQueued(const void *item) const { return s_->queued.count(item) != 0; }

// Counts waiting items, not running ones. The critical and hypercritical types give the same
// number.
size_t WorkQueues::queuedCount(WORK_QUEUE_TYPE type) const { return s_->queues[State::index(type)].items.size(); }

size_t WorkQueues::runningCount() const { return s_->running; }

// A routine that is already running may free its own item, since its address has left the set by
// then.
void WorkQueues::checkNoneQueuedIn(const void *begin, size_t size) const
{
    for (const void *p : s_->queued) {
        if (inRange(p, begin, size))
            s_->machine.verifier().fail("freeing " + s_->machine.verifier().describe(begin) +
                                        ", which holds a queued work item at " + hexAddress(p));
    }
}

} // namespace tq58::sim

using namespace tq58::sim;

NTKERNELAPI VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType)
{
    Machine &machine = Machine::current();
    if (WorkItem == nullptr || WorkItem->WorkerRoutine == nullptr)
        machine.verifier().fail("ExQueueWorkItem of a work item with no routine");
    PWORK_QUEUE_ITEM item = WorkItem;
    // The routine and its parameter are read when the worker runs the item, not now, so the item
    // must stay valid until then. It is not touched after the routine has been called.
    machine.workQueues().queue(
        QueueType, [item] { item->WorkerRoutine(item->Parameter); }, WorkItem, "ExQueueWorkItem");
}
