// The bus tests' machine: the Plug and Play manager on a host controller,
// the driver packages of the build tree and the drivers folder with
// tq58bus, and the checks that nothing of the bus driver stays behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "handset/handset_device.h"
#include "kernel/machine.h"
#include "kernel/pnp_manager.h"
#include "machine_fixture.h"
#include "usb/host_controller.h"
#include "usb/pnp_attachment.h"

namespace tq58::test {

inline const std::u16string kBusInstancePath = u"USB\\VID_1B3C&PID_0A25\\358005800000001";

// A folder of this test process's own: tests run in parallel processes and
// must not write each other's INF files.
inline std::filesystem::path privateFolder(const std::string &name)
{
    std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / (name + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

class BusPnpTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        usb::attachToPnpManager(controller(), pnp());
        pnp().setDriversDirectory(TQ58_DRIVERS_DIR);
    }

    sim::PnpManager &pnp() { return machine().component<sim::PnpManager>(); }
    usb::HostController &controller() { return machine().component<usb::HostController>(); }

    void installPackages() { ASSERT_EQ(pnp().installInfFolder(TQ58_INF_DIR), STATUS_SUCCESS); }

    // The function drivers' packages (unless left out) and tq58bus's
    // package with AddReg lines (each "HKR,,Name,0x00010001,Value") that
    // preset the bus device's driver key before it starts.
    void installPackagesWithBusValues(const std::vector<std::string> &lines, bool functionPackages = true)
    {
        std::ifstream in(std::filesystem::path(TQ58_INF_DIR) / "tq58bus.inf");
        std::stringstream text;
        text << in.rdbuf();
        std::string inf = text.str();
        const std::string copyFiles = "CopyFiles = tq58bus_CopyFiles\n";
        size_t at = inf.find(copyFiles);
        ASSERT_NE(at, std::string::npos);
        inf.insert(at + copyFiles.size(), "AddReg    = tq58bus_Settings_AddReg\n");
        inf += "\n[tq58bus_Settings_AddReg]\n";
        for (const std::string &line : lines) {
            inf += line + "\n";
        }
        std::filesystem::path folder = privateFolder("tq58bus_settings");
        std::filesystem::path path = folder / "tq58bus.inf";
        std::ofstream(path) << inf;
        ASSERT_EQ(pnp().installInf(path), STATUS_SUCCESS);
        if (!functionPackages) {
            return;
        }
        for (const char *name : {"tq58mdm.inf", "tq58hsp.inf", "tq58diag.inf"}) {
            ASSERT_EQ(pnp().installInf(std::filesystem::path(TQ58_INF_DIR) / name), STATUS_SUCCESS);
        }
    }

    uint32_t plug(devices::HandsetOptions options)
    {
        return plugModel(std::make_shared<devices::HandsetDevice>(options));
    }

    uint32_t plugModel(std::shared_ptr<usb::UsbDeviceModel> model)
    {
        uint32_t port = controller().connect(std::move(model));
        EXPECT_TRUE(pnp().waitUntilIdle());
        return port;
    }

    // The instance path of the device tq58bus runs on.
    std::u16string busInstancePath()
    {
        for (const sim::PnpDeviceInfo &info : pnp().devices()) {
            if (info.service == u"tq58bus") {
                return info.instancePath;
            }
        }
        return u"";
    }

    std::vector<sim::PnpDeviceInfo> childrenOf(const std::u16string &parent)
    {
        std::vector<sim::PnpDeviceInfo> children;
        for (const sim::PnpDeviceInfo &info : pnp().devices()) {
            if (info.parentInstancePath == parent) {
                children.push_back(info);
            }
        }
        return children;
    }

    std::vector<std::u16string> childDeviceIds(const std::u16string &parent)
    {
        std::vector<std::u16string> ids;
        for (const sim::PnpDeviceInfo &child : childrenOf(parent)) {
            ids.push_back(child.deviceId);
        }
        return ids;
    }

    // A vendor-class composite device with the handset's IDs (and remote
    // wake-up): two interfaces, each with a bulk pipe in and out.
    static std::shared_ptr<devices::ScriptableDevice> vendorCompositeDevice()
    {
        namespace desc = devices::descriptors;
        auto device = std::make_shared<devices::ScriptableDevice>(
            desc::device(0x1B3C, 0x0A25, 0x0100, 0, 0, 0, 3),
            std::vector<std::vector<uint8_t>>{desc::configuration(
                1,
                {desc::interface(0, 0, 2, 0xFF), desc::endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64),
                 desc::endpoint(0x01, USB_ENDPOINT_TYPE_BULK, 64), desc::interface(1, 0, 2, 0xFF),
                 desc::endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 64), desc::endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64)})});
        device->setString(3, u"358005800000001");
        return device;
    }

    // Unplugs the handset and checks that nothing of the bus driver stays.
    void unplugAndExpectNothingLeft(uint32_t port)
    {
        controller().disconnect(port);
        ASSERT_TRUE(pnp().waitUntilIdle());
        EXPECT_TRUE(pnp().devices().empty()) << pnp().describeDeviceTree();
        EXPECT_TRUE(pnp().loadedDrivers().empty());
        machine().checkNoPoolLeaks("tq58bus");
    }
};

} // namespace tq58::test
