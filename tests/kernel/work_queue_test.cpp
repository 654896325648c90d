// The system work queues.
#include "machine_fixture.h"

#include <string>
#include <vector>

namespace tq58::test {
namespace {

// Checks the system work queues: which workers run an item, at which IRQL, and what an item may
// not do. Items go in through ExQueueWorkItem or the machine's own queue call, and run when the
// test thread yields in runUntil or runUntilIdle. Raising the test thread to DISPATCH_LEVEL holds
// the workers back, which lets a test look at an item that is still queued. Results come back
// through the context pointer or captured variables, so these must outlive the run.
class WorkQueueTest : public MachineTest {};

// Shared by the test and both work items, which get it as their context. It lives on the test's
// stack, so the test must not return before both items are done.
struct Chain {
    WORK_QUEUE_ITEM first;
    WORK_QUEUE_ITEM second;
    KEVENT secondDone;
    std::vector<std::string> log;
    // STATUS_PENDING means that the first item has not finished its wait; the test runs the
    // machine until this value changes.
    NTSTATUS firstWait = STATUS_PENDING;
};

VOID secondItem(PVOID context)
{
    auto *chain = static_cast<Chain *>(context);
    LARGE_INTEGER delay = relativeTime(100ms);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    chain->log.push_back("second on " + tq58::sim::Machine::current().scheduler().currentThread()->name());
    // Set after the log entry, so "second on" is in the log before the first item can wake and add
    // "first done".
    KeSetEvent(&chain->secondDone, 0, FALSE);
}

VOID firstItem(PVOID context)
{
    auto *chain = static_cast<Chain *>(context);
    chain->log.push_back("first on " + tq58::sim::Machine::current().scheduler().currentThread()->name());
    ExInitializeWorkItem(&chain->second, secondItem, chain);
    ExQueueWorkItem(&chain->second, DelayedWorkQueue);
    LARGE_INTEGER timeout = relativeTime(5s);
    // The first item keeps its worker blocked here while the second one needs a worker too. With a
    // single delayed worker the wait would end after 5 s with STATUS_TIMEOUT.
    chain->firstWait = KeWaitForSingleObject(&chain->secondDone, Executive, KernelMode, FALSE, &timeout);
    // The store to firstWait just above ends the test's runUntil, and the test then expects three
    // log entries. Nothing that can switch threads belongs between the two lines.
    chain->log.push_back("first done");
}

TEST_F(WorkQueueTest, DelayedWorkItemCanWaitForAnotherDelayedWorkItem)
{
    Chain chain;
    KeInitializeEvent(&chain.secondDone, NotificationEvent, FALSE);
    ExInitializeWorkItem(&chain.first, firstItem, &chain);
    ExQueueWorkItem(&chain.first, DelayedWorkQueue);
    // The 10 s limit is longer than the first item's 5 s wait, so a stuck second item shows up as
    // a wrong firstWait.
    machine().runUntil([&] { return chain.firstWait != STATUS_PENDING; }, 10s);
    EXPECT_EQ(chain.firstWait, STATUS_SUCCESS);
    // Which idle worker takes an item is the scheduler's choice; the second
    // item must find one other than the first's.
    ASSERT_EQ(chain.log.size(), 3u);
    // rfind with start position 0 can match only at the front, which makes this a "starts with"
    // test.
    EXPECT_EQ(chain.log[0].rfind("first on delayed-worker-", 0), 0u) << chain.log[0];
    EXPECT_EQ(chain.log[1].rfind("second on delayed-worker-", 0), 0u) << chain.log[1];
    // Compares the last character of the two worker names, which is enough while the workers'
    // numbers differ in their last digit.
    EXPECT_NE(chain.log[0].substr(chain.log[0].size() - 1), chain.log[1].substr(chain.log[1].size() - 1));
    EXPECT_EQ(chain.log[2], "first done");
    // Seven ticks reach 100 ms and six do not, so a tick is between about 14.3 and 16.7 ms.
    // Queueing and switching threads add no virtual time.
    EXPECT_EQ(machine().now(), 7 * kTick) << "the delay of 100 ms ends on the next tick after it";
}

TEST_F(WorkQueueTest, ItemsRunAtPassiveLevelOnTheirQueuesWorkers)
{
    struct Seen {
        WORK_QUEUE_TYPE type;
        std::string thread;
        KIRQL irql;
    };
    std::vector<Seen> seen;
    // Queued at DISPATCH_LEVEL the items wait until the IRQL falls.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (WORK_QUEUE_TYPE type : {CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue}) {
        machine().workQueues().queue(
            type,
            [&, type] {
                seen.push_back(Seen{type, machine().scheduler().currentThread()->name(), KeGetCurrentIrql()});
            },
            nullptr, "probe");
    }
    // Critical and hypercritical items share one queue, so two of the three count here. The name
    // check below follows the same split.
    EXPECT_EQ(machine().workQueues().queuedCount(CriticalWorkQueue), 2u);
    KeLowerIrql(old);
    machine().runUntilIdle();
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen &s : seen) {
        const char *expected = s.type == DelayedWorkQueue ? "delayed-worker-" : "critical-worker-";
        EXPECT_EQ(s.thread.rfind(expected, 0), 0u) << s.thread;
        EXPECT_EQ(s.irql, PASSIVE_LEVEL);
    }
}

TEST_F(WorkQueueTest, QueueingAQueuedItemAgainFails)
{
    WORK_QUEUE_ITEM item;
    int runs = 0;
    ExInitializeWorkItem(&item, [](PVOID c) { ++*static_cast<int *>(c); }, &runs);
    // Queued at DISPATCH_LEVEL the item is still queued when it comes again.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ExQueueWorkItem(&item, CriticalWorkQueue);
    // The refused call must not add a second entry: runs is 1, not 2, once the queue has drained.
    EXPECT_TRUE(failsVerifier([&] { ExQueueWorkItem(&item, CriticalWorkQueue); }, "while it is still queued"));
    KeLowerIrql(old);
    machine().runUntilIdle();
    EXPECT_EQ(runs, 1);
    ExQueueWorkItem(&item, CriticalWorkQueue);   // after it ran it may go again
    machine().runUntilIdle();
    EXPECT_EQ(runs, 2);
}

TEST_F(WorkQueueTest, ItemReturningAtRaisedIrqlFails)
{
    WORK_QUEUE_ITEM item;
    ExInitializeWorkItem(&item, [](PVOID) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    }, nullptr);
    // Under some seeds the item runs as soon as it is queued.
    EXPECT_TRUE(failsVerifier(
        [&] {
            ExQueueWorkItem(&item, DelayedWorkQueue);
            machine().runUntilIdle();
        },
        "returned at IRQL 2"));
}

TEST_F(WorkQueueTest, ItemReturningWithAMutexHeldFails)
{
    // Static so that the captureless work routine can reach it. The mutex is free, so the wait
    // succeeds at once and the worker owns it when the routine returns.
    static KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    WORK_QUEUE_ITEM item;
    ExInitializeWorkItem(&item, [](PVOID) { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); },
                         nullptr);
    EXPECT_TRUE(failsVerifier(
        [&] {
            ExQueueWorkItem(&item, CriticalWorkQueue);
            machine().runUntilIdle();
        },
        "returned holding"));
}

} // namespace
} // namespace tq58::test
