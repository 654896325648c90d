// The framework's power policy on a scripted USB device under the simulated
// power manager: sleep, hibernate and shutdown with the power IRPs and the
// driver's hooks in Windows' order, a vetoed sleep, wait-wake across sleep,
// selective suspend with its wake-ups, and removal while suspended. Each
// runs under several scheduler seeds and ends with nothing left behind.
#include "pnp_driver_fixture.h"

#include "drivers/framework_test_hook_log.h"
#include "framework.h"
#include "kernel/io_manager.h"
#include "kernel/power_log.h"
#include "kernel/verifier.h"
#include "kernel/wide_text.h"

#if defined(TQ58_FRAMEWORK_TEST_DRIVERS_DIR) && defined(TQ58_FRAMEWORK_TEST_INF_DIR)

namespace tq58::test {
namespace {

constexpr uint16_t kPlainProduct = 0x7E57;
// useProduct writes this id into the device descriptor. A device plugged in with it comes up with
// WakeEnabled at 1 and a wait-wake already held.
constexpr uint16_t kWakeProduct = 0x7E58;
constexpr uint16_t kIdleProduct = 0x7E59;
// The attributes byte of a USB configuration descriptor: bit 7 must be set and bit 5 announces
// remote wake-up, so 0x80 + 0x20 = 0xA0. The other products' 0x80 leaves bit 5 clear.
constexpr uint8_t kRemoteWakeAttributes = 0xA0;

// Packs hook and state into one ULONG with the macro from the driver's hook log header, so that an
// expected list can be compared directly with the log's Entries.
ULONG Hook(ULONG hook, ULONG state)
{
    return FRAMEWORK_TEST_HOOK_ENTRY(hook, state);
}
ULONG Query(DEVICE_POWER_STATE d)
{
    return Hook(FRAMEWORK_TEST_HOOK_POWER_QUERY, d);
}
ULONG Agreed(DEVICE_POWER_STATE d)
{
    return Hook(FRAMEWORK_TEST_HOOK_STATE_AGREED, d);
}
ULONG Device(DEVICE_POWER_STATE d)
{
    return Hook(FRAMEWORK_TEST_HOOK_DEVICE_POWER, d);
}
// System and device states share numbers: PowerSystemSleeping3 and PowerDeviceD3 are both 4. The
// hook number packed beside the state is what keeps System and Device entries apart.
ULONG System(SYSTEM_POWER_STATE s)
{
    return Hook(FRAMEWORK_TEST_HOOK_SYSTEM_POWER, s);
}

// Parameters: the scheduler seed and the number of processors.
class PowerSequenceTest : public FrameworkDriverUnderPnpTest,
                          public ::testing::WithParamInterface<std::tuple<uint64_t, unsigned>> {
protected:
    sim::MachineOptions machineOptions() override
    {
        return testMachineOptions(std::get<0>(GetParam()), std::get<1>(GetParam()));
    }

    void SetUp() override { FrameworkDriverUnderPnpTest::SetUp(); }

    // Replaces the fixture's device, so it has to be called before plugStarted; a device already
    // plugged in would not be affected.
    void useProduct(uint16_t product, bool remoteWake)
    {
        device_ = std::make_shared<devices::ScriptableDevice>(
            DeviceDescriptorBytes(1, 18, 0x1B3C, product),
            std::vector<std::vector<uint8_t>>{
                PlainDataConfiguration(1, 0, remoteWake ? kRemoteWakeAttributes : 0x80).build()});
    }

    // Plugs the device in and returns its instance path.
    std::u16string plugStarted()
    {
        auto info = plugAndSettle();
        EXPECT_TRUE(info.has_value());
        EXPECT_EQ(info->state, sim::PnpDeviceState::Started) << pnp_->describeDeviceTree();
        return info ? info->instancePath : std::u16string();
    }

    // The device object attached directly above the bus's PDO. It is looked up on every call and
    // exists only while the device is plugged in and its driver attached, so context() and
    // hooks(), which build on it, must not be used after a removal.
    PDEVICE_OBJECT fdo() const { return hc_->pdo(port_)->AttachedDevice; }
    DeviceContext *context() const { return static_cast<DeviceContext *>(fdo()->DeviceExtension); }
    // A reference to the driver's own record, not a copy: writing QueryStatus or Count through it
    // changes what the driver sees.
    FrameworkTestHookLog &hooks() const { return *static_cast<FrameworkTestHookLog *>(context()->DriverRecord); }
    std::vector<ULONG> hookEntries() const
    {
        return std::vector<ULONG>(hooks().Entries, hooks().Entries + hooks().Count);
    }
    // Only the count goes back to 0. Old entries stay in the array beyond the range hookEntries
    // copies, and QueryStatus keeps its value.
    void clearHooks() { hooks().Count = 0; }

    std::string name() { return sim::wide::toUtf8(pnp_->deviceByPdo(hc_->pdo(port_))->instancePath); }
    std::vector<std::string> powerLog() { return machine().component<sim::PowerLog>().entries(); }
    void clearPowerLog() { machine().component<sim::PowerLog>().clear(); }
    // Puts the instance path before each line, as the power log has it. Tests compare the whole
    // log with the result, so an extra line, even one from another device, fails them. Needs the
    // device to be present, because name() looks it up.
    std::vector<std::string> expected(std::initializer_list<const char *> lines)
    {
        std::vector<std::string> result;
        for (const char *line : lines)
            result.push_back(name() + " " + line);
        return result;
    }

    // Runs one whole power transition. For a sleep the wait covers the resume too, so the outcome
    // and both logs are complete on return. The callback runs while the system is down, which is
    // the one chance to look at the device in its low state.
    sim::PnpRequestOutcome systemPower(SYSTEM_POWER_STATE state, POWER_ACTION action,
                                       std::function<void()> whileAsleep = {})
    {
        pnp_->requestSystemPower({state, action, std::move(whileAsleep)});
        EXPECT_TRUE(pnp_->waitUntilIdle());
        return pnp_->lastRequestOutcome();
    }

    // Returns void because ASSERT_TRUE needs that. A failed wait leaves only this helper, not the
    // test, so call it as the last step.
    void removeAndExpectNothingLeft(const std::u16string &path)
    {
        pnp_->requestRemoval(path);
        ASSERT_TRUE(pnp_->waitUntilIdle());
        expectNothingLeft();
        EXPECT_FALSE(machine().verifier().failed());
    }
};

TEST_P(PowerSequenceTest, SleepQueriesSetsAndResumesInWindowsOrder)
{
    auto path = plugStarted();
    // Starting the device may already have logged entries. Both logs are emptied here so that the
    // exact comparisons below see the sleep alone.
    clearHooks();
    clearPowerLog();
    // No valid device state, so the check below also fails if the callback never runs.
    DEVICE_POWER_STATE whileAsleep = PowerDeviceUnspecified;
    EXPECT_EQ(systemPower(PowerSystemSleeping3, PowerActionSleep, [&] { whileAsleep = hc_->devicePowerState(port_); }),
              sim::PnpRequestOutcome::Done);
    // Without a handle open the device goes to D3 whatever its capabilities say.
    EXPECT_EQ(whileAsleep, PowerDeviceD3);
    EXPECT_EQ(powerLog(), expected({"QUERY_POWER S3", "QUERY_POWER D3", "SET_POWER S3", "SET_POWER D3", "SET_POWER S0",
                                    "SET_POWER D0"}));
    // The driver is asked about D2 first and agrees, but the query IRP above carries D3 alone, so
    // D3 is put to the driver as well. On the way down and on the way up, the system state hook
    // comes before the device state hook.
    EXPECT_EQ(hookEntries(),
              (std::vector<ULONG>{Query(PowerDeviceD2), Agreed(PowerDeviceD2), Query(PowerDeviceD3),
                                  Agreed(PowerDeviceD3), System(PowerSystemSleeping3), Device(PowerDeviceD3),
                                  System(PowerSystemWorking), Device(PowerDeviceD0)}));
    EXPECT_EQ(context()->CurrentDeviceState, PowerDeviceD0);
    EXPECT_EQ(context()->IoState, IO_STATE_ACCEPT);
    EXPECT_EQ(hc_->devicePowerState(port_), PowerDeviceD0);
    removeAndExpectNothingLeft(path);
}

TEST_P(PowerSequenceTest, HibernateGoesToD3AndBack)
{
    auto path = plugStarted();
    clearPowerLog();
    EXPECT_EQ(systemPower(PowerSystemHibernate, PowerActionHibernate), sim::PnpRequestOutcome::Done);
    EXPECT_EQ(powerLog(), expected({"QUERY_POWER S4", "QUERY_POWER D3", "SET_POWER S4", "SET_POWER D3", "SET_POWER S0",
                                    "SET_POWER D0"}));
    EXPECT_EQ(context()->CurrentDeviceState, PowerDeviceD0);
    removeAndExpectNothingLeft(path);
}

TEST_P(PowerSequenceTest, ShutdownStopsTheDeviceAndRefusesItsUsbRequests)
{
    auto path = plugStarted();
    clearHooks();
    clearPowerLog();
    EXPECT_EQ(systemPower(PowerSystemShutdown, PowerActionShutdownOff), sim::PnpRequestOutcome::Done);
    // The log ends at D3: no S0 or D0 follows, since the system does not resume from shutdown.
    EXPECT_EQ(powerLog(), expected({"QUERY_POWER S5", "QUERY_POWER D3", "SET_POWER S5", "SET_POWER D3"}));
    auto hooksSeen = hookEntries();
    // Guards the index below: size() is unsigned, so size() - 2 would wrap round with fewer than
    // two entries. Only the last two are compared, which leaves the query hooks before them open.
    ASSERT_GE(hooksSeen.size(), 2u);
    EXPECT_EQ(hooksSeen[hooksSeen.size() - 2], System(PowerSystemShutdown));
    EXPECT_EQ(hooksSeen.back(), Device(PowerDeviceD3));
    EXPECT_EQ(context()->CurrentSystemState, SYSTEM_STATE_SHUTDOWN);
    EXPECT_EQ(context()->UsbRequestsRefused, 1);
    // The stop deconfigured the device before it went down.
    EXPECT_EQ(setConfigurations(), (std::vector<uint16_t>{1, 0}));
    // With the system down for good, the test ends by unplugging the device instead of requesting
    // its removal.
    hc_->disconnect(port_);
    ASSERT_TRUE(pnp_->waitUntilIdle());
    expectNothingLeft();
}

TEST_P(PowerSequenceTest, VetoedSleepSendsWorkingStateToThoseQueried)
{
    auto path = plugStarted();
    // Makes the driver refuse the query. The refusal comes at the S3 stage, so no device query
    // appears in the log, yet S0 and D0 are still sent although the device never left D0.
    hooks().QueryStatus = STATUS_DEVICE_BUSY;
    clearPowerLog();
    EXPECT_EQ(systemPower(PowerSystemSleeping3, PowerActionSleep), sim::PnpRequestOutcome::Vetoed);
    EXPECT_EQ(powerLog(), expected({"QUERY_POWER S3", "SET_POWER S0", "SET_POWER D0"}));
    EXPECT_EQ(context()->CurrentDeviceState, PowerDeviceD0);
    EXPECT_EQ(context()->IoState, IO_STATE_ACCEPT);
    hooks().QueryStatus = STATUS_SUCCESS;
    removeAndExpectNothingLeft(path);
}

TEST_P(PowerSequenceTest, WaitWakeIsArmedAtStartAndCompletesOnRemoteWake)
{
    useProduct(kWakeProduct, true);
    auto path = plugStarted();
    EXPECT_EQ(context()->WakeEnabled, 1u);
    // The wait-wake is already with the bus after start, before any sleep is requested.
    EXPECT_TRUE(hc_->waitWakeHeld(port_));
    clearPowerLog();
    bool woke = false;
    EXPECT_EQ(systemPower(PowerSystemSleeping3, PowerActionSleep,
                          [&] {
                              // Wake enabled: the capabilities' D2, from which the device can wake.
                              EXPECT_EQ(hc_->devicePowerState(port_), PowerDeviceD2);
                              woke = device_->signalRemoteWake();
                          }),
              sim::PnpRequestOutcome::Done);
    EXPECT_TRUE(woke);
    EXPECT_EQ(context()->WaitWakeWoken, 1);
    EXPECT_EQ(context()->WaitWakeRequested, 0);
    EXPECT_EQ(context()->CurrentDeviceState, PowerDeviceD0);
    // The wake asked for D0 itself, besides the system's resume.
    auto log = powerLog();
    // Counts instead of comparing the whole log, which leaves open where the two D0 lines fall
    // among the others.
    EXPECT_EQ(std::count(log.begin(), log.end(), name() + " SET_POWER D0"), 2);
    removeAndExpectNothingLeft(path);
}

TEST_P(PowerSequenceTest, RemovalCancelsAnArmedWaitWake)
{
    useProduct(kWakeProduct, true);
    auto path = plugStarted();
    // The bus still holds the wait-wake IRP at this point, so the removal has to get it back
    // before the device can go.
    EXPECT_TRUE(hc_->waitWakeHeld(port_));
    removeAndExpectNothingLeft(path);
}

TEST_P(PowerSequenceTest, DeviceGoneDuringSleepIsRemovedAfterResume)
{
    auto path = plugStarted();
    // No removal is requested in this test: pulling the device during the sleep must be enough to
    // have it removed, and the sleep itself must still finish as Done.
    EXPECT_EQ(systemPower(PowerSystemSleeping3, PowerActionSleep, [&] { hc_->disconnect(port_); }),
              sim::PnpRequestOutcome::Done);
    ASSERT_TRUE(pnp_->waitUntilIdle());
    expectNothingLeft();
    EXPECT_FALSE(machine().verifier().failed());
}

// Uses the same helpers with a product that suspends when idle. GoogleTest registers parameterized
// tests by suite name, so the tests of the base class are not run again here.
class SelectiveSuspendTest : public PowerSequenceTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first; useProduct then replaces the device it leaves, before any
        // test plugs it in.
        PowerSequenceTest::SetUp();
        useProduct(kIdleProduct, true);
    }
    // Lets idle detection run until the device is suspended.
    bool suspendBy(Duration timeout = 10s)
    {
        // These tests take IdleState 3 as suspended. Returns false if that is not reached within
        // the timeout.
        return machine().runUntil([&] { return context()->IdleState == 3; }, timeout);
    }
};

TEST_P(SelectiveSuspendTest, IdleDeviceGoesToD2AndARequestBringsItBack)
{
    auto path = plugStarted();
    clearPowerLog();
    ASSERT_TRUE(suspendBy());
    EXPECT_EQ(context()->CurrentDeviceState, PowerDeviceD2);
    EXPECT_EQ(hc_->devicePowerState(port_), PowerDeviceD2);
    EXPECT_TRUE(device_->isSuspended());
    // Only the device changes state, so there is no system line and no query: a single D2 set is
    // the whole log.
    EXPECT_EQ(powerLog(), expected({"SET_POWER D2"}));

    // Emptied while the device is suspended, so the first entry afterwards comes from the wake-up
    // the open causes.
    clearHooks();
    auto &io = machine().component<sim::IoManager>();
    const UNICODE_STRING &deviceName = context()->DeviceName;
    // A UNICODE_STRING counts bytes and need not end in a null. Length 40, for example, gives 40 /
    // 2 = 20 characters.
    auto open = io.open(
        std::u16string(reinterpret_cast<const char16_t *>(deviceName.Buffer), deviceName.Length / sizeof(WCHAR)));
    ASSERT_TRUE(open->wait());
    EXPECT_EQ(open->status(), STATUS_SUCCESS);
    // The driver's D0 hook ran before the create was handled.
    EXPECT_EQ(context()->CurrentDeviceState, PowerDeviceD0);
    EXPECT_EQ(hookEntries().front(), Device(PowerDeviceD0));
    EXPECT_FALSE(device_->isSuspended());
    auto write = io.write(open->handle(), {1, 2, 3});
    ASSERT_TRUE(write->wait());
    EXPECT_EQ(write->status(), STATUS_SUCCESS);
    ASSERT_TRUE(io.close(open->handle())->wait());
    removeAndExpectNothingLeft(path);
}

// A request that arrives while the idle callback is taking the device down
// finds the device back in D0, whichever of the two gets ahead.
TEST_P(SelectiveSuspendTest, RequestDuringTheIdleCallbackIsNotLost)
{
    // Leaves the idle callback to the test, which runs it on a thread of its own below. Has to be
    // set before the device is plugged in and begins to idle.
    hc_->setIdleCallbackByTest(true);
    auto path = plugStarted();
    ASSERT_TRUE(machine().runUntil([&] { return hc_->idleRequestHeld(port_); }, 10s));
    // From here the callback and the open below run side by side, and the scheduler seed decides
    // which gets ahead.
    machine().spawnThread("hub idle callback", [&] { hc_->runIdleCallback(port_); });
    auto &io = machine().component<sim::IoManager>();
    const UNICODE_STRING &deviceName = context()->DeviceName;
    auto open = io.open(
        std::u16string(reinterpret_cast<const char16_t *>(deviceName.Buffer), deviceName.Length / sizeof(WCHAR)));
    // The time limit turns a lost request into a failed test instead of an endless wait.
    ASSERT_TRUE(open->wait(10s));
    EXPECT_EQ(open->status(), STATUS_SUCCESS);
    auto write = io.write(open->handle(), {1});
    ASSERT_TRUE(write->wait(10s));
    EXPECT_EQ(write->status(), STATUS_SUCCESS);
    EXPECT_EQ(context()->CurrentDeviceState, PowerDeviceD0);
    ASSERT_TRUE(io.close(open->handle())->wait());
    removeAndExpectNothingLeft(path);
}

TEST_P(SelectiveSuspendTest, RemoteWakeBringsTheSuspendedDeviceBack)
{
    auto path = plugStarted();
    ASSERT_TRUE(suspendBy());
    ASSERT_TRUE(hc_->waitWakeHeld(port_));
    EXPECT_TRUE(device_->signalRemoteWake());
    // The wake runs its course after the signal returns, so D0 is waited for and not checked at
    // once.
    ASSERT_TRUE(machine().runUntil([&] { return context()->CurrentDeviceState == PowerDeviceD0; }, 5s));
    EXPECT_EQ(context()->WaitWakeWoken, 1);
    EXPECT_EQ(context()->IoState, IO_STATE_ACCEPT);
    // Idle detection starts again and suspends the device once more.
    ASSERT_TRUE(suspendBy());
    removeAndExpectNothingLeft(path);
}

TEST_P(SelectiveSuspendTest, RemovalWhileSuspendedPowersUpAndLeavesSelectiveSuspendOff)
{
    auto path = plugStarted();
    ASSERT_TRUE(suspendBy());
    pnp_->requestRemoval(path);
    ASSERT_TRUE(pnp_->waitUntilIdle());
    // An orderly removal must go through from D2. Unplugging, tested next, gives the driver no
    // such chance to prepare.
    EXPECT_EQ(pnp_->lastRequestOutcome(), sim::PnpRequestOutcome::Done);
    expectNothingLeft();
    EXPECT_FALSE(machine().verifier().failed());
}

TEST_P(SelectiveSuspendTest, UnplugWhileSuspendedLeavesNothing)
{
    plugStarted();
    ASSERT_TRUE(suspendBy());
    hc_->disconnect(port_);
    ASSERT_TRUE(pnp_->waitUntilIdle());
    expectNothingLeft();
    EXPECT_FALSE(machine().verifier().failed());
}

TEST_P(SelectiveSuspendTest, SleepWhileSuspendedResumesTheDeviceFirst)
{
    auto path = plugStarted();
    ASSERT_TRUE(suspendBy());
    EXPECT_EQ(systemPower(PowerSystemSleeping3, PowerActionSleep), sim::PnpRequestOutcome::Done);
    EXPECT_EQ(context()->CurrentSystemState, PowerSystemWorking);
    // The idle cycle may have the device in another state when the sleep request returns, so D0 is
    // awaited for up to 5 seconds.
    ASSERT_TRUE(machine().runUntil([&] { return context()->CurrentDeviceState == PowerDeviceD0; }, 5s));
    removeAndExpectNothingLeft(path);
}

// Four seeds are combined with every entry of kProcessorCounts; machineOptions reads each pair.
INSTANTIATE_TEST_SUITE_P(Seeds, PowerSequenceTest,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u, 3u), kProcessorCounts));
// Needs its own instantiation as a separate suite, and gets eight seeds, twice as many orderings
// for the races between idling and requests.
INSTANTIATE_TEST_SUITE_P(Seeds, SelectiveSuspendTest,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u), kProcessorCounts));

} // namespace
} // namespace tq58::test

#endif
