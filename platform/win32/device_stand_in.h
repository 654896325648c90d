// A present device as user mode sees it, without a driver stack: a device
// node with a named physical device object and an enabled device interface.
// Tests and the simulator command use it to show a connected device to
// programs (SetupAPI) when no device model is plugged in.
#pragma once

#include "sim/nt_types.h"

#include <memory>
#include <string>

typedef struct _DEVICE_OBJECT *PDEVICE_OBJECT;

namespace tq58::sim {

class Machine;

namespace win32 {

class PresentDeviceStandIn {
public:
    PresentDeviceStandIn(Machine &machine, const std::u16string &instancePath, const GUID &interfaceClass);
    ~PresentDeviceStandIn();
    PresentDeviceStandIn(const PresentDeviceStandIn &) = delete;
    PresentDeviceStandIn &operator=(const PresentDeviceStandIn &) = delete;

    // False when the machine refused a step (the status says which).
    bool present() const { return status_ == 0; }
    NTSTATUS status() const { return status_; }
    const std::u16string &interfaceLink() const { return link_; }

private:
    Machine &machine_;
    std::unique_ptr<unsigned char[]> deviceObject_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::u16string link_;
    NTSTATUS status_ = 0;
};

} // namespace win32
} // namespace tq58::sim
