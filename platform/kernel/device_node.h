// The Plug and Play manager's record of each device it knows: one DeviceNode
// per physical device object (PDO), forming the device tree.
//
// Who fills it: the Plug and Play manager creates a node when a bus reports a
// new PDO (the USB hub's PDOs and tq58bus's children alike) and sets the IDs,
// the instance path, and, once a driver is installed, the driver key name and
// service. The kernel reads it for device properties, the device's registry
// keys and device interfaces; user mode (SetupAPI) walks it.
//
// Names: instancePath is relative to the Enum key ("USB\VID_1234&PID_5678\6&1&0&1");
// driverKeyName is relative to Control\Class ("{class guid}\0003"). Both are
// compared ignoring case.
#pragma once

#include "sim/nt_types.h"
#include "sim/nt_status.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _DEVICE_OBJECT *PDEVICE_OBJECT;

namespace tq58::sim {

class Machine;

struct DeviceNode {
    // Null once the PDO is gone (the node then stays as a record only).
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string instancePath;
    std::vector<std::u16string> hardwareIds;   // most specific first
    std::vector<std::u16string> compatibleIds; // most specific first
    std::u16string deviceDescription;
    std::u16string driverKeyName; // empty until a driver is installed
    std::u16string service;       // the function driver's service name
    std::u16string classGuid;     // "{4D36E978-E325-11CE-BFC1-08002BE10318}" form, or empty
    ULONG problemCode = 0;        // CM_PROB_* code; 0 when none
    DeviceNode *parent = nullptr;
    std::vector<DeviceNode *> children; // in creation order
};

class DeviceTree {
public:
    DeviceTree() = default;
    explicit DeviceTree(Machine &) {}
    DeviceTree(const DeviceTree &) = delete;
    DeviceTree &operator=(const DeviceTree &) = delete;

    // A new node for pdo under parent (null: a root device).
    // STATUS_OBJECT_NAME_COLLISION when the instance path is taken, or the
    // PDO already has a node; STATUS_OBJECT_NAME_INVALID for an empty path.
    NTSTATUS createNode(PDEVICE_OBJECT pdo, std::u16string_view instancePath, DeviceNode *parent,
                        DeviceNode **node);
    DeviceNode *findByPdo(PDEVICE_OBJECT pdo) const;
    DeviceNode *findByInstancePath(std::u16string_view instancePath) const;
    // The PDO went away: the node stays (for its registry record) without it.
    // Listeners run first (device interfaces disable what it left enabled).
    void detachPdo(PDEVICE_OBJECT pdo);
    int addDetachListener(std::function<void(PDEVICE_OBJECT)> listener);
    void removeDetachListener(int id);
    // Removes a node and everything below it.
    void removeNode(DeviceNode *node);
    // Every node in creation order.
    std::vector<DeviceNode *> nodes() const;

    // Instance path with '\' replaced by '#', as in interface link names.
    static std::u16string mangledInstancePath(std::u16string_view instancePath);

private:
    std::vector<std::unique_ptr<DeviceNode>> nodes_;
    std::map<int, std::function<void(PDEVICE_OBJECT)>> detachListeners_;
    int nextListener_ = 0;
};

} // namespace tq58::sim
