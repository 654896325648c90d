// The deterministic scheduler: logical threads, waits, time-outs, seeds,
// deadlock detection.
#include "machine_fixture.h"

#include <gmock/gmock.h>

#include <set>
#include <stdexcept>
#include <vector>

namespace tq58::test {
namespace {

using sim::Machine;
using sim::VerifierFailure;

// MachineTest supplies the machine. Tests on this fixture assert results that hold whichever ready
// thread runs first; a test that needs a fixed order uses FixedOrderSchedulerTest instead.
class SchedulerTest : public MachineTest {};

// spawnThread makes a thread ready without starting it. The calling thread keeps running until it
// blocks, yields or asks the machine to run the others.
TEST_F(SchedulerTest, SpawnedThreadsRunOnlyWhenTheTestThreadGivesWay)
{
    std::vector<std::string> order;
    machine().spawnThread("a", [&] { order.push_back("a"); });
    machine().spawnThread("b", [&] { order.push_back("b"); });
    EXPECT_TRUE(order.empty());
    machine().runUntilIdle();
    EXPECT_THAT(order, ::testing::UnorderedElementsAre("a", "b"));
    EXPECT_EQ(machine().now(), Duration(0));
}

class FixedOrderSchedulerTest : public MachineTest {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(0); }
};

TEST_F(FixedOrderSchedulerTest, SeedZeroRunsReadyThreadsFirstComeFirstServed)
{
    std::vector<std::string> order;
    // The bodies run in runUntilIdle, after the loop has ended, so name is captured by value. The
    // pointer it copies refers to a string literal and stays valid.
    for (const char *name : {"a", "b", "c"})
        machine().spawnThread(name, [&order, name] { order.push_back(name); });
    machine().runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SchedulerTest, FiveSecondWaitTimesOutInVirtualTime)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = relativeTime(5s);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    // Five seconds are 320 clock ticks of 15.625 ms, so the time-out falls on a tick and the clock
    // reads exactly 5 s. With no thread ready, the machine jumps to the next due time instead of
    // sleeping.
    EXPECT_EQ(machine().now(), Duration(5s));
}

TEST_F(SchedulerTest, WaitEndsWhenAnotherThreadSetsTheEventAfterADelay)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    machine().spawnThread("setter", [&] {
        LARGE_INTEGER delay = relativeTime(250ms);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&done, 0, FALSE);
    });
    LARGE_INTEGER timeout = relativeTime(5s);
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(machine().now(), Duration(250ms));
    EXPECT_EQ(KeReadStateEvent(&done), 1);
}

TEST_F(SchedulerTest, AbsoluteTimeoutCountsFromSystemTime)
{
    KEVENT never;
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER deadline;
    // A positive time-out is an absolute system time in units of 100 ns, so 2 s add 20,000,000 to
    // the time just read. No virtual time passes between the query and the wait, which puts the
    // end 2 s, or 128 ticks, after the start.
    deadline.QuadPart = now.QuadPart + Duration(2s).count();
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
    EXPECT_EQ(machine().now(), Duration(2s));
}

TEST_F(SchedulerTest, ZeroTimeoutPollsWithoutBlocking)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    // The synchronization event was consumed by the first poll.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(machine().now(), Duration(0));
}

TEST_F(SchedulerTest, SynchronizationEventReleasesOneWaiterAndNotificationEventAll)
{
    for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
        SCOPED_TRACE(type == SynchronizationEvent ? "synchronization" : "notification");
        KEVENT event;
        KeInitializeEvent(&event, type, FALSE);
        int woken = 0;
        // The three bodies share event and woken by reference, so they must all have ended before
        // this iteration's locals go away; the loop at the end sees to that.
        for (int i = 0; i < 3; ++i) {
            machine().spawnThread("waiter", [&] {
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
                ++woken;
            });
        }
        // Gets all three threads blocked before the event is set. A thread that arrived after the
        // set would not be woken by it but would meet the state it left behind, and the counts
        // below would test something else.
        machine().runUntilIdle();
        KeSetEvent(&event, 0, FALSE);
        machine().runUntilIdle();
        EXPECT_EQ(woken, type == SynchronizationEvent ? 1 : 3);
        EXPECT_EQ(KeReadStateEvent(&event), type == SynchronizationEvent ? 0 : 1);
        // Let the remaining waiters go before the event leaves scope.
        while (woken < 3) {
            // After the synchronization pass woken is 1, so two more sets release one waiter
            // apiece. After the notification pass it is already 3 and the loop is skipped.
            KeSetEvent(&event, 0, FALSE);
            machine().runUntilIdle();
        }
    }
}

TEST_F(SchedulerTest, SetAndResetReturnThePreviousState)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The four calls take the state from 0 to 1, 1 to 1, 1 to 0 and 0 to 0, and return the state
    // before the change.
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    KeSetEvent(&event, 0, FALSE);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(SchedulerTest, WaitAnyReportsTheIndexOfTheSignalledObject)
{
    KEVENT first, second;
    KeInitializeEvent(&first, NotificationEvent, FALSE);
    KeInitializeEvent(&second, NotificationEvent, FALSE);
    PVOID objects[] = {&first, &second};
    // The test thread reaches the wait first and blocks, since the setter cannot run before it
    // gives way. Setting second, at index 1, must therefore end the wait with STATUS_WAIT_0 + 1.
    machine().spawnThread("setter", [&] { KeSetEvent(&second, 0, FALSE); });
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_1);
}

TEST_F(SchedulerTest, WaitAllNeedsEveryObjectAndConsumesThemTogether)
{
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID objects[] = {&a, &b};
    KeSetEvent(&a, 0, FALSE);
    LARGE_INTEGER timeout = relativeTime(1s);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&a), 1) << "a timed-out WaitAll consumes nothing";
    machine().spawnThread("setter", [&] {
        LARGE_INTEGER delay = relativeTime(10ms);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&b, 0, FALSE);
    });
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
}

TEST_F(SchedulerTest, WaitAllTakesAMutexOnlyWithTheOtherObjects)
{
    KMUTEX mutex;
    KEVENT ready;
    KeInitializeMutex(&mutex, 0);
    KeInitializeEvent(&ready, NotificationEvent, FALSE);
    PVOID objects[] = {&mutex, &ready};
    bool got = false;
    machine().spawnThread("both", [&] {
        KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
        got = true;
        KeReleaseMutex(&mutex, FALSE);
    });
    machine().runUntilIdle();
    EXPECT_FALSE(got);
    // A free mutex reads 1 and an owned one 0 or less. Had the blocked thread taken it early, it
    // would shut others out while still waiting for ready.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1) << "a partly satisfied WaitAll takes nothing";
    KeSetEvent(&ready, 0, FALSE);
    machine().runUntilIdle();
    EXPECT_TRUE(got);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(SchedulerTest, MoreThanThreeObjectsNeedAWaitBlockArray)
{
    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, i == 3);
        objects[i] = &events[i];
    }
    // A thread's built-in wait blocks cover three objects (THREAD_WAIT_OBJECTS); a fourth needs
    // storage from the caller. That array has to stay valid for the whole wait.
    EXPECT_TRUE(failsVerifier(
        [&] { KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr); },
        "no wait block array"));
    KWAIT_BLOCK blocks[4];
    EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks),
              STATUS_WAIT_0 + 3);
}

TEST_F(SchedulerTest, MutexIsRecursiveAndHeldUntilTheLastRelease)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The state counts down from 1 (free): the first wait makes it 0 and the second, by the same
    // thread, -1. These are assertions because the releases below need a mutex that is held twice.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    bool otherGotIt = false;
    machine().spawnThread("other", [&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        otherGotIt = true;
        KeReleaseMutex(&mutex, FALSE);
    });
    machine().runUntilIdle();
    EXPECT_FALSE(otherGotIt);
    // KeReleaseMutex returns the state before the release: -1 here, which leaves 0 and the mutex
    // still owned, then 0 below, which leaves 1 and frees it.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    machine().runUntilIdle();
    EXPECT_FALSE(otherGotIt) << "one release of two must keep the mutex";
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    machine().runUntilIdle();
    EXPECT_TRUE(otherGotIt);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(SchedulerTest, MutexReleasedByAThreadThatDoesNotOwnItFailsTheRun)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_TRUE(failsVerifier([&] { KeReleaseMutex(&mutex, FALSE); }, "KeReleaseMutex"));
    // From here the test thread owns the mutex, so the intruder breaks the rule in another way:
    // there is an owner, but it is a different thread.
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    machine().spawnThread("intruder", [&] { KeReleaseMutex(&mutex, FALSE); });
    EXPECT_TRUE(failsVerifier([&] { machine().runUntilIdle(); }, "by thread intruder, but thread test owns it"));
    KeReleaseMutex(&mutex, FALSE);
}

TEST_F(SchedulerTest, SemaphoreCountsReleasesUpToItsLimit)
{
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 2);
    int acquired = 0;
    for (int i = 0; i < 3; ++i) {
        machine().spawnThread("taker", [&] {
            KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, nullptr);
            ++acquired;
        });
    }
    machine().runUntilIdle();
    // The return value is the count before the release, 0. The two units go to two of the three
    // takers and the third stays blocked.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 2, FALSE), 0);
    machine().runUntilIdle();
    EXPECT_EQ(acquired, 2);
    // The count is back at 0, and adding 3 would pass the limit of 2. The single unit released
    // next is enough for the third taker.
    EXPECT_TRUE(failsVerifier([&] { KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 3, FALSE); }, "limit"));
    KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 1, FALSE);
    machine().runUntilIdle();
    EXPECT_EQ(acquired, 3);
}

TEST_F(SchedulerTest, JoinWaitsForTheThreadToEnd)
{
    bool ended = false;
    auto &worker = machine().spawnThread("worker", [&] {
        LARGE_INTEGER delay = relativeTime(3s);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        ended = true;
    });
    machine().join(worker);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(worker.finished());
    EXPECT_EQ(machine().now(), Duration(3s));
}

TEST_F(SchedulerTest, AdvanceTimeStopsAtTheTargetAndRunsWhatBecameDue)
{
    std::vector<int64_t> wakeTimes;
    machine().spawnThread("sleeper", [&] {
        for (int i = 0; i < 3; ++i) {
            LARGE_INTEGER delay = relativeTime(400ms);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            wakeTimes.push_back(machine().now().count());
        }
    });
    // One second is 64 ticks. The sleeper wakes on ticks 26 and 52; its third delay ends on tick
    // 78, at 1218.75 ms, which the second advance covers.
    machine().advanceTime(1s);
    EXPECT_EQ(machine().now(), Duration(1s));
    // 400 ms is 25.6 ticks: each delay ends on the 26th tick after it began.
    EXPECT_EQ(wakeTimes, (std::vector<int64_t>{(26 * kTick).count(), (52 * kTick).count()}));
    machine().advanceTime(1s);
    EXPECT_EQ(wakeTimes.size(), 3u);
}

TEST_F(SchedulerTest, RunUntilJumpsTheClockUntilTheConditionHolds)
{
    bool flag = false;
    machine().spawnThread("late", [&] {
        LARGE_INTEGER delay = relativeTime(30s);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        flag = true;
    });
    // The flag is set at 30 s, so the first call gives up at its 10 s limit and leaves the clock
    // there, with the thread still asleep.
    EXPECT_FALSE(machine().runUntil([&] { return flag; }, 10s));
    EXPECT_EQ(machine().now(), Duration(10s));
    EXPECT_TRUE(machine().runUntil([&] { return flag; }, 1h));
    EXPECT_EQ(machine().now(), Duration(30s));
}

TEST_F(SchedulerTest, DeadlockOfTheTestThreadIsReportedNotHung)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    try {
        // There is no time-out, no other thread to set the event and nothing due on the clock. The
        // machine can tell that nothing will end this wait, and throws out of it.
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        FAIL() << "the wait returned";
    } catch (const VerifierFailure &failure) {
        std::string report = failure.what();
        EXPECT_NE(report.find("deadlock"), std::string::npos) << report;
        EXPECT_NE(report.find("test: blocked (waiting for any of event#1)"), std::string::npos) << report;
        // The report lists the machine's own worker threads as well. They are blocked until
        // someone queues work, so they do not keep a deadlock from being seen.
        EXPECT_NE(report.find("delayed-worker-1: blocked (waiting for work on the delayed queue)"),
                  std::string::npos)
            << report;
    }
}

TEST_F(SchedulerTest, DeadlockBetweenTwoThreadsNamesBoth)
{
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    auto &first = machine().spawnThread("first", [&] {
        KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&a, 0, FALSE);
    });
    machine().spawnThread("second", [&] {
        KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&b, 0, FALSE);
    });
    try {
        // This has to be join: runUntilIdle would simply return with both threads blocked. The
        // test thread must itself be stuck for the state to count as a deadlock.
        machine().join(first);
        FAIL() << "join returned";
    } catch (const VerifierFailure &failure) {
        std::string report = failure.what();
        // first waits for b, which was initialized second and so is event#2; second waits for a,
        // which is event#1.
        EXPECT_NE(report.find("first: blocked (waiting for any of event#2)"), std::string::npos) << report;
        EXPECT_NE(report.find("second: blocked (waiting for any of event#1)"), std::string::npos) << report;
        EXPECT_NE(report.find("test: blocked (joining first)"), std::string::npos) << report;
    }
}

TEST_F(SchedulerTest, TestBlockedForeverWhileATimerTicksIsReportedAfterTheStallLimit)
{
    KTIMER ticker;
    KeInitializeTimer(&ticker);
    LARGE_INTEGER due = relativeTime(1s);
    // The period is in milliseconds, so the timer expires once a second. The clock does not run
    // out of due times, so the deadlock check cannot apply and a limit on virtual time has to end
    // the wait.
    KeSetTimerEx(&ticker, due, 1000, nullptr);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    EXPECT_TRUE(failsVerifier([&] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); },
                              "stall limit"));
    // The limit may be noticed on the timer expiry that follows it, hence one period of slack past
    // the hour.
    EXPECT_LE(machine().now(), Duration(1h) + Duration(1s));
    // A wait with a time-out of its own is bounded by it, however long.
    LARGE_INTEGER twoHours = relativeTime(2h);
    const Duration start = machine().now();
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &twoHours), STATUS_TIMEOUT);
    EXPECT_EQ(machine().now() - start, Duration(2h));
    // A periodic timer stays queued after it expires, so it has to be cancelled before its storage
    // on the stack goes away.
    KeCancelTimer(&ticker);
}

TEST_F(SchedulerTest, ThreadSpinningOnYieldLetsTimeReachWhatItPollsFor)
{
    struct Flag {
        KTIMER timer;
        KDPC dpc;
        volatile bool set = false;
    } flag;
    KeInitializeTimer(&flag.timer);
    KeInitializeDpc(&flag.dpc, [](PKDPC, PVOID context, PVOID, PVOID) { static_cast<Flag *>(context)->set = true; },
                    &flag);
    LARGE_INTEGER due = relativeTime(1ms);
    KeSetTimer(&flag.timer, due, &flag.dpc);
    // The spinner never blocks, so the machine does not become idle while it loops and cannot jump
    // the clock. Time has to pass through the yields themselves: 15,625 of them at one microsecond
    // reach the first tick, at 15.625 ms.
    machine().spawnThread("spinner", [&] {
        while (!flag.set)
            machine().yield();
    });
    machine().runUntilIdle();
    EXPECT_TRUE(flag.set);
    EXPECT_EQ(machine().now(), kTick) << "each yield spends a microsecond until the timer's tick";
}

// Each logical thread keeps its own record of the exceptions it is handling
// and has in flight: one that waits inside a catch block and rethrows gets
// its own exception back while another waits inside its own catch block, and
// a destructor that waits while its thread unwinds counts only that
// thread's exception.
TEST_F(SchedulerTest, ExceptionsBeingHandledBelongToTheirThread)
{
    // The events interleave the threads: first stops inside its catch block until second is in its
    // own; second then unwinds and stops in a destructor until first has rethrown and finished.
    // Both threads thus have exceptions open across switches.
    KEVENT firstCatching, secondCatching, firstDone;
    for (KEVENT *e : {&firstCatching, &secondCatching, &firstDone})
        KeInitializeEvent(e, NotificationEvent, FALSE);
    std::string rethrown, other;
    int uncaughtSeenByFirst = -1, uncaughtWhileUnwinding = -1;
    auto &first = machine().spawnThread("first", [&] {
        try {
            try {
                throw std::runtime_error("first's");
            } catch (const std::exception &) {
                KeSetEvent(&firstCatching, 0, FALSE);
                KeWaitForSingleObject(&secondCatching, Executive, KernelMode, FALSE, nullptr);
                uncaughtSeenByFirst = std::uncaught_exceptions();
                // Rethrows the exception this thread is handling. With one record shared by all
                // threads it could be second's instead, and rethrown would hold the wrong text.
                throw;
            }
        } catch (const std::exception &e) {
            rethrown = e.what();
        }
        KeSetEvent(&firstDone, 0, FALSE);
    });
    auto &second = machine().spawnThread("second", [&] {
        KeWaitForSingleObject(&firstCatching, Executive, KernelMode, FALSE, nullptr);
        // The destructor runs as the rethrow leaves the catch block, so the wait inside it
        // switches threads while second's exception is in flight.
        struct WaitsWhileUnwinding {
            KEVENT &until;
            int &seen;
            ~WaitsWhileUnwinding()
            {
                KeWaitForSingleObject(&until, Executive, KernelMode, FALSE, nullptr);
                seen = std::uncaught_exceptions();
            }
        };
        try {
            try {
                throw std::logic_error("second's");
            } catch (const std::exception &) {
                WaitsWhileUnwinding waits{firstDone, uncaughtWhileUnwinding};
                KeSetEvent(&secondCatching, 0, FALSE);
                throw;
            }
        } catch (const std::exception &e) {
            other = e.what();
        }
    });
    machine().join(first);
    machine().join(second);
    EXPECT_EQ(rethrown, "first's");
    EXPECT_EQ(other, "second's");
    EXPECT_EQ(uncaughtSeenByFirst, 0) << "second's exception in flight is not first's";
    EXPECT_EQ(uncaughtWhileUnwinding, 1);
    EXPECT_EQ(std::uncaught_exceptions(), 0);
}

// What a thread keeps in registers across a wait is its own: the switch
// saves every register the calling convention asks a callee to keep. Two
// threads take turns, each keeping a dozen running values (more than the
// registers a callee must keep, so some live in those) across every wait.
TEST_F(SchedulerTest, ValuesKeptAcrossAWaitAreTheThreadsOwn)
{
    // Synchronization events reset as they release a waiter, so one set allows one round and the
    // threads alternate strictly.
    KEVENT turns[2];
    for (KEVENT &e : turns)
        KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    constexpr int kRounds = 200;
    uint64_t sums[2] = {};
    auto player = [&](int me) {
        // The starting values depend on me (1, 3, 5 and so on for 0; 2, 6, 10 and so on for 1), so
        // a value taken from the other thread changes the sum.
        uint64_t a = me + 1, b = a * 3, c = a * 5, d = a * 7, e = a * 11, f = a * 13;
        uint64_t g = a * 17, h = a * 19, i = a * 23, j = a * 29, k = a * 31, l = a * 37;
        for (int round = 0; round < kRounds; ++round) {
            KeWaitForSingleObject(&turns[me], Executive, KernelMode, FALSE, nullptr);
            // Each step uses the variable after it, and the last uses a, so one wrong value
            // spreads to the others over the rounds. Sums that overflow wrap, as unsigned
            // arithmetic does, and wrap alike in expected.
            a += b; b ^= c; c += d; d ^= e; e += f; f ^= g; g += h; h ^= i; i += j; j ^= k; k += l; l ^= a;
            KeSetEvent(&turns[1 - me], 0, FALSE);
        }
        sums[me] = a + b + c + d + e + f + g + h + i + j + k + l;
    };
    // The same arithmetic without waits, on the OS thread, gives what each must reach.
    auto expected = [](int me) {
        uint64_t a = me + 1, b = a * 3, c = a * 5, d = a * 7, e = a * 11, f = a * 13;
        uint64_t g = a * 17, h = a * 19, i = a * 23, j = a * 29, k = a * 31, l = a * 37;
        for (int round = 0; round < kRounds; ++round) {
            a += b; b ^= c; c += d; d ^= e; e += f; f ^= g; g += h; h ^= i; i += j; j ^= k; k += l; l ^= a;
        }
        return a + b + c + d + e + f + g + h + i + j + k + l;
    };
    auto &zero = machine().spawnThread("zero", [&] { player(0); });
    auto &one = machine().spawnThread("one", [&] { player(1); });
    // Both players begin by waiting, so without this first set neither would ever take a turn.
    KeSetEvent(&turns[0], 0, FALSE);
    machine().join(zero);
    machine().join(one);
    EXPECT_EQ(sums[0], expected(0));
    EXPECT_EQ(sums[1], expected(1));
}

TEST_F(SchedulerTest, DescribeThreadsNamesEachThreadsLastSwitchPoint)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    machine().spawnThread("waiter", [&] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); });
    machine().spawnThread("sleeper", [&] {
        LARGE_INTEGER interval = relativeTime(std::chrono::seconds(5));
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    });
    // Idle means that no thread is ready, not that nothing is due: the clock does not jump to the
    // sleeper's 5 s, so it is still delaying when the threads are described.
    machine().runUntilIdle();
    std::string text = machine().describeThreads();
    EXPECT_NE(text.find("waiter: blocked (waiting for any of event#1) in KeWaitForSingleObject"), std::string::npos)
        << text;
    EXPECT_NE(text.find("sleeper: blocked (delaying) in KeDelayExecutionThread"), std::string::npos) << text;
    EXPECT_NE(text.find("critical-worker-1: blocked (waiting for work on the critical queue) in blockCurrent"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("test: running"), std::string::npos) << text;
}

TEST_F(SchedulerTest, FailureOnAnotherThreadReachesTheTestThread)
{
    machine().spawnThread("culprit", [] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // The time-out is not zero, so the wait would have to block, which the kernel forbids at
        // DISPATCH_LEVEL (2). A zero time-out would be a legal poll.
        LARGE_INTEGER timeout = relativeTime(1s);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    EXPECT_TRUE(failsVerifier([&] { machine().runUntilIdle(); }, "blocks at IRQL 2"));
    EXPECT_EQ(machine().verifier().failures().size(), 1u);
}

// Three threads that each append their name, with choice points between.
std::vector<std::string> racyScenario(Machine &machine)
{
    std::vector<std::string> order;
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    for (const char *name : {"x", "y", "z"}) {
        // order and go are locals of racyScenario, so the bodies must be finished before it
        // returns; the second runUntilIdle sees to it.
        machine.spawnThread(name, [&order, &go, name] {
            KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
            for (int i = 0; i < 3; ++i) {
                order.push_back(name);
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                KeLowerIrql(old);   // a choice point
            }
        });
    }
    // Brings all three threads to the wait, so that setting go makes them ready together and the
    // seed decides who starts.
    machine.runUntilIdle();
    KeSetEvent(&go, 0, FALSE);
    machine.runUntilIdle();
    return order;
}

struct SeededRun {
    std::vector<std::string> order;
    std::string trace;
    uint64_t hash;
};

SeededRun runWithSeed(uint64_t seed, unsigned processors = 1)
{
    // A new machine for each run, so no thread, clock or random state carries over from the run
    // before.
    Machine machine(testMachineOptions(seed, processors));
    SeededRun run;
    run.order = racyScenario(machine);
    run.trace = machine.trace().text();
    run.hash = machine.trace().hash();
    return run;
}

class SchedulerSeeds : public ::testing::TestWithParam<unsigned> {};

TEST_P(SchedulerSeeds, SameSeedGivesTheSameTraceTwice)
{
    for (uint64_t seed : {0u, 1u, 42u}) {
        SeededRun first = runWithSeed(seed, GetParam());
        SeededRun second = runWithSeed(seed, GetParam());
        EXPECT_EQ(first.order, second.order) << "seed " << seed;
        EXPECT_EQ(first.trace, second.trace) << "seed " << seed;
        EXPECT_EQ(first.hash, second.hash) << "seed " << seed;
        EXPECT_EQ(first.order.size(), 9u);
    }
}

TEST_P(SchedulerSeeds, DifferentSeedsExploreDifferentInterleavings)
{
    SeededRun fixed = runWithSeed(0, GetParam());
    EXPECT_EQ(fixed.order, (std::vector<std::string>{"x", "x", "x", "y", "y", "y", "z", "z", "z"}))
        << "seed 0 never preempts at a choice point";
    std::set<std::vector<std::string>> seen;
    for (uint64_t seed = 1; seed <= 20; ++seed)
        seen.insert(runWithSeed(seed, GetParam()).order);
    // Three names, three times each, can be ordered in 9! / (3! * 3! * 3!) = 1680 ways. Three
    // different orders among twenty seeds show that the seed matters, and as a seed repeats its
    // run, the count does not vary between test runs.
    EXPECT_GE(seen.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Processors, SchedulerSeeds, kProcessorCounts);

} // namespace
} // namespace tq58::test
