// The composite device's selective suspend with the framework's test driver
// on its children: the children's idle requests held by the bus driver, the
// composite device suspended once both are and brought back when an
// application writes to one child, under a seed sweep on one and two
// processors.
#include <gtest/gtest.h>

#include "child_driver_fixture.h"
#include "framework.h"
#include "kernel/io_manager.h"

namespace tq58::test {
namespace {

class BusSelectiveSuspendTest : public ChildDriverTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }

    void SetUp() override
    {
        ChildDriverTest::SetUp();
        installTestDriverForChildren("Idle_Install", {"HKR,,EnableSelectiveSuspend,0x00010001,3"});
        port_ = plugModel(vendorCompositeDevice());
        children_ = childrenOf(kBusInstancePath);
        ASSERT_EQ(children_.size(), 2u) << pnp().describeDeviceTree();
        for (const sim::PnpDeviceInfo &info : children_) {
            ASSERT_EQ(info.state, sim::PnpDeviceState::Started) << pnp().describeDeviceTree();
        }
    }

    DeviceContext *busContext() { return GetDeviceContext(controller().pdo(port_)->AttachedDevice); }
    DeviceContext *childPdoContext(size_t index)
    {
        return static_cast<DeviceContext *>(children_[index].pdo->DeviceExtension);
    }
    DeviceContext *childDriverContext(size_t index)
    {
        return static_cast<DeviceContext *>(children_[index].pdo->AttachedDevice->DeviceExtension);
    }
    bool compositeDeviceIn(DEVICE_POWER_STATE state, Duration timeout)
    {
        return machine().runUntil([&] { return controller().devicePowerState(port_) == state; }, timeout);
    }

    uint32_t port_ = 0;
    std::vector<sim::PnpDeviceInfo> children_;
};

TEST_P(BusSelectiveSuspendTest, IdleChildrenSuspendTheCompositeDeviceAndAWriteBringsItBack)
{
    ASSERT_TRUE(compositeDeviceIn(PowerDeviceD2, 120s));
    EXPECT_EQ(busContext()->IdleState, IDLE_STATE_SUSPENDED);
    EXPECT_EQ(busContext()->CurrentDeviceState, PowerDeviceD2);
    for (size_t index = 0; index < children_.size(); ++index) {
        EXPECT_EQ(childPdoContext(index)->CurrentDeviceState, PowerDeviceD2);
        EXPECT_EQ(childDriverContext(index)->IdleState, IDLE_STATE_SUSPENDED);
    }

    auto &io = machine().component<sim::IoManager>();
    const UNICODE_STRING &name = childDriverContext(0)->DeviceName;
    auto open = io.open(std::u16string(reinterpret_cast<const char16_t *>(name.Buffer), name.Length / sizeof(WCHAR)));
    ASSERT_TRUE(open->wait(10s));
    ASSERT_EQ(open->status(), STATUS_SUCCESS);
    auto write = io.write(open->handle(), {1, 2, 3});
    ASSERT_TRUE(write->wait(10s));
    EXPECT_EQ(write->status(), STATUS_SUCCESS);
    ASSERT_TRUE(compositeDeviceIn(PowerDeviceD0, 10s));
    EXPECT_EQ(childDriverContext(0)->CurrentDeviceState, PowerDeviceD0);
    // The child in use keeps the composite device awake while its handle
    // is open; closed, both children idle and suspend it again.
    machine().advanceTime(30s);
    EXPECT_EQ(controller().devicePowerState(port_), PowerDeviceD0);
    ASSERT_TRUE(io.close(open->handle())->wait(10s));
    ASSERT_TRUE(compositeDeviceIn(PowerDeviceD2, 120s));
    unplugAndExpectNothingLeft(port_);
}

INSTANTIATE_TEST_SUITE_P(Seeds, BusSelectiveSuspendTest,
                         ::testing::Combine(::testing::Values(1u, 2u), ::testing::Values(0u, 1u, 2u, 3u)));

} // namespace
} // namespace tq58::test
