// A framework device on a simulated USB device, as the fuzz targets drive it:
// the device plugged into the simulated host controller, the framework's
// driver entry and AddDevice run with a small personality, and the PnP
// requests sent to the top of the stack as the PnP manager sends them. The
// framework is linked into the fuzz target itself (a driver image loaded and
// unloaded per input would take its coverage counters with it).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/machine.h"
#include "scriptable/scriptable_device.h"

#include "kernel_api.h"
#include "framework.h"

namespace tq58::fuzz {

struct StackSettings {
    // What TQWH_QuerySystemVersion reports to the driver entry.
    LONG osVersionCode = 5;
    // DWORD values in the device's driver key (registry parameters).
    std::vector<std::pair<std::u16string, ULONG>> driverValues;
    // Applications may open the device (a CREATE handler that accepts).
    bool acceptCreate = false;
    // A device-control handler that passes the request down, as a driver
    // with nothing of its own to answer does; without it the framework's
    // default dispatch takes device controls.
    bool deviceControlHandler = false;
    // The device holds every major but PNP while a stop or removal is
    // pending, not only CREATE, READ and WRITE.
    bool holdEveryMajor = false;
    // A driver's own personality (a function driver linked into the
    // target) in place of the small one the settings above describe.
    const DriverPersonality *personality = nullptr;
};

class FrameworkStack {
public:
    FrameworkStack(sim::Machine &machine, std::shared_ptr<devices::ScriptableDevice> device,
                   const StackSettings &settings);
    // Removes the device if it is still there, unplugs it and checks that
    // the framework left no pool behind.
    ~FrameworkStack();
    FrameworkStack(const FrameworkStack &) = delete;
    FrameworkStack &operator=(const FrameworkStack &) = delete;

    // The status of the driver entry and AddDevice; the stack has a device
    // only when both succeeded.
    NTSTATUS addStatus() const { return addStatus_; }
    PDEVICE_OBJECT device() const { return fdo_; }
    DeviceContext *context() const { return fdo_ != nullptr ? GetDeviceContext(fdo_) : nullptr; }

    // Sends one PnP request to the top of the stack and waits for it.
    NTSTATUS sendPnp(UCHAR minor);
    NTSTATUS start() { return sendPnp(IRP_MN_START_DEVICE); }
    // REMOVE_DEVICE, as the PnP manager sends it after a failed start or an
    // unplug; the device object is gone afterwards.
    void remove();

private:
    sim::Machine &machine_;
    std::shared_ptr<devices::ScriptableDevice> device_;
    uint32_t port_ = 0;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    NTSTATUS addStatus_ = STATUS_UNSUCCESSFUL;
    size_t frameworkBlocksBefore_ = 0;
    size_t stringBlocksBefore_ = 0;
};

} // namespace tq58::fuzz
