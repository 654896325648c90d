// A framework device on a scripted USB device, without the Plug and Play
// manager: the test plays the manager's part, sending each PnP request to the
// top of the stack and waiting for it. The recording personality, with the
// framework's own PnP handlers, records what the framework calls.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/io_objects.h"
#include "kernel/machine.h"
#include "machine_fixture.h"
#include "scriptable/scriptable_device.h"
#include "support/support_settings.h"
#include "usb/host_controller.h"

#include "configuration.h"
#include "configuration_descriptor_builder.h"
#include "pnp.h"
#include "recording_driver.h"

namespace tq58::test {

class UsbStackTest : public MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The device model before it is plugged in; plug() connects it.
    void useDevice(std::vector<uint8_t> deviceDescriptor, std::vector<std::vector<uint8_t>> configurations);
    void setOsVersion(LONG code) { support().settings.osVersionCode = code; }
    // A DWORD in the device's driver key, written when the device is plugged in.
    void setDriverDword(std::u16string name, ULONG value) { driverValues_.emplace_back(std::move(name), value); }
    // Puts a filter between the framework device and the PDO when plug() runs;
    // it fails the PnP requests of the minors given to failBelow() and passes
    // everything else on.
    void useLowerFilter() { useLowerFilter_ = true; }
    void failBelow(UCHAR minor, NTSTATUS status);
    // From now on the filter reports every IN transfer as extra bytes longer
    // than it was, as a faulty driver below would.
    void overstateInTransfers(ULONG extra);
    // The status the last PnP request of that minor carried when it reached
    // the filter; none when no such request came down.
    std::optional<NTSTATUS> statusSeenBelow(UCHAR minor) const;
    // Plugs the device in, runs the driver entry and AddDevice; the hook
    // calls of both are not kept.
    void plug();
    NTSTATUS addDevice();

    // Sends one PnP request to the top of the stack and waits for it.
    NTSTATUS sendPnp(UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill = {});
    NTSTATUS start() { return sendPnp(IRP_MN_START_DEVICE); }
    // Sends a READ; returns its IRP (still pending when held) or null once
    // it was completed, with the status in *status.
    PIRP sendRead(NTSTATUS *status);
    NTSTATUS readStatus(PIRP irp);

    sim::SupportDrivers &support() { return machine().component<sim::SupportDrivers>(); }
    usb::HostController &hostController() { return machine().component<usb::HostController>(); }
    devices::ScriptableDevice &device() { return *device_; }
    std::vector<usb::UsbTransferRecord> transfers(uint16_t function) const;
    size_t transferCount(uint16_t function) const { return transfers(function).size(); }
    // SET_CONFIGURATION requests on the wire, in order (their wValue).
    std::vector<uint16_t> setConfigurations() const;

    DeviceContext *context() { return fdo_ != nullptr ? GetDeviceContext(fdo_) : nullptr; }
    ConfigurationTree *tree() { return context()->Configuration; }
    ConfigurationNode *configurationAt(ULONG position);
    InterfaceNode *interfaceAt(ConfigurationNode *node, ULONG position);
    AltSettingNode *settingAt(InterfaceNode *node, ULONG position);
    PipeNode *pipeAt(AltSettingNode *node, ULONG position);
    std::vector<ULONG> settingNumbers(InterfaceNode *node);

    // What the personality's hooks saw since the device was plugged in.
    RecordingDriver &hooks() { return recorder_; }

    RecordingDriver recorder_;
    DriverPersonality personality_{};
    InterfaceBinding bindings_[4]{};
    std::shared_ptr<devices::ScriptableDevice> device_;
    uint32_t port_ = 0;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    bool destroyed_ = false;
    bool useLowerFilter_ = false;
    std::vector<std::pair<std::u16string, ULONG>> driverValues_;
};

// Bindings the tests put into the personality.
extern const InterfaceClassOps VendorPlainClass; // PlainInterfaceClass operations, matching class 0xFF
NTSTATUS AcceptVendorInterface(DeviceContext *, const InterfaceBinding *, AltSettingNode *Setting);

} // namespace tq58::test
