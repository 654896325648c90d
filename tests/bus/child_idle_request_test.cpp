// The children's idle notification requests as the bus driver holds them:
// the handset's three children started by the test, which speaks for their
// function drivers, and the composite device's own idle request at the
// hub. The composite device idles only with every started child's request
// held and the hold-off over; a child that refuses, is cancelled or goes
// ends with the status it is owed and the composite device back in D0.
#include "child_idle_fixture.h"

namespace tq58::test {
namespace {

class ChildIdleRequestTest : public ChildIdleTest {
protected:
    void SetUp() override
    {
        ChildIdleTest::SetUp();
        installBusPackage({"HKR,,EnableSelectiveSuspend,0x00010001,3"});
        controller().setIdleCallbackByTest(true);
        plugHandset();
        for (const char16_t *function : {u"Mi_00", u"Mi_02", u"Mi_04"})
            children_.push_back(child(function));
        ASSERT_EQ(children_.size(), 3u);
        for (PDEVICE_OBJECT device : children_)
            ASSERT_NE(device, nullptr);
    }

    // Suspends the composite device with every child's request held and
    // every child in D2.
    void suspendAllChildren()
    {
        startAllChildren();
        for (size_t index = 0; index < children_.size(); ++index)
            submit(index);
        runHubIdleCallback();
        ASSERT_EQ(controller().devicePowerState(port_), PowerDeviceD2);
    }

    // An idle request of child 0 that the test does not expect the bus
    // driver to hold.
    std::unique_ptr<SentRequest> sendUnheldRequest(PUSB_IDLE_CALLBACK_INFO info, ULONG inputLength)
    {
        return send(children_[0], IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, [&](PIO_STACK_LOCATION next) {
            next->Parameters.DeviceIoControl.Type3InputBuffer = info;
            next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        });
    }
};

TEST_F(ChildIdleRequestTest, LastStartedChildsRequestSendsTheCompositeDevicesAtOnce)
{
    startAllChildren();
    submit(0);
    submit(1);
    EXPECT_FALSE(controller().idleRequestHeld(port_));
    EXPECT_EQ(bus()->IdleReadyChildCount, 2);
    // Idle ticks change nothing while one started child is busy.
    machine().advanceTime(20s);
    EXPECT_FALSE(controller().idleRequestHeld(port_));
    submit(2);
    EXPECT_TRUE(controller().idleRequestHeld(port_));
    EXPECT_EQ(busContext()->IdleState, IDLE_STATE_SUBMITTED);
    for (auto &request : requests_)
        EXPECT_EQ(request->sent->returned, STATUS_PENDING);

    runHubIdleCallback();
    EXPECT_EQ(controller().devicePowerState(port_), PowerDeviceD2);
    EXPECT_EQ(busContext()->IdleState, IDLE_STATE_SUSPENDED);
    for (size_t index = 0; index < children_.size(); ++index) {
        EXPECT_EQ(requests_[index]->calls, 1);
        EXPECT_EQ(childContext(index)->CurrentDeviceState, PowerDeviceD2);
        EXPECT_FALSE(requests_[index]->sent->done);
    }
    unplugAndExpectNothingLeft(port_);
}

// A child created but never started holds the composite device off for
// 30000 / SSIdleDetectionInterval idle ticks: six with the default 5000 ms.
TEST_F(ChildIdleRequestTest, ChildWaitingToStartHoldsTheCompositeDeviceOffForSixTicks)
{
    ASSERT_EQ(bus()->IdleHoldOff, 6u);
    Duration plugged = machine().now();
    ASSERT_EQ(sendPnp(children_[0], IRP_MN_START_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(sendPnp(children_[1], IRP_MN_START_DEVICE), STATUS_SUCCESS);
    submit(0);
    submit(1);
    EXPECT_FALSE(controller().idleRequestHeld(port_));
    // The children's own requests do not count the hold-off down.
    EXPECT_EQ(bus()->IdleHoldOff, 6u);
    ASSERT_TRUE(machine().runUntil([&] { return controller().idleRequestHeld(port_); }, 60s));
    Duration waited = machine().now() - plugged;
    EXPECT_GT(waited, 6 * 5s) << "sent after " << waited.count() / 10000 << " ms";
    EXPECT_LE(waited, 7 * 5s) << "sent after " << waited.count() / 10000 << " ms";
    EXPECT_EQ(bus()->IdleHoldOff, 0u);
    unplugAndExpectNothingLeft(port_);
}

// A child whose function driver failed to start gets its removal: it is
// not counted among the started children, and after the hold-off the
// others suspend the composite device.
TEST_F(ChildIdleRequestTest, ChildWhoseDriverFailedToStartDoesNotKeepTheCompositeDeviceAwake)
{
    startAllChildren();
    ASSERT_EQ(sendPnp(children_[2], IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    submit(0);
    submit(1);
    EXPECT_FALSE(controller().idleRequestHeld(port_));
    EXPECT_EQ(bus()->IdleHoldOff, 6u);
    expectSuspendedWithin(60s);
    unplugAndExpectNothingLeft(port_);
}

// A child whose driver does not power down in its idle callback leaves the
// composite device in D0, and every child gets its request back: the one
// that refused with STATUS_CANCELLED, those that went down with
// STATUS_SUCCESS. The composite device's request, whose callback has run,
// is given up so that the next idle time sends another.
TEST_F(ChildIdleRequestTest, ChildThatRefusesToSuspendLeavesTheCompositeDeviceInD0)
{
    startAllChildren();
    submit(0);
    submit(1, false);
    submit(2);
    ASSERT_TRUE(controller().idleRequestHeld(port_));
    runHubIdleCallback();
    EXPECT_EQ(controller().devicePowerState(port_), PowerDeviceD0);
    EXPECT_EQ(busContext()->CurrentDeviceState, PowerDeviceD0);
    for (auto &request : requests_) {
        ASSERT_TRUE(completed(*request));
        EXPECT_EQ(request->calls, 1);
    }
    EXPECT_EQ(requests_[0]->sent->status, STATUS_SUCCESS);
    EXPECT_EQ(requests_[1]->sent->status, STATUS_CANCELLED);
    EXPECT_EQ(requests_[2]->sent->status, STATUS_SUCCESS);
    expectNoRequestHeld();
    ASSERT_TRUE(machine().runUntil([&] { return !controller().idleRequestHeld(port_); }, 5s));
    EXPECT_EQ(busContext()->IdleState, IDLE_STATE_NONE);
    EXPECT_EQ(busContext()->IdleRequestPending, 0u);

    // The children come back and idle again; this time all go down.
    for (size_t index = 0; index < children_.size(); ++index)
        setChildPower(index, PowerDeviceD0);
    requests_.clear();
    for (size_t index = 0; index < children_.size(); ++index)
        submit(index);
    expectSuspendedWithin(20s);
    unplugAndExpectNothingLeft(port_);
}

// Cancelling one child's held request cancels the composite device's idle
// request and powers the suspended composite device up; the other
// children's requests stay held for the next idle time.
TEST_F(ChildIdleRequestTest, CancelOfAHeldRequestPowersTheSuspendedCompositeDeviceUp)
{
    startAllChildren();
    for (size_t index = 0; index < children_.size(); ++index)
        submit(index);
    runHubIdleCallback();
    ASSERT_EQ(controller().devicePowerState(port_), PowerDeviceD2);
    machine().spawnThread("function driver", [&] { IoCancelIrp(requests_[0]->sent->irp); });
    ASSERT_TRUE(completed(*requests_[0]));
    EXPECT_EQ(requests_[0]->sent->status, STATUS_CANCELLED);
    ASSERT_TRUE(machine().runUntil([&] { return controller().devicePowerState(port_) == PowerDeviceD0; }, 5s));
    ASSERT_TRUE(machine().runUntil([&] { return busContext()->CurrentDeviceState == PowerDeviceD0; }, 5s));
    EXPECT_FALSE(controller().idleRequestHeld(port_));
    unplugAndExpectNothingLeft(port_);
}

// A child busy again before the hub asked: the composite device's pending
// idle request is cancelled, and once the child is idle again the next idle
// time sends a new one.
TEST_F(ChildIdleRequestTest, CancelBeforeTheHubAskedLetsTheNextIdleTimeSuspend)
{
    startAllChildren();
    for (size_t index = 0; index < children_.size(); ++index)
        submit(index);
    ASSERT_TRUE(controller().idleRequestHeld(port_));
    machine().spawnThread("function driver", [&] { IoCancelIrp(requests_[0]->sent->irp); });
    ASSERT_TRUE(completed(*requests_[0]));
    EXPECT_EQ(requests_[0]->sent->status, STATUS_CANCELLED);
    ASSERT_TRUE(machine().runUntil([&] { return !controller().idleRequestHeld(port_); }, 5s));
    EXPECT_EQ(controller().devicePowerState(port_), PowerDeviceD0);
    // The other children stay held for the next request.
    EXPECT_FALSE(requests_[1]->sent->done);
    EXPECT_FALSE(requests_[2]->sent->done);
    EXPECT_EQ(busContext()->IdleState, IDLE_STATE_NONE);

    submit(0);
    expectSuspendedWithin(20s);
    unplugAndExpectNothingLeft(port_);
}

// A child's driver going away while the composite device is suspended
// powers its child up first: the composite device comes back, every child
// gets its request back, and the children left suspend it again once the
// hold-off of the removal is over.
TEST_F(ChildIdleRequestTest, RemovalOfAChildWhileSuspendedBringsTheCompositeDeviceBack)
{
    ASSERT_NO_FATAL_FAILURE(suspendAllChildren());
    setChildPower(2, PowerDeviceD0);
    ASSERT_EQ(sendPnp(children_[2], IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(sendPnp(children_[2], IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_TRUE(machine().runUntil([&] { return controller().devicePowerState(port_) == PowerDeviceD0; }, 5s));
    for (auto &request : requests_) {
        ASSERT_TRUE(completed(*request));
        EXPECT_EQ(request->sent->status, STATUS_SUCCESS);
    }
    expectNoRequestHeld();

    setChildPower(0, PowerDeviceD0);
    setChildPower(1, PowerDeviceD0);
    submit(0);
    submit(1);
    EXPECT_FALSE(controller().idleRequestHeld(port_));
    // The query-remove and the removal each added six idle ticks.
    EXPECT_EQ(bus()->IdleHoldOff, 12u);
    expectSuspendedWithin(90s);
    unplugAndExpectNothingLeft(port_);
}

// Unplugged while suspended: no held request outlives its child device,
// although the removal of the bus device has ended its selective suspend
// before its children go.
TEST_F(ChildIdleRequestTest, UnplugWhileSuspendedCompletesEveryHeldRequest)
{
    ASSERT_NO_FATAL_FAILURE(suspendAllChildren());
    unplugAndExpectNothingLeft(port_);
    for (auto &request : requests_)
        EXPECT_TRUE(request->sent->done);
}

// A child that set itself to D2 with its request held, surprise-removed:
// its request completes with STATUS_DELETE_PENDING, the others' (held, not
// yet suspended) with STATUS_SUCCESS, and later requests are refused.
TEST_F(ChildIdleRequestTest, SurpriseRemovalOfASuspendedChildCompletesItsRequestDeletePending)
{
    startAllChildren();
    for (size_t index = 0; index < children_.size(); ++index)
        submit(index);
    ASSERT_TRUE(controller().idleRequestHeld(port_));
    setChildPower(1, PowerDeviceD2);
    ASSERT_EQ(sendPnp(children_[1], IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    for (auto &request : requests_)
        ASSERT_TRUE(completed(*request));
    EXPECT_EQ(requests_[0]->sent->status, STATUS_SUCCESS);
    EXPECT_EQ(requests_[1]->sent->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(requests_[2]->sent->status, STATUS_SUCCESS);
    expectNoRequestHeld();
    USB_IDLE_CALLBACK_INFO info{ChildIdleCallback, nullptr};
    auto later = sendUnheldRequest(&info, sizeof(info));
    ASSERT_TRUE(later && later->done);
    EXPECT_EQ(later->status, STATUS_INVALID_DEVICE_STATE);
    unplugAndExpectNothingLeft(port_);
}

// A child's Plug and Play request finds the composite device back in D0,
// as any request does; a relations query, which the manager sends at any
// time, leaves it suspended.
TEST_F(ChildIdleRequestTest, ChildPnpRequestWakesTheSuspendedCompositeDevice)
{
    ASSERT_NO_FATAL_FAILURE(suspendAllChildren());
    sendPnp(children_[0], IRP_MN_QUERY_DEVICE_RELATIONS);
    EXPECT_EQ(controller().devicePowerState(port_), PowerDeviceD2);
    EXPECT_EQ(sendPnp(children_[0], IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(controller().devicePowerState(port_), PowerDeviceD0);
    EXPECT_EQ(busContext()->CurrentDeviceState, PowerDeviceD0);
    EXPECT_EQ(sendPnp(children_[0], IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    unplugAndExpectNothingLeft(port_);
}

// A request the bus driver cannot hold leaves the child's held state as it
// was: each case first holds one request of child 0 when asked to.
struct RefusedCase {
    const char *name;
    bool holdFirst;
    bool started;
    ULONG inputLength;
    bool withCallbackRecord;
    NTSTATUS expected;
};

class RefusedIdleRequestTest : public ChildIdleRequestTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedIdleRequestTest, IsCompletedWithItsStatus)
{
    const RefusedCase &c = GetParam();
    if (c.started)
        startAllChildren();
    if (c.holdFirst)
        submit(0);
    USB_IDLE_CALLBACK_INFO info{ChildIdleCallback, nullptr};
    std::unique_ptr<SentRequest> sent = sendUnheldRequest(c.withCallbackRecord ? &info : nullptr, c.inputLength);
    ASSERT_TRUE(sent && sent->done);
    EXPECT_EQ(sent->status, c.expected);
    EXPECT_EQ(bus()->IdleReadyChildCount, c.holdFirst ? 1 : 0);
    EXPECT_EQ(record(0)->IdleFlag, c.holdFirst ? 1u : 0u);
    EXPECT_EQ(record(0)->IdleIrp, c.holdFirst ? requests_[0]->sent->irp : nullptr);
    unplugAndExpectNothingLeft(port_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedIdleRequestTest,
    ::testing::Values(RefusedCase{"ShortInput", false, true, 15, true, STATUS_INVALID_PARAMETER},
                      RefusedCase{"NoCallbackRecord", false, true, 16, false, STATUS_INVALID_PARAMETER},
                      RefusedCase{"ChildNotStarted", false, false, 16, true, STATUS_INVALID_DEVICE_STATE},
                      RefusedCase{"SecondFromOneChild", true, true, 16, true, STATUS_DEVICE_BUSY}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test

namespace tq58::test {
namespace {

// A function driver cancelling its idle request while the bus driver is
// still taking it: whichever gets ahead, the request completes with
// STATUS_CANCELLED and leaves nothing held, and the child's next request is
// taken. Parameters: processors and seed.
class IdleCancelRaceTest : public ChildIdleRequestTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }
};

TEST_P(IdleCancelRaceTest, CancelRacingTheSubmitIsNeverLost)
{
    startAllChildren();
    USB_IDLE_CALLBACK_INFO info{ChildIdleCallback, nullptr};
    PDEVICE_OBJECT device = children_[0];
    SentRequest sent;
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.Type3InputBuffer = &info;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(info);
    IoSetCompletionRoutine(irp, RecordCompletion, &sent, TRUE, TRUE, TRUE);
    sent.irp = irp;
    bool submitted = false;
    machine().spawnThread("function driver", [&] {
        sent.returned = IoCallDriver(device, irp);
        submitted = true;
    });
    machine().spawnThread("function driver cancel", [&] { IoCancelIrp(irp); });
    ASSERT_TRUE(machine().runUntil([&] { return submitted && sent.done; }, 5s))
        << "submitted " << submitted << ", completed " << sent.done;
    EXPECT_EQ(sent.status, STATUS_CANCELLED);
    expectNoRequestHeld();

    ChildIdleRequest &again = submit(0);
    EXPECT_EQ(again.sent->returned, STATUS_PENDING);
    EXPECT_FALSE(again.sent->done);
    EXPECT_EQ(bus()->IdleReadyChildCount, 1);
    unplugAndExpectNothingLeft(port_);
}

INSTANTIATE_TEST_SUITE_P(Seeds, IdleCancelRaceTest,
                         ::testing::Combine(::testing::Values(1u, 2u), ::testing::Range<uint64_t>(0, 64)));

} // namespace
} // namespace tq58::test
