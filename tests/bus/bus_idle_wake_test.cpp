// The composite device's own wait-wake as it suspends by idle: asked for
// before it goes down when a child waits to be woken and none is out, not
// asked for when no child is armed or one is out already, a request the
// hub refuses or that cannot be made leaving the suspend to go on, and a
// remote wake that brings the composite device and every child back; and a
// child's cancel and a remote wake racing the suspend, on one and on two
// processors under a sweep of scheduler seeds. The test speaks for the children's function
// drivers.
#include "child_idle_fixture.h"

#include "bus_power_fixture.h"
#include "kernel/io_objects.h"
#include "kernel/pool.h"
#include "kernel/verifier.h"

namespace tq58::test {
namespace {

const std::string kParentName = "USB\\VID_1B3C&PID_0A25\\358005800000001 ";

// A child's idle request that notes, as it completes, the D-state the hub
// keeps for the composite device.
struct WatchedIdleRequest {
    USB_IDLE_CALLBACK_INFO info{};
    ChildIdleRequest callback;
    SentRequest sent;
    usb::HostController *controller = nullptr;
    uint32_t port = 0;
    DEVICE_POWER_STATE hubStateAtCompletion = PowerDeviceUnspecified;
};

NTSTATUS NoteHubStateAtCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto *watched = static_cast<WatchedIdleRequest *>(context);
    watched->hubStateAtCompletion = watched->controller->devicePowerState(watched->port);
    return RecordCompletion(device, irp, &watched->sent);
}

class BusIdleWakeTest : public ChildIdleTest {
protected:
    void SetUp() override
    {
        ChildIdleTest::SetUp();
        installBusPackage({"HKR,,AllowRemoteWakeup,0x00010001,1", "HKR,,EnableSelectiveSuspend,0x00010001,3"});
        controller().setIdleCallbackByTest(true);
        port_ = plugModel(vendorCompositeDevice());
        for (const char16_t *function : {u"Mi_00", u"Mi_01"})
            children_.push_back(child(function));
        for (PDEVICE_OBJECT device : children_)
            ASSERT_NE(device, nullptr);
        ASSERT_NO_FATAL_FAILURE(startAllChildren());
        ASSERT_EQ(busContext()->WakeEnabled, 2);
    }

    void TearDown() override
    {
        waitWakes_.clear();
        watched_.clear();
        ChildIdleTest::TearDown();
    }

    // A child's function driver arms wait-wake.
    SentRequest &armChild(size_t index)
    {
        std::unique_ptr<SentRequest> &sent = waitWakes_.emplace_back();
        PDEVICE_OBJECT device = children_[index];
        machine().spawnThread("function driver wait-wake", [&sent, device] {
            sent = SendPowerIrp(device, IRP_MN_WAIT_WAKE, 0, PowerSystemSleeping3);
        });
        EXPECT_TRUE(machine().runUntil([&] { return sent != nullptr; }, 1s));
        return *sent;
    }

    // Runs what with the kernel out of IRPs for one power request: the
    // test's own IRPs are not the kernel's.
    void withoutOnePowerIrp(const std::function<void()> &what)
    {
        int rule = machine().pool().addFaultRule({.tag = sim::kIrpPoolTag, .owner = "kernel", .maxFailures = 1});
        what();
        machine().pool().removeFaultRule(rule);
    }

    // The child's request is held, but the bus device could not ask for
    // its own wait-wake.
    SentRequest &armChildWithoutBusWaitWake(size_t index)
    {
        SentRequest *sent = nullptr;
        withoutOnePowerIrp([&] { sent = &armChild(index); });
        EXPECT_EQ(sent->returned, STATUS_PENDING);
        EXPECT_FALSE(sent->done);
        EXPECT_EQ(bus()->WaitWakeChildCount, 1);
        EXPECT_EQ(busContext()->WaitWakeRequested, 0);
        EXPECT_FALSE(controller().waitWakeHeld(port_));
        return *sent;
    }

    // That, and both children idle: the composite device's idle request
    // waits for the hub's callback.
    SentRequest &armChildAndIdleBoth()
    {
        SentRequest &wake = armChildWithoutBusWaitWake(0);
        submit(0);
        submit(1);
        EXPECT_TRUE(controller().idleRequestHeld(port_));
        return wake;
    }

    WatchedIdleRequest &submitWatched(size_t index)
    {
        WatchedIdleRequest &watched = *watched_.emplace_back(std::make_unique<WatchedIdleRequest>());
        watched.callback.child = children_[index];
        watched.info.IdleCallback = ChildIdleCallback;
        watched.info.IdleContext = &watched.callback;
        watched.controller = &controller();
        watched.port = port_;
        PDEVICE_OBJECT device = children_[index];
        machine().spawnThread("function driver", [&watched, device] {
            PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
            next->Parameters.DeviceIoControl.Type3InputBuffer = &watched.info;
            next->Parameters.DeviceIoControl.InputBufferLength = sizeof(watched.info);
            IoSetCompletionRoutine(irp, NoteHubStateAtCompletion, &watched, TRUE, TRUE, TRUE);
            watched.sent.irp = irp;
            watched.sent.returned = IoCallDriver(device, irp);
        });
        EXPECT_TRUE(machine().runUntil([&] { return watched.sent.irp != nullptr; }, 1s));
        return watched;
    }

    std::vector<std::string> busWaitWakesLogged()
    {
        std::vector<std::string> entries;
        for (const std::string &entry : machine().component<sim::PowerLog>().entries())
            if (entry.rfind(kParentName, 0) == 0)
                entries.push_back(entry.substr(kParentName.size()));
        return entries;
    }

    LONG heldWaitWakes()
    {
        LONG held = 0;
        for (size_t index = 0; index < children_.size(); ++index)
            held += record(index)->WaitWakeIrp != nullptr ? 1 : 0;
        return held;
    }

    void expectSuspendedByIdle()
    {
        EXPECT_EQ(controller().devicePowerState(port_), PowerDeviceD2);
        EXPECT_EQ(busContext()->CurrentDeviceState, PowerDeviceD2);
        EXPECT_EQ(busContext()->IdleState, IDLE_STATE_SUSPENDED);
    }

    // The children's drivers, their idle requests back, power them up and
    // idle again: the composite device suspends once more.
    void expectSuspendedAgainOnTheNextIdle()
    {
        requests_.clear();
        for (size_t index = 0; index < children_.size(); ++index)
            setChildPower(index, PowerDeviceD0);
        EXPECT_EQ(busContext()->IdleState, IDLE_STATE_NONE);
        submit(0);
        submit(1);
        expectSuspendedWithin(20s);
    }

    std::vector<std::unique_ptr<SentRequest>> waitWakes_;
    std::vector<std::unique_ptr<WatchedIdleRequest>> watched_;
};

// The bus device's power requests of one suspension, as the power log has
// them: its wait-wake goes to the hub before the composite device leaves
// D0, and the remote wake brings it back, ends the child's wait-wake with
// success and hands the children their idle requests only once the
// composite device is in D0.
TEST_F(BusIdleWakeTest, IdleCallbackAsksForTheBusWaitWakeAndARemoteWakeBringsEveryChildBack)
{
    SentRequest &wake = armChildWithoutBusWaitWake(0);
    machine().component<sim::PowerLog>().clear();
    WatchedIdleRequest &first = submitWatched(0);
    WatchedIdleRequest &second = submitWatched(1);
    ASSERT_TRUE(controller().idleRequestHeld(port_));
    runHubIdleCallback();
    expectSuspendedByIdle();
    EXPECT_EQ(busWaitWakesLogged(), (std::vector<std::string>{"WAIT_WAKE S3", "SET_POWER D2"}));
    EXPECT_TRUE(controller().waitWakeHeld(port_));
    EXPECT_EQ(busContext()->WaitWakeRequested, 1);
    EXPECT_FALSE(wake.done);

    bool pending = false;
    machine().spawnThread("remote wake", [&] { pending = controller().signalWake(port_); });
    ASSERT_TRUE(machine().runUntil([&] { return first.sent.done && second.sent.done; }, 10s));
    machine().runUntilIdle();
    EXPECT_TRUE(pending);
    EXPECT_EQ(controller().devicePowerState(port_), PowerDeviceD0);
    EXPECT_EQ(busContext()->CurrentDeviceState, PowerDeviceD0);
    ASSERT_TRUE(wake.done);
    EXPECT_EQ(wake.status, STATUS_SUCCESS);
    for (WatchedIdleRequest *request : {&first, &second}) {
        EXPECT_EQ(request->callback.calls, 1);
        EXPECT_EQ(request->sent.status, STATUS_SUCCESS);
        // Handed back not by the idle request's completion, whose status a
        // wake does not pass on, but by the composite device's return to D0.
        EXPECT_EQ(request->hubStateAtCompletion, PowerDeviceD0);
    }
    EXPECT_EQ(bus()->WaitWakeChildCount, 0);
    EXPECT_EQ(heldWaitWakes(), 0);
    expectNoRequestHeld();

    expectSuspendedAgainOnTheNextIdle();
    EXPECT_FALSE(machine().verifier().failed());
    unplugAndExpectNothingLeft(port_);
}

// The composite device asks for no wait-wake as it suspends: no child
// waits to be woken, or the one a child's request asked for is out.
class NoBusWaitWakeTest : public BusIdleWakeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoBusWaitWakeTest, AsTheCompositeDeviceSuspends)
{
    bool armed = GetParam();
    if (armed) {
        EXPECT_FALSE(armChild(1).done);
        ASSERT_TRUE(controller().waitWakeHeld(port_));
    }
    machine().component<sim::PowerLog>().clear();
    submit(0);
    submit(1);
    runHubIdleCallback();
    expectSuspendedByIdle();
    EXPECT_EQ(busWaitWakesLogged(), std::vector<std::string>{"SET_POWER D2"});
    EXPECT_EQ(controller().waitWakeHeld(port_), armed);
    EXPECT_EQ(busContext()->WaitWakeRequested, armed ? 1 : 0);
    EXPECT_EQ(bus()->WaitWakeChildCount, armed ? 1 : 0);
    unplugAndExpectNothingLeft(port_);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoBusWaitWakeTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &info) {
    return std::string(info.param ? "OneAlreadyOut" : "NoChildArmed");
});

// The bus device's wait-wake fails as it suspends: the hub refuses it, or
// the kernel has no IRP for it. Its requested flag goes back and the
// composite device still suspends; a refused request ends the child's
// with the hub's status, one never made leaves it held for the next.
struct FailedWaitWakeCase {
    const char *name;
    NTSTATUS hubRefusal; // STATUS_SUCCESS: the kernel has no IRP instead
};

class FailedBusWaitWakeTest : public BusIdleWakeTest, public ::testing::WithParamInterface<FailedWaitWakeCase> {};

TEST_P(FailedBusWaitWakeTest, LeavesTheSuspendToGoOn)
{
    const FailedWaitWakeCase &c = GetParam();
    SentRequest &wake = armChildAndIdleBoth();
    if (c.hubRefusal != STATUS_SUCCESS) {
        controller().refuseWaitWake(port_, c.hubRefusal);
        runHubIdleCallback();
    } else {
        withoutOnePowerIrp([&] { runHubIdleCallback(); });
    }
    expectSuspendedByIdle();
    EXPECT_EQ(busContext()->WaitWakeRequested, 0);
    EXPECT_FALSE(controller().waitWakeHeld(port_));
    EXPECT_EQ(wake.done, c.hubRefusal != STATUS_SUCCESS);
    if (wake.done) {
        EXPECT_EQ(wake.status, c.hubRefusal);
    }
    EXPECT_EQ(bus()->WaitWakeChildCount, wake.done ? 0 : 1);
    EXPECT_EQ(heldWaitWakes(), wake.done ? 0 : 1);

    // A child busy again still brings the composite device back.
    machine().spawnThread("function driver", [&] { IoCancelIrp(requests_[0]->sent->irp); });
    ASSERT_TRUE(completed(*requests_[0]));
    ASSERT_TRUE(machine().runUntil([&] { return busContext()->CurrentDeviceState == PowerDeviceD0; }, 5s));
    EXPECT_EQ(controller().devicePowerState(port_), PowerDeviceD0);
    EXPECT_FALSE(machine().verifier().failed());
    unplugAndExpectNothingLeft(port_);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedBusWaitWakeTest,
                         ::testing::Values(FailedWaitWakeCase{"HubRefuses", STATUS_NOT_SUPPORTED},
                                           FailedWaitWakeCase{"NoIrp", STATUS_SUCCESS}),
                         [](const ::testing::TestParamInfo<FailedWaitWakeCase> &info) {
                             return std::string(info.param.name);
                         });

// Races with the composite device's suspend. Parameters: processors and
// seed.
class SuspendRaceTest : public BusIdleWakeTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }
};

// The child's driver cancels its wait-wake while the composite device
// suspends and asks for its own: the child's request ends once, cancelled,
// what stays held is what is counted, and nothing is left to wake.
TEST_P(SuspendRaceTest, ChildCancelRacingTheBusWaitWakeEndsOnce)
{
    SentRequest &wake = armChildAndIdleBoth();
    bool ran = false;
    machine().spawnThread("hub idle callback", [&] {
        EXPECT_TRUE(controller().runIdleCallback(port_));
        ran = true;
    });
    machine().spawnThread("function driver cancel", [&] { IoCancelIrp(wake.irp); });
    ASSERT_TRUE(machine().runUntil([&] { return ran && wake.done; }, 10s));
    machine().runUntilIdle();
    EXPECT_EQ(wake.status, STATUS_CANCELLED);
    EXPECT_EQ(bus()->WaitWakeChildCount, 0);
    EXPECT_EQ(heldWaitWakes(), 0);
    // Nobody is left to wake.
    EXPECT_FALSE(controller().waitWakeHeld(port_));
    EXPECT_EQ(busContext()->WaitWakeRequested, 0);
    if (controller().devicePowerState(port_) == PowerDeviceD2) {
        expectSuspendedByIdle();
        for (auto &request : requests_)
            EXPECT_FALSE(request->sent->done);
    } else {
        // The bus device's wait-wake, cancelled once the composite device
        // was down, brought it back: the children get their requests back
        // and the next idle time suspends it again.
        EXPECT_EQ(busContext()->CurrentDeviceState, PowerDeviceD0);
        for (auto &request : requests_) {
            ASSERT_TRUE(completed(*request));
            EXPECT_EQ(request->sent->status, STATUS_SUCCESS);
        }
        expectSuspendedAgainOnTheNextIdle();
    }
    EXPECT_FALSE(machine().verifier().failed());
    unplugAndExpectNothingLeft(port_);
}

// The handset signals remote wake while the composite device suspends:
// a wake that finds the bus device's wait-wake out, however early, brings
// the composite device back with every child's request ended; one that
// finds none leaves it suspended with its wait-wake out for the next.
TEST_P(SuspendRaceTest, RemoteWakeRacingTheSuspendIsNeverLost)
{
    SentRequest &wake = armChildAndIdleBoth();
    bool ran = false;
    bool signalled = false;
    bool pending = false;
    machine().spawnThread("hub idle callback", [&] {
        EXPECT_TRUE(controller().runIdleCallback(port_));
        ran = true;
    });
    machine().spawnThread("remote wake", [&] {
        pending = controller().signalWake(port_);
        signalled = true;
    });
    ASSERT_TRUE(machine().runUntil([&] { return ran && signalled; }, 10s));
    machine().runUntilIdle();
    if (!pending) {
        expectSuspendedByIdle();
        ASSERT_TRUE(controller().waitWakeHeld(port_));
        EXPECT_FALSE(wake.done);
        machine().spawnThread("remote wake", [&] { pending = controller().signalWake(port_); });
        machine().runUntilIdle();
        ASSERT_TRUE(pending);
    }
    ASSERT_TRUE(machine().runUntil([&] { return busContext()->CurrentDeviceState == PowerDeviceD0; }, 10s));
    EXPECT_EQ(controller().devicePowerState(port_), PowerDeviceD0);
    ASSERT_TRUE(wake.done);
    EXPECT_TRUE(wake.status == STATUS_SUCCESS || wake.status == STATUS_CANCELLED) << std::hex << wake.status;
    for (auto &request : requests_)
        ASSERT_TRUE(completed(*request));
    expectNoRequestHeld();
    EXPECT_EQ(bus()->WaitWakeChildCount, 0);
    expectSuspendedAgainOnTheNextIdle();
    EXPECT_FALSE(machine().verifier().failed());
    unplugAndExpectNothingLeft(port_);
}

INSTANTIATE_TEST_SUITE_P(Sweep, SuspendRaceTest,
                         ::testing::Combine(::testing::Values(1u, 2u), ::testing::Range<uint64_t>(0, 128)));

} // namespace
} // namespace tq58::test
