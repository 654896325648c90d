// The DeferredTimer: a periodic DPC-level callback, a periodic callback in
// a work item at PASSIVE_LEVEL, and cancel and stop that leave nothing
// running.
#include "stub_bus_fixture.h"

#include <chrono>

namespace tq58::test {
namespace {

struct Ticks {
    int count = 0;
    KIRQL irql = 0xFF;
};

VOID Tick(DeferredTimer *, PVOID context)
{
    auto *ticks = static_cast<Ticks *>(context);
    ++ticks->count;
    ticks->irql = KeGetCurrentIrql();
}

class DeferredTimerTest : public StubBusTest {
public:
    DeferredTimer timer{};
    Ticks ticks;
};

// Each side of the timer ticks periodically at its own IRQL until its
// cancel (DPC side) or stop (passive side), and then never again.
struct TimerSideCase {
    const char *name;
    bool passive;
    KIRQL irql;
};

class TimerSideTest : public DeferredTimerTest, public ::testing::WithParamInterface<TimerSideCase> {};

TEST_P(TimerSideTest, TicksPeriodicallyUntilEndedAndNeverAfter)
{
    if (GetParam().passive)
        InitDeferredTimer(&timer, Tick, &ticks);
    else
        InitDpcDeferredTimer(&timer, Tick, &ticks);
    ArmPeriodicTimer(&timer, 100);
    machine.advanceTime(std::chrono::milliseconds(350));
    EXPECT_EQ(3, ticks.count);
    EXPECT_EQ(GetParam().irql, ticks.irql);
    if (GetParam().passive)
        StopDeferredTimer(&timer);
    else
        CancelDeferredTimer(&timer);
    EXPECT_EQ(0, timer.InFlight);
    EXPECT_EQ(0, timer.WorkInFlight);
    machine.advanceTime(std::chrono::milliseconds(500));
    EXPECT_EQ(3, ticks.count);
}

INSTANTIATE_TEST_SUITE_P(Sides, TimerSideTest,
                         ::testing::Values(TimerSideCase{"dpc", false, DISPATCH_LEVEL},
                                           TimerSideCase{"work_item", true, PASSIVE_LEVEL}),
                         [](const ::testing::TestParamInfo<TimerSideCase> &info) {
                             return std::string(info.param.name);
                         });

// On one processor a DPC queued by an expired timer cannot run while the
// canceller spins at DISPATCH_LEVEL: here another DPC, queued just before
// it, cancels the timer. The cancel must take the queued DPC off the queue
// rather than wait for it.
struct CancelFromDpc {
    DeferredTimer *timer = nullptr;
    LONG inFlightAfterCancel = -1;
};

VOID CancelTimerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *cancel = static_cast<CancelFromDpc *>(context);
    CancelDeferredTimer(cancel->timer);
    cancel->inFlightAfterCancel = cancel->timer->InFlight;
}

TEST_F(DeferredTimerTest, CancelFromADpcRemovesTheTimersQueuedDpc)
{
    CancelFromDpc cancel;
    cancel.timer = &timer;
    KTIMER canceller;
    KDPC cancellerDpc;
    KeInitializeTimer(&canceller);
    KeInitializeDpc(&cancellerDpc, CancelTimerDpc, &cancel);
    LARGE_INTEGER due;
    due.QuadPart = -100 * 10000;
    KeSetTimer(&canceller, due, &cancellerDpc);

    InitDpcDeferredTimer(&timer, Tick, &ticks);
    ArmPeriodicTimer(&timer, 100);
    machine.advanceTime(std::chrono::milliseconds(150));

    EXPECT_EQ(0, cancel.inFlightAfterCancel);
    EXPECT_EQ(0, ticks.count);
    machine.advanceTime(std::chrono::milliseconds(500));
    EXPECT_EQ(0, ticks.count);
}

// A work callback that is still running when the timer is stopped: the stop
// returns only after it has finished, and lets 100 ms more pass.
struct SlowWork {
    bool started = false;
    bool finished = false;
};

VOID SlowWorkCallback(DeferredTimer *, PVOID context)
{
    auto *work = static_cast<SlowWork *>(context);
    work->started = true;
    LARGE_INTEGER delay;
    delay.QuadPart = -50 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    work->finished = true;
}

TEST_F(DeferredTimerTest, StopWaitsForARunningWorkItem)
{
    SlowWork work;
    InitDeferredTimer(&timer, SlowWorkCallback, &work);
    ArmPeriodicTimer(&timer, 100);
    machine.advanceTime(std::chrono::milliseconds(110));
    ASSERT_TRUE(work.started);
    ASSERT_FALSE(work.finished);
    sim::Duration before = machine.now();
    StopDeferredTimer(&timer);
    EXPECT_TRUE(work.finished);
    EXPECT_EQ(0, timer.WorkInFlight);
    EXPECT_GE(machine.now() - before, std::chrono::milliseconds(140));
}

TEST_F(DeferredTimerTest, StoppingATimerNeverArmedReturnsAtOnce)
{
    InitDeferredTimer(&timer, Tick, &ticks);
    sim::Duration before = machine.now();
    StopDeferredTimer(&timer);
    EXPECT_LT(machine.now() - before, std::chrono::milliseconds(1));
    // Nor does one that was never set up at all.
    DeferredTimer zeroed{};
    StopDeferredTimer(&zeroed);
    CancelDeferredTimer(&zeroed);
    EXPECT_EQ(0, ticks.count);
}

} // namespace
} // namespace tq58::test
