// The fixture of the vendor USB-UART tests: tq58mdm installed from its own
// INF (and a test INF for the vendor variants it does not list), the adapter model plugged in under the Plug and Play manager (with
// driver-key values of the test's choosing), and a client on its COM port.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kernel/io_manager.h"
#include "kernel/pnp_manager.h"
#include "kernel/registry_store.h"
#include "machine_fixture.h"
#include "support/support_settings.h"
#include "usb/host_controller.h"
#include "usb/pnp_attachment.h"
#include "vendor_uart/vendor_uart_device.h"

#include "serial.h"
#include "serial_client.h"
#include "vendor_uart_protocol.h"

namespace tq58::test {

namespace uart = devices::vendor_uart;

class VendorUartTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        pnp_ = &machine().component<sim::PnpManager>();
        hc_ = &machine().component<usb::HostController>();
        io_ = &machine().component<sim::IoManager>();
        support_ = &machine().component<sim::SupportDrivers>();
        registry_ = &machine().component<sim::RegistryStore>();
        pnp_->setDriversDirectory(TQ58_SERIAL_TEST_DRIVERS_DIR);
        ASSERT_EQ(pnp_->installInf(std::filesystem::path(TQ58_INF_DIR) / "tq58mdm.inf"), STATUS_SUCCESS);
        ASSERT_EQ(pnp_->installInf(std::filesystem::path(TQ58_SERIAL_TEST_INF_DIR) / "uartvariants.inf"),
                  STATUS_SUCCESS);
        pnp_->setDriverKeyPreset([this](const std::u16string &service, const std::u16string &driverKey) {
            if (service != u"tq58mdm")
                return;
            for (const auto &[name, value] : driverKeyValues_)
                registry_->writeDword(driverKey, name, value);
        });
        usb::attachToPnpManager(*hc_, *pnp_);
    }

    // A DWORD in the adapter's driver key, set before the port is built.
    void setDriverKeyValue(const std::u16string &name, uint32_t value) { driverKeyValues_[name] = value; }

    std::optional<sim::PnpDeviceInfo> plug(devices::VendorUartOptions options = {})
    {
        device_ = std::make_shared<devices::VendorUartDevice>(options);
        prepare_(*device_);
        port_ = hc_->connect(device_);
        EXPECT_TRUE(pnp_->waitUntilIdle());
        info_ = pnp_->deviceByPdo(hc_->pdo(port_));
        return info_;
    }

    // Plugs the adapter in and opens its port.
    void plugAndOpen(devices::VendorUartOptions options = {})
    {
        auto info = plug(options);
        ASSERT_TRUE(info.has_value());
        ASSERT_EQ(info->service, u"tq58mdm");
        ASSERT_EQ(info->state, sim::PnpDeviceState::Started);
        client_.emplace(*io_);
        ASSERT_EQ(client_->open(u"\\\\.\\COM3"), STATUS_SUCCESS);
    }

    void unplug()
    {
        hc_->disconnect(port_);
        EXPECT_TRUE(pnp_->waitUntilIdle());
    }

    SerialClient &client() { return *client_; }
    devices::VendorUartDevice &device() { return *device_; }

    PDEVICE_OBJECT portDevice() const { return info_->pdo->AttachedDevice; }
    PortContext *portContext() const
    {
        return static_cast<PortContext *>(static_cast<DeviceContext *>(portDevice()->DeviceExtension)->DriverRecord);
    }
    VendorUartPortRecord *record() const { return static_cast<VendorUartPortRecord *>(portContext()->ProtocolData); }

    // The vendor requests of one kind the adapter got so far.
    std::vector<usb::UsbSetupPacket> requestsOf(uint8_t request) const
    {
        std::vector<usb::UsbSetupPacket> found;
        for (const auto &setup : device_->vendorRequests())
            if (setup.bRequest == request)
                found.push_back(setup);
        return found;
    }
    size_t countOf(uint8_t request) const { return requestsOf(request).size(); }

    // What a test scripts on the adapter before it is plugged in.
    std::function<void(devices::VendorUartDevice &)> prepare_ = [](devices::VendorUartDevice &) {};

    sim::PnpManager *pnp_ = nullptr;
    usb::HostController *hc_ = nullptr;
    sim::IoManager *io_ = nullptr;
    sim::SupportDrivers *support_ = nullptr;
    sim::RegistryStore *registry_ = nullptr;
    std::map<std::u16string, uint32_t> driverKeyValues_;
    std::shared_ptr<devices::VendorUartDevice> device_;
    std::optional<sim::PnpDeviceInfo> info_;
    std::optional<SerialClient> client_;
    uint32_t port_ = 0;
};

} // namespace tq58::test
