// The children's wait-wake requests: shared in one of the bus device, a
// second from one child refused, a cancel that hands every other child its
// request back, a remote wake in S3 that wakes every child that armed one,
// and a child's request racing the end of the bus device's, on one and on
// two processors under a sweep of scheduler seeds.
#include "bus_power_fixture.h"

#include "kernel/verifier.h"

namespace tq58::test {
namespace {

const std::string kParentName = "USB\\VID_1B3C&PID_0A25\\358005800000001 ";

class ChildWaitWakeTest : public BusPowerTest {
protected:
    void SetUp() override
    {
        BusPowerTest::SetUp();
        installForChildren(false);
        plugCompositeDevice();
        children_ = childPdos();
        ASSERT_EQ(children_.size(), 2u) << pnp().describeDeviceTree();
    }

    size_t busWaitWakes()
    {
        size_t count = 0;
        for (const std::string &entry : powerLog())
            count += entry.rfind(kParentName + "WAIT_WAKE", 0) == 0 ? 1 : 0;
        return count;
    }

    std::vector<PDEVICE_OBJECT> children_;
};

TEST_F(ChildWaitWakeTest, ChildrenShareOneBusWaitWakeAndASecondFromOneChildIsBusy)
{
    // The test driver arms wait-wake at its start on each child.
    EXPECT_EQ(busExtension()->WaitWakeChildCount, 2);
    EXPECT_EQ(heldWaitWakes(), 2);
    EXPECT_EQ(busWaitWakes(), 1u) << ::testing::PrintToString(powerLog());
    EXPECT_TRUE(controller().waitWakeHeld(port_));

    std::unique_ptr<SentRequest> second =
        sendToChild(children_[0], IRP_MN_WAIT_WAKE, 0, PowerSystemSleeping3);
    ASSERT_TRUE(second->done);
    EXPECT_EQ(second->status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(busExtension()->WaitWakeChildCount, 2);
    EXPECT_EQ(busWaitWakes(), 1u);
    unplugAndExpectNothingLeft(port_);
}

TEST_F(ChildWaitWakeTest, CancelOfOneChildHandsTheOthersBackCancelled)
{
    cancelFunctionWaitWake(children_[0]);
    EXPECT_EQ(heldWaitWakes(), 0);
    EXPECT_EQ(busExtension()->WaitWakeChildCount, 0);
    EXPECT_FALSE(controller().waitWakeHeld(port_));
    for (PDEVICE_OBJECT pdo : children_) {
        EXPECT_EQ(function(pdo)->WaitWakeRequested, 0);
        EXPECT_EQ(function(pdo)->WaitWakeWoken, 0);
        EXPECT_EQ(record(pdo)->WaitWakeArmed, 0u);
    }
    EXPECT_EQ(bus()->WaitWakeRequested, 0);
    unplugAndExpectNothingLeft(port_);
}

TEST_F(ChildWaitWakeTest, RequestsBeyondTheBusDeviceCapabilitiesAreRefused)
{
    cancelFunctionWaitWake(children_[0]);
    std::unique_ptr<SentRequest> tooDeep = sendToChild(children_[0], IRP_MN_WAIT_WAKE, 0, PowerSystemHibernate);
    ASSERT_TRUE(tooDeep->done);
    EXPECT_EQ(tooDeep->status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(heldWaitWakes(), 0);
    EXPECT_EQ(record(children_[0])->WaitWakeArmed, 0u);
    unplugAndExpectNothingLeft(port_);
}

TEST_F(ChildWaitWakeTest, RemoteWakeInSleepWakesEveryChildThatArmedOne)
{
    bool pending = false;
    EXPECT_EQ(sleepAndResume([&] { pending = controller().signalWake(port_); }), sim::PnpRequestOutcome::Done);
    EXPECT_TRUE(pending);
    for (PDEVICE_OBJECT pdo : children_) {
        EXPECT_EQ(function(pdo)->WaitWakeWoken, 1);
        EXPECT_EQ(child(pdo)->Context.CurrentDeviceState, PowerDeviceD0);
    }
    EXPECT_EQ(bus()->CurrentDeviceState, PowerDeviceD0);
    EXPECT_EQ(busExtension()->WaitWakeChildCount, heldWaitWakes());
    EXPECT_EQ(busExtension()->HeldPowerIrpCount, 0);
    EXPECT_FALSE(machine().verifier().failed());
    unplugAndExpectNothingLeft(port_);
}

// Parameters: processors and scheduler seed.
class WaitWakeRaceTest : public ChildWaitWakeTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }
};

// A child's request arrives while a remote wake ends the bus device's
// request: each child's request ends exactly once, and what stays held is
// what is counted.
TEST_P(WaitWakeRaceTest, ChildRequestRacingTheWakeIsCompletedOnceAndCounted)
{
    cancelFunctionWaitWake(children_[0]);
    ASSERT_EQ(heldWaitWakes(), 0);
    ASSERT_EQ(setBusPower(PowerDeviceD2), STATUS_SUCCESS);
    std::unique_ptr<SentRequest> first = sendToChild(children_[0], IRP_MN_WAIT_WAKE, 0, PowerSystemSleeping3);
    ASSERT_FALSE(first->done);
    ASSERT_TRUE(controller().waitWakeHeld(port_));

    std::unique_ptr<SentRequest> racing;
    PDEVICE_OBJECT second = children_[1];
    machine().spawnThread("remote wake", [&] { controller().signalWake(port_); });
    machine().spawnThread("function driver",
                          [&] { racing = SendPowerIrp(second, IRP_MN_WAIT_WAKE, 0, PowerSystemSleeping3); });
    machine().runUntilIdle();
    ASSERT_NE(racing, nullptr);

    ASSERT_TRUE(first->done);
    EXPECT_EQ(first->status, STATUS_SUCCESS);
    EXPECT_EQ(busExtension()->WaitWakeChildCount, heldWaitWakes());
    EXPECT_EQ(record(second)->WaitWakeArmed != 0, !racing->done || record(second)->WaitWakeIrp != nullptr);
    EXPECT_EQ(racing->done, record(second)->WaitWakeIrp == nullptr);
    if (racing->done) {
        EXPECT_EQ(racing->status, STATUS_SUCCESS);
    }
    EXPECT_EQ(bus()->CurrentDeviceState, PowerDeviceD0);
    unplugAndExpectNothingLeft(port_);
    EXPECT_TRUE(racing->done);
    EXPECT_FALSE(machine().verifier().failed());
}

INSTANTIATE_TEST_SUITE_P(Sweep, WaitWakeRaceTest,
                         ::testing::Combine(::testing::Values(1u, 2u), ::testing::Range<uint64_t>(1, 9)));

} // namespace
} // namespace tq58::test
