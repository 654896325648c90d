// A driver built on the framework under the Plug and Play manager: installed
// from its INF package, loaded onto a scripted USB device, stopped and
// restarted, removed and surprise-removed, and unloaded with nothing left.
#include <gtest/gtest.h>

#include "pnp_driver_fixture.h"

#if defined(TQ58_FRAMEWORK_TEST_DRIVERS_DIR) && defined(TQ58_FRAMEWORK_TEST_INF_DIR)

namespace tq58::test {
namespace {

TEST_F(FrameworkDriverUnderPnpTest, InstallsLoadsStartsAndConfiguresTheDevice)
{
    auto info = plugAndSettle();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->service, u"fwtestdrv");
    EXPECT_EQ(info->state, sim::PnpDeviceState::Started) << pnp_->describeDeviceTree();
    EXPECT_EQ(info->problem, 0u);
    EXPECT_TRUE(driverLoaded());
    EXPECT_EQ(device_->currentConfiguration(), 1);

    pnp_->requestRemoval(info->instancePath);
    ASSERT_TRUE(pnp_->waitUntilIdle());
    EXPECT_EQ(pnp_->lastRequestOutcome(), sim::PnpRequestOutcome::Done);
    EXPECT_EQ(setConfigurations(), (std::vector<uint16_t>{1, 0}));
    expectNothingLeft();
}

TEST_F(FrameworkDriverUnderPnpTest, StopAndRestartSelectsTheConfigurationAgain)
{
    auto info = plugAndSettle();
    ASSERT_TRUE(info.has_value());
    pnp_->requestStopAndRestart(info->instancePath);
    ASSERT_TRUE(pnp_->waitUntilIdle());
    EXPECT_EQ(pnp_->lastRequestOutcome(), sim::PnpRequestOutcome::Done);
    EXPECT_EQ(pnp_->deviceByPdo(hc_->pdo(port_))->state, sim::PnpDeviceState::Started);
    EXPECT_EQ(setConfigurations(), (std::vector<uint16_t>{1, 0, 1}));
    EXPECT_EQ(device_->currentConfiguration(), 1);
}

TEST_F(FrameworkDriverUnderPnpTest, UnplugRemovesTheStackAndUnloadsTheDriver)
{
    auto info = plugAndSettle();
    ASSERT_TRUE(info.has_value());
    hc_->disconnect(port_);
    ASSERT_TRUE(pnp_->waitUntilIdle());
    // Nothing was sent to the device after it went.
    EXPECT_EQ(setConfigurations(), (std::vector<uint16_t>{1}));
    expectNothingLeft();
}

TEST_F(FrameworkDriverUnderPnpTest, DeviceThatNoBindingTakesGetsAProblemAndTheRunGoesOn)
{
    device_ = std::make_shared<devices::ScriptableDevice>(
        DeviceDescriptorBytes(1, 18, 0x1B3C, 0x7E57),
        std::vector<std::vector<uint8_t>>{ConfigurationBuilder(1).interface(0, 0, 2, 0x08).bulkIn().bulkOut().build()});
    auto info = plugAndSettle();
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->state, sim::PnpDeviceState::Started);
    EXPECT_NE(info->problem, 0u) << pnp_->describeDeviceTree();
    EXPECT_EQ(setConfigurations(), std::vector<uint16_t>{});
}

} // namespace
} // namespace tq58::test

#endif
