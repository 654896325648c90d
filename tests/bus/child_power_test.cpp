// The children's power requests: S3 and back with a function driver on each
// child, with and without early resume; a child's D0 that waits for the
// composite device, and one that fails with it; a child's system query; a
// child removed while its D0 waits; and S3 with children whose function
// drivers failed to start.
#include "bus_power_fixture.h"

#include <algorithm>

#include "kernel/verifier.h"

namespace tq58::test {
namespace {

class ChildPowerTest : public BusPowerTest, public ::testing::WithParamInterface<bool> {
protected:
    bool earlyResume() const { return GetParam(); }
};

size_t indexOf(const std::vector<std::string> &log, const std::string &entry)
{
    return static_cast<size_t>(std::find(log.begin(), log.end(), entry) - log.begin());
}

TEST_P(ChildPowerTest, SleepAndResumeMoveParentAndChildrenInOrder)
{
    installForChildren(earlyResume());
    plugCompositeDevice();
    std::vector<PDEVICE_OBJECT> children = childPdos();
    ASSERT_EQ(children.size(), 2u) << pnp().describeDeviceTree();
    ASSERT_EQ(bus()->EnableCR3840, earlyResume() ? 1u : 0u);
    clearPowerLog();
    EXPECT_EQ(sleepAndResume(), sim::PnpRequestOutcome::Done) << ::testing::PrintToString(pnp().reports());

    std::vector<std::string> log = powerLog();
    const std::string parent = "USB\\VID_1B3C&PID_0A25\\358005800000001 ";
    size_t parentSleeps = indexOf(log, parent + "SET_POWER S3");
    size_t parentLow = indexOf(log, parent + "SET_POWER D2");
    size_t parentResumes = indexOf(log, parent + "SET_POWER S0");
    size_t parentD0 = indexOf(log, parent + "SET_POWER D0");
    ASSERT_LT(parentD0, log.size()) << ::testing::PrintToString(log);
    for (const sim::PnpDeviceInfo &info : childrenOf(kBusInstancePath)) {
        std::string name(info.instancePath.begin(), info.instancePath.end());
        // Children go down first and come back after their parent's S0.
        EXPECT_LT(indexOf(log, name + " SET_POWER D2"), parentSleeps) << ::testing::PrintToString(log);
        EXPECT_LT(parentLow, indexOf(log, name + " SET_POWER S0")) << ::testing::PrintToString(log);
        EXPECT_LT(parentResumes, indexOf(log, name + " SET_POWER D0")) << ::testing::PrintToString(log);
    }
    for (PDEVICE_OBJECT pdo : children) {
        EXPECT_EQ(child(pdo)->Context.CurrentDeviceState, PowerDeviceD0);
        EXPECT_EQ(function(pdo)->CurrentDeviceState, PowerDeviceD0);
    }
    EXPECT_EQ(bus()->CurrentDeviceState, PowerDeviceD0);
    EXPECT_EQ(busExtension()->HeldPowerIrpCount, 0);
    // The children's wait-wake requests, armed at their start, still share
    // the bus device's one.
    EXPECT_EQ(busExtension()->WaitWakeChildCount, 2);
    EXPECT_TRUE(controller().waitWakeHeld(port_));
    EXPECT_FALSE(machine().verifier().failed());
    unplugAndExpectNothingLeft(port_);
}

TEST_P(ChildPowerTest, ChildD0WaitsForTheBusDeviceOnlyWithEarlyResume)
{
    installForChildren(earlyResume());
    plugCompositeDevice();
    std::vector<PDEVICE_OBJECT> children = childPdos();
    ASSERT_EQ(children.size(), 2u);
    ASSERT_EQ(setBusPower(PowerDeviceD2), STATUS_SUCCESS);
    ASSERT_EQ(bus()->CurrentDeviceState, PowerDeviceD2);
    std::vector<std::unique_ptr<SentRequest>> d0;
    for (PDEVICE_OBJECT pdo : children) {
        ASSERT_EQ(sendToChild(pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD2)->status, STATUS_SUCCESS);
        d0.push_back(sendToChild(pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0));
    }
    for (size_t i = 0; i < children.size(); ++i) {
        EXPECT_EQ(d0[i]->done, !earlyResume());
        EXPECT_EQ(child(children[i])->Context.CurrentDeviceState, earlyResume() ? PowerDeviceD2 : PowerDeviceD0);
    }
    EXPECT_EQ(busExtension()->HeldPowerIrpCount, earlyResume() ? 2 : 0);

    ASSERT_EQ(setBusPower(PowerDeviceD0), STATUS_SUCCESS);
    for (size_t i = 0; i < children.size(); ++i) {
        EXPECT_TRUE(d0[i]->done);
        EXPECT_EQ(d0[i]->status, STATUS_SUCCESS);
        EXPECT_EQ(child(children[i])->Context.CurrentDeviceState, PowerDeviceD0);
    }
    EXPECT_EQ(busExtension()->HeldPowerIrpCount, 0);
    unplugAndExpectNothingLeft(port_);
}

INSTANTIATE_TEST_SUITE_P(EarlyResume, ChildPowerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "WithCR3840" : "WithoutCR3840");
                         });

// The bus device put down by its own idle request (its requested state
// is the idle D-state, as the idle machinery leaves it): a child's D0 waits
// and asks for the bus device's D0, exactly once, and ends when it is there.
TEST_F(BusPowerTest, ChildD0BringsTheIdleBusDeviceBackOnce)
{
    installForChildren(false);
    plugCompositeDevice();
    PDEVICE_OBJECT pdo = childPdos().at(0);
    ASSERT_EQ(setBusPower(PowerDeviceD2), STATUS_SUCCESS);
    ASSERT_EQ(sendToChild(pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD2)->status, STATUS_SUCCESS);
    clearPowerLog();
    bus()->RequestedDeviceState = bus()->IdleDeviceState;
    std::unique_ptr<SentRequest> d0 = sendToChild(pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0);
    ASSERT_TRUE(d0->done);
    EXPECT_EQ(d0->status, STATUS_SUCCESS);
    EXPECT_EQ(child(pdo)->Context.CurrentDeviceState, PowerDeviceD0);
    EXPECT_EQ(bus()->CurrentDeviceState, PowerDeviceD0);
    EXPECT_EQ(powerLog(), std::vector<std::string>{"USB\\VID_1B3C&PID_0A25\\358005800000001 SET_POWER D0"});
    EXPECT_EQ(busExtension()->HeldPowerIrpCount, 0);
    // Once there, a child's D0 completes at once and asks for nothing.
    ASSERT_EQ(sendToChild(pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD2)->status, STATUS_SUCCESS);
    ASSERT_EQ(sendToChild(pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0)->status, STATUS_SUCCESS);
    EXPECT_EQ(powerLog().size(), 1u);
    unplugAndExpectNothingLeft(port_);
}

// The bus device's D0 fails below (the composite device has gone): the
// child's waiting D0 ends with that failure and the child stays where it
// was; the bus device's own D0 reports the failure too.
TEST_F(BusPowerTest, FailedBusD0FailsTheHeldChildD0)
{
    installForChildren(true);
    plugCompositeDevice();
    PDEVICE_OBJECT pdo = childPdos().at(0);
    ASSERT_EQ(setBusPower(PowerDeviceD2), STATUS_SUCCESS);
    ASSERT_EQ(sendToChild(pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD2)->status, STATUS_SUCCESS);
    std::unique_ptr<SentRequest> d0 = sendToChild(pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0);
    ASSERT_FALSE(d0->done);

    NTSTATUS busD0 = STATUS_PENDING;
    controller().disconnect(port_);
    busD0 = setBusPower(PowerDeviceD0);
    EXPECT_EQ(busD0, STATUS_NO_SUCH_DEVICE);
    ASSERT_TRUE(d0->done);
    EXPECT_EQ(d0->status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(child(pdo)->Context.CurrentDeviceState, PowerDeviceD2);
    EXPECT_EQ(busExtension()->HeldPowerIrpCount, 0);
    ASSERT_TRUE(pnp().waitUntilIdle());
    EXPECT_TRUE(pnp().devices().empty()) << pnp().describeDeviceTree();
    machine().checkNoPoolLeaks("tq58bus");
}

// A bus driver's child has nothing below it to ask: it agrees to every
// sleep state, whatever status the IRP came with.
TEST_F(BusPowerTest, ChildAgreesToSystemQueryPower)
{
    installForChildren(false);
    plugCompositeDevice();
    for (ULONG state : {PowerSystemSleeping1, PowerSystemSleeping3, PowerSystemHibernate}) {
        std::unique_ptr<SentRequest> query =
            sendToChild(childPdos().at(0), IRP_MN_QUERY_POWER, SystemPowerState, state);
        ASSERT_TRUE(query->done);
        EXPECT_EQ(query->status, STATUS_SUCCESS) << state;
    }
    // A system SET_POWER changes nothing.
    std::unique_ptr<SentRequest> set =
        sendToChild(childPdos().at(0), IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3);
    EXPECT_EQ(set->status, STATUS_SUCCESS);
    EXPECT_EQ(child(childPdos().at(0))->Context.CurrentDeviceState, PowerDeviceD0);
    unplugAndExpectNothingLeft(port_);
}

// A child removed while its D0 waits for the suspended bus device: the D0
// ends with the removal's status, nothing stays counted as held, and the
// bus device comes back for the child that is left. (Without wait-wake:
// the end of the bus device's, at the removed child's cancel, would bring
// the bus device back and end the D0 first.)
TEST_F(BusPowerTest, ChildRemovedWhileItsD0WaitsEndsIt)
{
    installForChildren(true);
    plugCompositeDevice();
    std::vector<sim::PnpDeviceInfo> infos = childrenOf(kBusInstancePath);
    ASSERT_EQ(infos.size(), 2u);
    cancelFunctionWaitWake(infos[0].pdo);
    ASSERT_EQ(heldWaitWakes(), 0);
    ASSERT_EQ(setBusPower(PowerDeviceD2), STATUS_SUCCESS);
    std::unique_ptr<SentRequest> d0 = sendToChild(infos[0].pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0);
    ASSERT_FALSE(d0->done);
    pnp().requestRemoval(infos[0].instancePath);
    ASSERT_TRUE(pnp().waitUntilIdle());
    EXPECT_EQ(bus()->CurrentDeviceState, PowerDeviceD2);
    ASSERT_TRUE(d0->done);
    EXPECT_EQ(d0->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(busExtension()->HeldPowerIrpCount, 0);
    EXPECT_EQ(busExtension()->WaitWakeChildCount, heldWaitWakes());

    std::unique_ptr<SentRequest> other =
        sendToChild(infos[1].pdo, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0);
    EXPECT_FALSE(other->done);
    ASSERT_EQ(setBusPower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_TRUE(other->done);
    EXPECT_EQ(other->status, STATUS_SUCCESS);
    unplugAndExpectNothingLeft(port_);
}

// The handset with the serial packages, whose MDLM functions carry a Header
// too old for their function drivers: those children fail their start, the
// composite device sleeps and resumes, and nothing waits for them.
TEST_F(BusPowerTest, ChildrenWhoseDriversFailedToStartDoNotHoldTheSleep)
{
    installPackagesWithBusValues({"HKR,,EnableCR3840,0x00010001,1"});
    devices::HandsetOptions options;
    options.mdlmVariant = devices::MdlmVariant::OldHeader;
    uint32_t port = plug(options);
    auto children = childrenOf(kBusInstancePath);
    ASSERT_EQ(children.size(), 3u);
    BusExtension *extension = GetBusExtension(controller().pdo(port)->AttachedDevice);
    EXPECT_LT(extension->StartedChildCount, 3);
    EXPECT_EQ(sleepAndResume(), sim::PnpRequestOutcome::Done);
    EXPECT_EQ(GetDeviceContext(controller().pdo(port)->AttachedDevice)->CurrentDeviceState, PowerDeviceD0);
    EXPECT_EQ(extension->HeldPowerIrpCount, 0);
    unplugAndExpectNothingLeft(port);
}

} // namespace
} // namespace tq58::test
