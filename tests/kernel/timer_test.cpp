// Timers, DPCs, IRQL and the kernel's clocks.
#include "machine_fixture.h"

#include <vector>

namespace tq58::test {
namespace {

class TimerTest : public MachineTest {};

struct DpcLog {
    std::vector<int64_t> times;
    std::vector<KIRQL> irqls;
    std::vector<PVOID> contexts;
};

VOID logDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *log = static_cast<DpcLog *>(context);
    log->times.push_back(static_cast<int64_t>(KeQueryInterruptTime()));
    log->irqls.push_back(KeGetCurrentIrql());
    log->contexts.push_back(context);
}

// Each step acts on one timer and expects KeSetTimer's or KeCancelTimer's result.
struct TimerStep {
    enum Action { Set, Cancel, Advance } action;
    int64_t milliseconds;   // due time (Set) or time to advance (Advance)
    BOOLEAN expected;       // result of Set/Cancel
    size_t dpcsSoFar;
};

struct TimerCase {
    const char *name;
    std::vector<TimerStep> steps;
};

void PrintTo(const TimerCase &c, std::ostream *os) { *os << c.name; }

class TimerResults : public MachineTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(TimerResults, SetAndCancelReportWhetherTheTimerWasQueued)
{
    KTIMER timer;
    KDPC dpc;
    DpcLog log;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, logDpc, &log);
    int index = 0;
    for (const TimerStep &step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        switch (step.action) {
        case TimerStep::Set: {
            LARGE_INTEGER due = relativeTime(std::chrono::milliseconds(step.milliseconds));
            EXPECT_EQ(KeSetTimer(&timer, due, &dpc), step.expected);
            break;
        }
        case TimerStep::Cancel:
            EXPECT_EQ(KeCancelTimer(&timer), step.expected);
            break;
        case TimerStep::Advance:
            machine().advanceTime(std::chrono::milliseconds(step.milliseconds));
            break;
        }
        EXPECT_EQ(log.times.size(), step.dpcsSoFar);
    }
    KeCancelTimer(&timer);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, TimerResults,
    ::testing::Values(
        TimerCase{"CancelOfANeverSetTimer", {{TimerStep::Cancel, 0, FALSE, 0}}},
        TimerCase{"SetThenCancelBeforeDue",
                  {{TimerStep::Set, 100, FALSE, 0},
                   {TimerStep::Cancel, 0, TRUE, 0},
                   {TimerStep::Cancel, 0, FALSE, 0},
                   {TimerStep::Advance, 200, FALSE, 0}}},
        TimerCase{"ResetWhileQueuedReplacesTheDueTime",
                  {{TimerStep::Set, 100, FALSE, 0},
                   {TimerStep::Set, 300, TRUE, 0},
                   {TimerStep::Advance, 200, FALSE, 0},
                   {TimerStep::Advance, 100, FALSE, 1}}},
        TimerCase{"CancelAfterExpiryFindsNothingQueued",
                  {{TimerStep::Set, 50, FALSE, 0},
                   {TimerStep::Advance, 50, FALSE, 1},
                   {TimerStep::Cancel, 0, FALSE, 1},
                   {TimerStep::Set, 50, FALSE, 1},
                   {TimerStep::Advance, 49, FALSE, 1},
                   {TimerStep::Advance, 1, FALSE, 2}}}),
    [](const ::testing::TestParamInfo<TimerCase> &info) { return std::string(info.param.name); });

TEST_F(TimerTest, TimerDpcRunsAtDispatchLevelAtItsDueTime)
{
    KTIMER timer;
    KDPC dpc;
    DpcLog log;
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeInitializeDpc(&dpc, logDpc, &log);
    LARGE_INTEGER due = relativeTime(1500ms);
    KeSetTimer(&timer, due, &dpc);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    machine().advanceTime(5s);
    ASSERT_EQ(log.times.size(), 1u);
    EXPECT_EQ(log.times[0], Duration(1500ms).count());
    EXPECT_EQ(log.irqls[0], DISPATCH_LEVEL);
    EXPECT_EQ(log.contexts[0], &log);
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST_F(TimerTest, AbsoluteDueTimeIsSystemTime)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER due;
    due.QuadPart = now.QuadPart + Duration(7s).count();
    KeSetTimer(&timer, due, nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(machine().now(), Duration(7s));
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodUntilCancelled)
{
    KTIMER timer;
    KDPC dpc;
    DpcLog log;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, logDpc, &log);
    LARGE_INTEGER due = relativeTime(100ms);
    EXPECT_FALSE(KeSetTimerEx(&timer, due, 250, &dpc));
    machine().advanceTime(1s);
    EXPECT_EQ(log.times, (std::vector<int64_t>{Duration(100ms).count(), Duration(350ms).count(),
                                               Duration(600ms).count(), Duration(850ms).count()}));
    EXPECT_TRUE(KeCancelTimer(&timer)) << "a periodic timer stays queued between expiries";
    machine().advanceTime(1s);
    EXPECT_EQ(log.times.size(), 4u);
}

TEST_F(TimerTest, SynchronizationTimerReleasesOneWaiterPerExpiry)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    int woken = 0;
    for (int i = 0; i < 2; ++i) {
        machine().spawnThread("waiter", [&] {
            KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
            ++woken;
        });
    }
    machine().runUntilIdle();
    LARGE_INTEGER due = relativeTime(10ms);
    KeSetTimer(&timer, due, nullptr);
    machine().advanceTime(20ms);
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    KeSetTimer(&timer, due, nullptr);
    machine().advanceTime(20ms);
    EXPECT_EQ(woken, 2);
}

TEST_F(TimerTest, SettingATimerClearsItsSignal)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due = relativeTime(1ms);
    KeSetTimer(&timer, due, nullptr);
    machine().advanceTime(1ms);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    KeSetTimer(&timer, due, nullptr);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    KeCancelTimer(&timer);
}

TEST_F(TimerTest, ADpcIsNeverQueuedTwice)
{
    KDPC dpc;
    DpcLog log;
    KeInitializeDpc(&dpc, logDpc, &log);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_TRUE(log.times.empty()) << "a DPC waits while the IRQL is DISPATCH_LEVEL";
    KeLowerIrql(old);
    EXPECT_EQ(log.times.size(), 1u);
    EXPECT_EQ(log.irqls[0], DISPATCH_LEVEL);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr)) << "once run it can be queued again";
    EXPECT_EQ(log.times.size(), 2u) << "queued at PASSIVE_LEVEL it runs at once";
}

TEST_F(TimerTest, RemoveQueueDpcTakesOutOnlyAQueuedDpc)
{
    KDPC dpc;
    DpcLog log;
    KeInitializeDpc(&dpc, logDpc, &log);
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    KeLowerIrql(old);
    EXPECT_TRUE(log.times.empty());
}

VOID countRuns(PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<int *>(context); }

TEST_F(TimerTest, TwoTimersSharingADpcQueueItOnceWhileItWaits)
{
    // Both timers fall due while the thread holds DISPATCH_LEVEL.
    KTIMER first, second;
    KDPC dpc;
    int runs = 0;
    KeInitializeTimer(&first);
    KeInitializeTimer(&second);
    KeInitializeDpc(&dpc, countRuns, &runs);
    LARGE_INTEGER due1 = relativeTime(1ms), due2 = relativeTime(2ms);
    KeSetTimer(&first, due1, &dpc);
    KeSetTimer(&second, due2, &dpc);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeStallExecutionProcessor(2500);
    KeLowerIrql(old);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(KeReadStateTimer(&first));
    EXPECT_TRUE(KeReadStateTimer(&second));
    EXPECT_EQ(machine().now(), Duration(2500us));
}

TEST_F(TimerTest, LatePeriodicTimerDoesNotFireToCatchUp)
{
    KTIMER timer;
    KDPC dpc;
    int runs = 0;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, countRuns, &runs);
    LARGE_INTEGER longAgo;
    longAgo.QuadPart = 1;   // an absolute time long past
    KeSetTimerEx(&timer, longAgo, 10, &dpc);
    EXPECT_EQ(runs, 1) << "a due time already past expires at once";
    machine().advanceTime(35ms);
    EXPECT_EQ(runs, 4);
    KeCancelTimer(&timer);
}

TEST_F(TimerTest, StallAtPassiveLevelLetsTimersAndOtherThreadsRun)
{
    // A thread that spins on a flag with stalls sees what a DPC or another
    // thread does meanwhile, as on the real system.
    struct Shared {
        KTIMER timer;
        KDPC dpc;
        volatile LONG dpcDone = 0;
        volatile LONG threadDone = 0;
    } shared;
    KeInitializeTimer(&shared.timer);
    KeInitializeDpc(&shared.dpc, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<Shared *>(c)->dpcDone = 1; },
                    &shared);
    LARGE_INTEGER due = relativeTime(100us);
    KeSetTimer(&shared.timer, due, &shared.dpc);
    machine().spawnThread("helper", [&] { shared.threadDone = 1; });
    int spins = 0;
    while (!(shared.dpcDone && shared.threadDone)) {
        KeStallExecutionProcessor(10);
        ASSERT_LT(++spins, 100);
    }
    EXPECT_EQ(machine().now(), Duration(100us));
}

TEST_F(TimerTest, SpinningAtDispatchLevelForADpcIsReportedNotHung)
{
    KDPC dpc;
    volatile LONG ran = 0;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) { *static_cast<volatile LONG *>(c) = 1; },
                    const_cast<LONG *>(&ran));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_TRUE(failsVerifier(
        [&] {
            while (!ran)
                KeStallExecutionProcessor(10);
        },
        "no DPC (1 queued) and no other thread can run"));
    KeLowerIrql(old);
    EXPECT_EQ(ran, 1);
}

TEST_F(TimerTest, IrqlRisesAndFallsWithSpinLocks)
{
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KSPIN_LOCK inner;
    KeInitializeSpinLock(&inner);
    KeAcquireSpinLockAtDpcLevel(&inner);
    KeReleaseSpinLockFromDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), PASSIVE_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
}

TEST_F(TimerTest, ClocksFollowVirtualTime)
{
    LARGE_INTEGER system0, ticks0;
    KeQuerySystemTime(&system0);
    KeQueryTickCount(&ticks0);
    ULONGLONG interrupt0 = KeQueryInterruptTime();
    LARGE_INTEGER delay = relativeTime(10s);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    LARGE_INTEGER system1, ticks1;
    KeQuerySystemTime(&system1);
    KeQueryTickCount(&ticks1);
    EXPECT_EQ(system1.QuadPart - system0.QuadPart, Duration(10s).count());
    EXPECT_EQ(KeQueryInterruptTime() - interrupt0, ULONGLONG(Duration(10s).count()));
    EXPECT_EQ((ticks1.QuadPart - ticks0.QuadPart) * KeQueryTimeIncrement(), ULONGLONG(Duration(10s).count()));
    KeStallExecutionProcessor(50);
    EXPECT_EQ(machine().now(), Duration(10s) + Duration(50us));
}

} // namespace
} // namespace tq58::test
