// Timers, DPCs, IRQL and the kernel's clocks.
#include "machine_fixture.h"

#include <stdexcept>
#include <tuple>
#include <vector>

namespace tq58::test {
namespace {

class TimerTest : public MachineTest {};

// A run of logDpc adds one entry to each vector, so index 0 of all three describes the first run.
struct DpcLog {
    std::vector<int64_t> times;
    std::vector<KIRQL> irqls;
    std::vector<PVOID> contexts;
};

// context is the DpcLog given to KeInitializeDpc. The time logged is the interrupt time in units
// of 100 ns, which the tests compare with durations and counts of ticks.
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
    int64_t ticks;   // due time (Set) or time to advance (Advance), in clock ticks
    BOOLEAN expected;       // result of Set/Cancel
    // The running total after this step, not the number of runs the step caused.
    size_t dpcsSoFar;
};

struct TimerCase {
    const char *name;
    std::vector<TimerStep> steps;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages.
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
            LARGE_INTEGER due = relativeTime(step.ticks * kTick);
            EXPECT_EQ(KeSetTimer(&timer, due, &dpc), step.expected);
            break;
        }
        case TimerStep::Cancel:
            EXPECT_EQ(KeCancelTimer(&timer), step.expected);
            break;
        case TimerStep::Advance:
            machine().advanceTime(step.ticks * kTick);
            break;
        }
        EXPECT_EQ(log.times.size(), step.dpcsSoFar);
    }
    // The timer, the DPC and the log are on the stack, so nothing may stay queued when the steps
    // end, whatever the last one was.
    KeCancelTimer(&timer);
}

// In the third case the second Set moves the due time from tick 6 to tick 18: after 12 ticks there
// is still no DPC, and 6 more give exactly one. In the last case the timer expires on tick 4, is
// set again there for tick 8, stays quiet on tick 7 and runs its DPC a second time on tick 8.
INSTANTIATE_TEST_SUITE_P(
    Timers, TimerResults,
    ::testing::Values(
        TimerCase{"CancelOfANeverSetTimer", {{TimerStep::Cancel, 0, FALSE, 0}}},
        TimerCase{"SetThenCancelBeforeDue",
                  {{TimerStep::Set, 6, FALSE, 0},
                   {TimerStep::Cancel, 0, TRUE, 0},
                   {TimerStep::Cancel, 0, FALSE, 0},
                   {TimerStep::Advance, 12, FALSE, 0}}},
        TimerCase{"ResetWhileQueuedReplacesTheDueTime",
                  {{TimerStep::Set, 6, FALSE, 0},
                   {TimerStep::Set, 18, TRUE, 0},
                   {TimerStep::Advance, 12, FALSE, 0},
                   {TimerStep::Advance, 6, FALSE, 1}}},
        TimerCase{"CancelAfterExpiryFindsNothingQueued",
                  {{TimerStep::Set, 4, FALSE, 0},
                   {TimerStep::Advance, 4, FALSE, 1},
                   {TimerStep::Cancel, 0, FALSE, 1},
                   {TimerStep::Set, 4, FALSE, 1},
                   {TimerStep::Advance, 3, FALSE, 1},
                   {TimerStep::Advance, 1, FALSE, 2}}}),
    [](const ::testing::TestParamInfo<TimerCase> &info) { return std::string(info.param.name); });

TEST_F(TimerTest, TimerDpcRunsAtDispatchLevelAtItsDueTime)
{
    KTIMER timer;
    KDPC dpc;
    DpcLog log;
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeInitializeDpc(&dpc, logDpc, &log);
    // 1500 ms are 96 whole ticks, so the DPC runs exactly at the due time, although the clock is
    // taken on to 5 s.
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
    // Tick 55 is at 859.375 ms and the next expiry, on tick 71, would be at 1109.375 ms, so one
    // second holds four.
    machine().advanceTime(1s);
    // The first expiry is the tick after 100 ms (the 7th); each period of
    // 250 ms (16 ticks) counts from the expiry before.
    EXPECT_EQ(log.times, (std::vector<int64_t>{(7 * kTick).count(), (23 * kTick).count(), (39 * kTick).count(),
                                               (55 * kTick).count()}));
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
    // Both waiters must be blocked first, so that the expiry has two threads to choose between.
    machine().runUntilIdle();
    LARGE_INTEGER due = relativeTime(10ms);
    KeSetTimer(&timer, due, nullptr);
    machine().advanceTime(20ms);
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    // The clock stands at 20 ms, so the new due time of 30 ms rounds up to the second tick, at
    // 31.25 ms, inside the advance to 40 ms.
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
    machine().advanceTime(kTick);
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
    // At DISPATCH_LEVEL the DPC cannot start, so the first insert stays pending and the second
    // finds it still queued. KeLowerIrql runs it before it returns.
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
    // The DPC was taken out before the IRQL falls, so lowering it finds nothing to run and the log
    // stays empty.
    KeLowerIrql(old);
    EXPECT_TRUE(log.times.empty());
}

VOID countRuns(PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<int *>(context); }

TEST_F(TimerTest, TwoTimersSharingADpcQueueItOnceWhileItWaits)
{
    // Both timers fall due, on two different ticks, while the thread holds
    // DISPATCH_LEVEL.
    KTIMER first, second;
    KDPC dpc;
    int runs = 0;
    KeInitializeTimer(&first);
    KeInitializeTimer(&second);
    KeInitializeDpc(&dpc, countRuns, &runs);
    // The first timer rounds up to tick 1 (15.625 ms) and the second, due at 16.625 ms, to tick 2
    // (31.25 ms); the stall of 40,000 microseconds passes both. The first expiry queues the DPC
    // and the second finds it queued, so it runs once, while each timer still gets its own signal.
    LARGE_INTEGER due1 = relativeTime(1ms), due2 = relativeTime(kTick + 1ms);
    KeSetTimer(&first, due1, &dpc);
    KeSetTimer(&second, due2, &dpc);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeStallExecutionProcessor(40000);
    KeLowerIrql(old);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(KeReadStateTimer(&first));
    EXPECT_TRUE(KeReadStateTimer(&second));
    EXPECT_EQ(machine().now(), Duration(40ms));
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
    // A positive due time is absolute, and 1 lies far in the past, so the timer expires inside
    // this call and its DPC runs before the call returns, without waiting for a tick. Three ticks
    // later the total is 1 + 3 = 4.
    KeSetTimerEx(&timer, longAgo, 10, &dpc);
    EXPECT_EQ(runs, 1) << "a due time already past expires at once";
    // A period of 10 ms on a 15.625 ms clock expires once on each tick.
    machine().advanceTime(3 * kTick);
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
        KeStallExecutionProcessor(1000);
        // The 100 microseconds round up to the first tick, so the DPC cannot run before then. The
        // bound turns a stall that lets nothing else run into a failed test instead of an endless
        // loop.
        ASSERT_LT(++spins, 100);
    }
    // The timer expires on the first tick (15.625 ms), inside the 16th stall.
    EXPECT_EQ(machine().now(), Duration(16ms));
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
    // The DPC needs an IRQL below DISPATCH_LEVEL and the thread spins without lowering it, so
    // neither can get on. The stall has to detect this, since the thread never blocks.
    EXPECT_TRUE(failsVerifier(
        [&] {
            while (!ran)
                KeStallExecutionProcessor(10);
        },
        "no DPC (1 queued) and no other thread can run"));
    // The failure left the thread at DISPATCH_LEVEL with the DPC still queued; lowering the IRQL
    // lets it run.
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
    // The DpcLevel variants take and release the lock without touching the IRQL, so they are for
    // code already at DISPATCH_LEVEL. Releasing inner must not lower the IRQL while lock is held.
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
    // 640 ticks of 156,250 units make 100,000,000 units of 100 ns, or 10 s. The delay starts and
    // ends on a tick, so the product matches without a remainder.
    EXPECT_EQ((ticks1.QuadPart - ticks0.QuadPart) * KeQueryTimeIncrement(), ULONGLONG(Duration(10s).count()));
    KeStallExecutionProcessor(50);
    EXPECT_EQ(machine().now(), Duration(10s) + Duration(50us));
}

// --- Clock ticks ---------------------------------------------------------------

// What waits on time: a timer, a wait's time-out, a delay.
enum class Waiter { Timer, WaitTimeout, Delay };

// A due time and the moment at which it must expire. The same case is run for a timer, a time-out
// and a delay, which must all round alike.
struct TickCase {
    const char *name;
    ULONG timeIncrement;
    Duration before;     // stalled before the due time is given: the clock between two ticks
    LONGLONG dueTime;    // as the kernel takes it: negative relative, else an interrupt time made absolute
    Duration expected;   // interrupt time of the expiry
};

void PrintTo(const TickCase &c, std::ostream *os) { *os << c.name; }

class DueTimesExpireOnTicks : public MachineTest,
                              public ::testing::WithParamInterface<std::tuple<TickCase, Waiter>> {
protected:
    // The increment has to be in the options from which the machine is built, so it is taken from
    // the test's parameter here and not set in the test body.
    sim::MachineOptions machineOptions() override
    {
        sim::MachineOptions options = testMachineOptions();
        options.timeIncrement = std::get<0>(GetParam()).timeIncrement;
        return options;
    }
};

TEST_P(DueTimesExpireOnTicks, AtTheFirstTickAtOrAfterTheDueTime)
{
    const auto &[c, waiter] = GetParam();
    // Moves the clock off a tick where the case asks for it. The stall takes microseconds, so
    // before must be a whole number of them: 5 ms become 5000.
    KeStallExecutionProcessor(static_cast<ULONG>(std::chrono::duration_cast<std::chrono::microseconds>(c.before).count()));
    LARGE_INTEGER due;
    // Absolute due times are system times, so the case's time since the start has the machine's
    // boot time added to it. Negative values pass through as relative.
    due.QuadPart = c.dueTime < 0 ? c.dueTime : machine().options().bootSystemTime + c.dueTime;
    switch (waiter) {
    case Waiter::Timer: {
        KTIMER timer;
        KDPC dpc;
        DpcLog log;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, logDpc, &log);
        KeSetTimer(&timer, due, &dpc);
        // Stops 100 ns short of the expected tick. With 5 ms stalled and kTick expected, that is
        // 156,250 - 50,000 - 1 = 106,249 units. The second advance goes past the tick and must
        // find one run.
        machine().advanceTime(c.expected - machine().now() - Duration(1));
        EXPECT_TRUE(log.times.empty()) << "expired before its tick";
        machine().advanceTime(1s);
        ASSERT_EQ(log.times.size(), 1u);
        EXPECT_EQ(Duration(log.times[0]), c.expected);
        break;
    }
    case Waiter::WaitTimeout: {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &due), STATUS_TIMEOUT);
        EXPECT_EQ(machine().now(), c.expected);
        break;
    }
    case Waiter::Delay:
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &due), STATUS_SUCCESS);
        EXPECT_EQ(machine().now(), c.expected);
        break;
    }
}

std::string tickCaseName(const ::testing::TestParamInfo<std::tuple<TickCase, Waiter>> &info)
{
    // The order must match the enumerators of Waiter, whose value is the index. A full name reads
    // MinusOneMeansTheNextTick_Delay.
    static const char *const waiters[] = {"Timer", "WaitTimeout", "Delay"};
    return std::string(std::get<0>(info.param).name) + "_" + waiters[int(std::get<1>(info.param))];
}

constexpr ULONG kHalfMillisecond = 5000;
constexpr ULONG kOneMillisecond = 10000;

INSTANTIATE_TEST_SUITE_P(
    Ticks, DueTimesExpireOnTicks,
    ::testing::Combine(
        ::testing::Values(
            TickCase{"OneMillisecondWaitsForTheFirstTick", sim::kDefaultTimeIncrement, {}, -10000, kTick},
            TickCase{"MinusOneMeansTheNextTick", sim::kDefaultTimeIncrement, {}, -1, kTick},
            TickCase{"MinusOneBetweenTicksMeansTheNextTick", sim::kDefaultTimeIncrement, 5ms, -1, kTick},
            TickCase{"ATickFromBetweenTicksEndsTwoTicksOn", sim::kDefaultTimeIncrement, 5ms, -LONGLONG(sim::kDefaultTimeIncrement),
                     2 * kTick},
            TickCase{"ExactlyOnATickEndsThere", sim::kDefaultTimeIncrement, {}, -3 * LONGLONG(sim::kDefaultTimeIncrement),
                     3 * kTick},
            TickCase{"AbsoluteBetweenTicksEndsOnTheNextTick", sim::kDefaultTimeIncrement, {}, Duration(100ms).count(),
                     7 * kTick},
            TickCase{"HalfMillisecondClock", kHalfMillisecond, 200us, -12000, Duration(1500us)},
            TickCase{"OneMillisecondClockKeepsWholeMilliseconds", kOneMillisecond, {}, -Duration(100ms).count(),
                     Duration(100ms)}),
        ::testing::Values(Waiter::Timer, Waiter::WaitTimeout, Waiter::Delay)),
    tickCaseName);

class ClockTickTest : public MachineTest {
protected:
    sim::MachineOptions machineOptions() override
    {
        sim::MachineOptions options = testMachineOptions();
        options.timeIncrement = kOneMillisecond;
        return options;
    }
};

TEST_F(ClockTickTest, TimeIncrementAndTickCountFollowTheMachinesClock)
{
    EXPECT_EQ(KeQueryTimeIncrement(), kOneMillisecond);
    KeStallExecutionProcessor(2500);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 2) << "the tick count counts whole ticks";
    EXPECT_EQ(KeQueryInterruptTime(), ULONGLONG(Duration(2500us).count()));
    // One unit of 100 ns is the shortest relative delay and takes the clock from 2.5 ms to the
    // third tick, at 3 ms. There the tick count times the increment equals the interrupt time
    // again; between ticks it falls short.
    LARGE_INTEGER next = relativeTime(Duration(1));
    KeDelayExecutionThread(KernelMode, FALSE, &next);
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 3);
    EXPECT_EQ(KeQueryInterruptTime(), ULONGLONG(ticks.QuadPart) * KeQueryTimeIncrement());
}

TEST_F(ClockTickTest, AZeroTimeOutPollsWithoutWaitingForATick)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(machine().now(), Duration(0));
}

TEST(ClockTickOptions, ATimeIncrementOutsideWhatWindowsOffersIsRefused)
{
    // Zero and the values just outside both ends of the range. The ends themselves, 5000 and the
    // default, are accepted in the tick cases above.
    for (ULONG increment : {0u, kHalfMillisecond - 1, sim::kDefaultTimeIncrement + 1}) {
        sim::MachineOptions options = testMachineOptions();
        options.timeIncrement = increment;
        EXPECT_THROW(sim::Machine machine(options), std::invalid_argument) << increment;
    }
}

TEST_F(TimerTest, TimerResolutionRequestsMakeTimersFinerUntilWithdrawn)
{
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(1, TRUE), kHalfMillisecond) << "no finer than the clock supports";
    EXPECT_EQ(KeQueryTimeIncrement(), sim::kDefaultTimeIncrement) << "the increment stays what it was at boot";
    // On the half-millisecond clock now in force 1.2 ms round up to 1.5 ms. Once the request is
    // withdrawn, the same delay starts at 1.5 ms, is due at 2.7 ms and waits for the ordinary tick
    // at 15.625 ms.
    LARGE_INTEGER delay = relativeTime(1200us);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    EXPECT_EQ(machine().now(), Duration(1500us));
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), sim::kDefaultTimeIncrement);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    EXPECT_EQ(machine().now(), kTick);
    EXPECT_EQ(ExSetTimerResolution(sim::kDefaultTimeIncrement * 2, TRUE), sim::kDefaultTimeIncrement)
        << "a coarser request leaves the clock as it is";
    ExSetTimerResolution(0, FALSE);
}

} // namespace
} // namespace tq58::test
