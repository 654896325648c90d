// The fixture of the serial port tests: the serial tests' driver installed
// from its INF, a scripted USB device of one of the INF's models plugged in
// under the Plug and Play manager, and a serial client that opens the port
// through the I/O manager as an application would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "kernel/device_interfaces.h"
#include "kernel/io_manager.h"
#include "kernel/pnp_manager.h"
#include "kernel/registry_store.h"
#include "machine_fixture.h"
#include "scriptable/scriptable_device.h"
#include "support/support_settings.h"
#include "usb/host_controller.h"
#include "usb/pnp_attachment.h"

#include "configuration_descriptor_builder.h"
#include "serial.h"
#include "serial_client.h"
#include "serial_test_protocol.h"

namespace tq58::test {

// The INF's models, by product id.
enum class PortModel : uint16_t {
    Plain = 0x5E00,
    Identity = 0x5E01,
    NoComRegistration = 0x5E02,
    DefaultSettings = 0x5E03,
    Poller = 0x5E04,
    ReceiveFirst = 0x5E05,
    BigRing = 0x5E06,
    BadPortName = 0x5E07,
    SmallRing = 0x5E08, // a receive ring of 512 bytes
    InitialTransmitReset = 0x5E20,
};

inline const std::u16string kSerialCommKey = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
inline const std::u16string kPortsKey = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

// Test machine options with a clock that ticks every half millisecond, so
// that the modem-status poller's 50 ms timer expires within half a
// millisecond of its due time.
inline sim::MachineOptions withHalfMillisecondTicks(sim::MachineOptions options)
{
    options.timeIncrement = 5000;
    return options;
}

class SerialPortTest : public MachineTest {
public:
    void SetUp() override
    {
        MachineTest::SetUp();
        pnp_ = &machine().component<sim::PnpManager>();
        hc_ = &machine().component<usb::HostController>();
        io_ = &machine().component<sim::IoManager>();
        support_ = &machine().component<sim::SupportDrivers>();
        registry_ = &machine().component<sim::RegistryStore>();
        pnp_->setDriversDirectory(TQ58_SERIAL_TEST_DRIVERS_DIR);
        ASSERT_EQ(pnp_->installInf(std::filesystem::path(TQ58_SERIAL_TEST_INF_DIR) / "sertest.inf"), STATUS_SUCCESS);
        if (holdDepartures_) {
            hc_->onDeviceArrived([this](PDEVICE_OBJECT pdo) { pnp_->reportRootDevice(pdo); });
            hc_->onDeviceLeft([this](PDEVICE_OBJECT pdo) { heldDepartures_.push_back(pdo); });
        } else {
            usb::attachToPnpManager(*hc_, *pnp_);
        }
    }

    // With departures held, an unplugged device stays in the device tree
    // (its port reports it gone) until the test tells the PnP manager.
    void reportHeldDepartures()
    {
        for (PDEVICE_OBJECT pdo : heldDepartures_)
            pnp_->reportRootDeviceGone(pdo);
        heldDepartures_.clear();
        EXPECT_TRUE(pnp_->waitUntilIdle());
    }

    // The device's data interface (interfaceNumber) has a bulk IN (0x81) and
    // a bulk OUT (0x02) endpoint of PacketSize bytes.
    std::optional<sim::PnpDeviceInfo> plug(PortModel model = PortModel::Plain, uint16_t packetSize = 64,
                                           uint8_t interfaceNumber = 0)
    {
        ConfigurationBuilder configuration(1, 0x80);
        configuration.interface(interfaceNumber, 0, 2).endpoint(0x81, 0x02, packetSize).endpoint(0x02, 0x02, packetSize);
        return plug(model, configuration.build());
    }

    // A device of the model with a configuration of the test's own.
    std::optional<sim::PnpDeviceInfo> plug(PortModel model, std::vector<uint8_t> configuration)
    {
        device_ = std::make_shared<devices::ScriptableDevice>(
            DeviceDescriptorBytes(1, 18, 0x1B3C, static_cast<uint16_t>(model)),
            std::vector<std::vector<uint8_t>>{std::move(configuration)});
        port_ = hc_->connect(device_);
        EXPECT_TRUE(pnp_->waitUntilIdle());
        info_ = pnp_->deviceByPdo(hc_->pdo(port_));
        return info_;
    }

    void unplug()
    {
        hc_->disconnect(port_);
        EXPECT_TRUE(pnp_->waitUntilIdle());
    }

    void removeDevice()
    {
        pnp_->requestRemoval(info_->instancePath);
        EXPECT_TRUE(pnp_->waitUntilIdle());
    }

    PDEVICE_OBJECT portDevice() const { return info_->pdo->AttachedDevice; }
    // The driver's records as the driver image keeps them.
    PortContext *portContext() const
    {
        return static_cast<PortContext *>(static_cast<DeviceContext *>(portDevice()->DeviceExtension)->DriverRecord);
    }
    SerialTestProtocolLog *protocolLog() const { return (SerialTestProtocolLog *)portContext()->ProtocolData; }
    std::vector<ULONG> hooks() const
    {
        auto *log = protocolLog();
        return std::vector<ULONG>(log->Hooks, log->Hooks + log->Count);
    }

    std::u16string driverKeyPath() const
    {
        return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + info_->driverKey;
    }

    std::optional<std::u16string> readString(const std::u16string &key, const std::u16string &name) const
    {
        sim::RegistryValue value;
        if (!NT_SUCCESS(registry_->readValue(key, name, value)))
            return std::nullopt;
        std::u16string text(value.data.size() / 2, u'\0');
        std::memcpy(text.data(), value.data.data(), text.size() * 2);
        while (!text.empty() && text.back() == u'\0')
            text.pop_back();
        return text;
    }

    bool valueExists(const std::u16string &key, const std::u16string &name) const
    {
        sim::RegistryValue value;
        return NT_SUCCESS(registry_->readValue(key, name, value));
    }

    size_t comPortInterfaces() const
    {
        return machine_->component<sim::DeviceInterfaces>().enabledInterfaces(GUID_DEVINTERFACE_COMPORT).size();
    }

    // Opens a client on the port's COM name (\\.\COM3 for the first port).
    SerialClient openPort(std::u16string_view path = u"\\\\.\\COM3")
    {
        SerialClient client(*io_);
        NTSTATUS status = client.open(path);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return client;
    }

    void expectNothingLeft()
    {
        auto loaded = pnp_->loadedDrivers();
        EXPECT_EQ(std::find(loaded.begin(), loaded.end(), u"serialtestdrv"), loaded.end());
        EXPECT_EQ(machine().pool().usageByOwner("serialtestdrv").liveBlocks, 0u)
            << machine().pool().leakReport("serialtestdrv");
    }

    sim::PnpManager *pnp_ = nullptr;
    usb::HostController *hc_ = nullptr;
    sim::IoManager *io_ = nullptr;
    sim::SupportDrivers *support_ = nullptr;
    sim::RegistryStore *registry_ = nullptr;
    std::shared_ptr<devices::ScriptableDevice> device_;
    std::optional<sim::PnpDeviceInfo> info_;
    uint32_t port_ = 0;
    bool holdDepartures_ = false;
    std::vector<PDEVICE_OBJECT> heldDepartures_;
};

} // namespace tq58::test
