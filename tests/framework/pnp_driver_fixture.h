// The fixture of the tests that run the framework test driver under the
// Plug and Play manager: its INF installed, a scripted USB device of a
// vendor data interface, and helpers to plug it in and check what is left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "kernel/pnp_manager.h"
#include "machine_fixture.h"
#include "scriptable/scriptable_device.h"
#include "usb/host_controller.h"
#include "usb/pnp_attachment.h"

#include "configuration_descriptor_builder.h"

#if defined(TQ58_FRAMEWORK_TEST_DRIVERS_DIR) && defined(TQ58_FRAMEWORK_TEST_INF_DIR)

namespace tq58::test {

// Builds a machine with a Plug and Play manager and a USB host controller, and runs the real
// install path on it. SetUp installs the INF and joins the controller to the manager before
// anything is plugged in, so that plugAndSettle sets off the loading of the driver. A test may
// swap device_ before that call. The port stored by plugAndSettle then selects the transfers and
// the device that the test looks at.
class FrameworkDriverUnderPnpTest : public MachineTest {
public:
    void SetUp() override
    {
        MachineTest::SetUp();
        pnp_ = &machine().component<sim::PnpManager>();
        hc_ = &machine().component<usb::HostController>();
        pnp_->setDriversDirectory(TQ58_FRAMEWORK_TEST_DRIVERS_DIR);
        ASSERT_EQ(pnp_->installInf(std::filesystem::path(TQ58_FRAMEWORK_TEST_INF_DIR) / "fwtest.inf"), STATUS_SUCCESS);
        usb::attachToPnpManager(*hc_, *pnp_);
        device_ = std::make_shared<devices::ScriptableDevice>(
            DeviceDescriptorBytes(1, 18, 0x1B3C, 0x7E57),
            std::vector<std::vector<uint8_t>>{PlainDataConfiguration(1).build()});
    }

    // Call this before setConfigurations, which filters the log by the port stored here.
    std::optional<sim::PnpDeviceInfo> plugAndSettle()
    {
        port_ = hc_->connect(device_);
        EXPECT_TRUE(pnp_->waitUntilIdle());
        return pnp_->deviceByPdo(hc_->pdo(port_));
    }

    bool driverLoaded() const
    {
        auto loaded = pnp_->loadedDrivers();
        return std::find(loaded.begin(), loaded.end(), u"fwtestdrv") != loaded.end();
    }

    // Picks the standard SET_CONFIGURATION requests out of the log, in the order they were sent.
    // The value is the configuration number and 0 unconfigures the device, so a start followed by
    // a removal reads {1, 0}.
    std::vector<uint16_t> setConfigurations() const
    {
        std::vector<uint16_t> values;
        for (const auto &record : hc_->transferLog())
            if (record.port == port_ && record.control && record.setup.bRequest == 0x09 &&
                record.setup.bmRequestType == 0)
                values.push_back(record.setup.wValue);
        return values;
    }

    void expectNothingLeft()
    {
        EXPECT_FALSE(driverLoaded());
        EXPECT_EQ(machine().pool().usageByOwner("fwtestdrv").liveBlocks, 0u)
            << machine().pool().leakReport("fwtestdrv");
    }

    sim::PnpManager *pnp_ = nullptr;
    usb::HostController *hc_ = nullptr;
    std::shared_ptr<devices::ScriptableDevice> device_;
    uint32_t port_ = 0;
};

} // namespace tq58::test

#endif
