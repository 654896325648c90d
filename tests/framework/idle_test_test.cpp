// The default idle test, tick by tick: the first tick after a (re)start never
// answers idle, one create between two ticks still allows idle while a second
// does not, and an open handle or a busy bit keeps the device busy.
#include "framework_internal.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tq58::test {
namespace {

struct IdleTickCase {
    const char *name;
    ULONG flags;
    ULONG openCount;
    ULONG createCount;
    bool idle;
    ULONG flagsAfter;
    ULONG createCountAfter;
};

class IdleTestTickTest : public ::testing::TestWithParam<IdleTickCase> {};

TEST_P(IdleTestTickTest, AnswersAndKeepsItsCounts)
{
    const IdleTickCase &c = GetParam();
    DeviceContext context;
    std::memset(&context, 0, sizeof context);
    context.SelectiveSuspendFlags = c.flags;
    context.OpenCount = c.openCount;
    context.CreateCount = c.createCount;
    EXPECT_EQ(IsDeviceIdle(&context) != FALSE, c.idle);
    EXPECT_EQ(context.SelectiveSuspendFlags, c.flagsAfter);
    EXPECT_EQ(context.CreateCount, c.createCountAfter);
}

constexpr ULONG kOn = SS_FLAG_ARM_TIMER | SS_FLAG_ON;

INSTANTIATE_TEST_SUITE_P(
    Ticks, IdleTestTickTest,
    ::testing::Values(IdleTickCase{"FirstTickAfterStart", kOn | SS_FLAG_TIMER_STARTED, 0, 0, false, kOn, 0},
                      IdleTickCase{"SecondTick", kOn, 0, 0, true, kOn, 0},
                      IdleTickCase{"OneCreateBetweenTicks", kOn, 0, 1, true, kOn, 0},
                      IdleTickCase{"TwoCreatesBetweenTicks", kOn, 0, 2, false, kOn, 0},
                      // The creates seen at the first tick count again at the second.
                      IdleTickCase{"CreatesKeptOverTheFirstTick", kOn | SS_FLAG_TIMER_STARTED, 0, 2, false, kOn, 2},
                      IdleTickCase{"HandleOpen", kOn, 1, 0, false, kOn, 0},
                      IdleTickCase{"Woken", kOn | SS_FLAG_WOKEN, 0, 0, false, kOn | SS_FLAG_WOKEN, 0},
                      IdleTickCase{"Stopping", kOn | SS_FLAG_REMOVAL, 0, 0, false, kOn | SS_FLAG_REMOVAL, 0},
                      IdleTickCase{"SelectiveSuspendOff", 0, 0, 0, false, 0, 0}),
    [](const ::testing::TestParamInfo<IdleTickCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test
