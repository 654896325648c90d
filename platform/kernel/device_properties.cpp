// IoOpenDeviceRegistryKey and IoGetDeviceProperty over the device tree's
// nodes: the keys and properties the Plug and Play manager keeps for a
// physical device object.
#include "kernel_api.h"

#include "kernel/device_node.h"
#include "kernel/machine.h"
#include "kernel/passive_level_check.h"
#include "kernel/object_namespace.h"
#include "kernel/registry_handles.h"
#include "kernel/registry_store.h"

#include <cstdint>
#include <vector>

using namespace tq58::sim;

namespace {

constexpr char16_t kEnumPath[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\";
constexpr char16_t kClassPath[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\";

// Adds the text with its terminating null, in bytes: "ab" adds (2 + 1) * 2 = 6 and an empty string
// adds 2.
void appendString(std::vector<std::uint8_t> &bytes, const std::u16string &text)
{
    const auto *p = reinterpret_cast<const std::uint8_t *>(text.c_str());
    bytes.insert(bytes.end(), p, p + (text.size() + 1) * sizeof(char16_t));
}

// The property's bytes as the registry would hold them; false when the
// device has none.
NTSTATUS propertyBytes(const DeviceNode &node, DEVICE_REGISTRY_PROPERTY property, std::vector<std::uint8_t> &bytes)
{
    // Cleared first so that bytes holds this property alone; each failing case returns before
    // anything is appended, leaving it empty.
    bytes.clear();
    switch (property) {
    case DevicePropertyDeviceDescription:
        if (node.deviceDescription.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        appendString(bytes, node.deviceDescription);
        return STATUS_SUCCESS;
    case DevicePropertyHardwareID:
    case DevicePropertyCompatibleIDs: {
        const auto &ids = property == DevicePropertyHardwareID ? node.hardwareIds : node.compatibleIds;
        if (ids.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        for (const auto &id : ids)
            appendString(bytes, id);
        // An empty string ends the list: the IDs "A" and "BC" give 4 + 6 + 2 = 12 bytes.
        appendString(bytes, std::u16string());
        return STATUS_SUCCESS;
    }
    case DevicePropertyDriverKeyName:
        if (node.driverKeyName.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        appendString(bytes, node.driverKeyName);
        return STATUS_SUCCESS;
    case DevicePropertyPhysicalDeviceObjectName: {
        // The name is asked of the object namespace on each call, since the node does not store
        // it. IoGetDeviceProperty found the node by its PDO, so node.pdo is not null here.
        std::u16string name = Machine::current().component<ObjectNamespace>().deviceName(node.pdo);
        if (name.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        appendString(bytes, name);
        return STATUS_SUCCESS;
    }
    default:
        // Values up to the last known property that have no case above are reported as not
        // implemented; a value beyond it is a bad argument.
        if (property <= DevicePropertyContainerID)
            return STATUS_NOT_IMPLEMENTED;
        return STATUS_INVALID_PARAMETER_2;
    }
}

} // namespace

// The output handle is nulled before any lookup and set only once the key exists, so a failure
// after the null check leaves null in it. The path depends on the key type: under Enum, by
// instance path with "Device Parameters" below it, or under Control\Class, by the driver key name.
NTKERNELAPI NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                             ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey)
{
    requirePassiveLevel("IoOpenDeviceRegistryKey");
    if (DevInstRegKey == nullptr)
        return STATUS_INVALID_PARAMETER;
    *DevInstRegKey = nullptr;
    Machine &machine = Machine::current();
    // findByPdo gives null for a null DeviceObject as well, so that also ends in
    // STATUS_INVALID_DEVICE_REQUEST.
    const DeviceNode *node = machine.component<DeviceTree>().findByPdo(DeviceObject);
    if (node == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string path;
    if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
        path = kEnumPath + node->instancePath + u"\\Device Parameters";
    } else if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
        if (node->driverKeyName.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND; // no driver installed yet
        path = kClassPath + node->driverKeyName;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    RegistryKeyPtr key;
    RegistryCreateOptions options;
    options.createIntermediateKeys = true;
    // createKey is used rather than a plain open, with intermediate keys allowed, so that a device
    // whose key was not written before can still get one.
    NTSTATUS status = machine.component<RegistryStore>().createKey(nullptr, path, options, key);
    if (!NT_SUCCESS(status))
        return status;
    *DevInstRegKey = machine.component<RegistryHandleTable>().open(key, DesiredAccess);
    return STATUS_SUCCESS;
}

// Supports asking for the size first: a null buffer with length 0 passes the argument check and
// gets STATUS_BUFFER_TOO_SMALL with the needed size in ResultLength, as a property that is found
// has at least one string's bytes.
NTKERNELAPI NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                         ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    requirePassiveLevel("IoGetDeviceProperty");
    if (ResultLength == nullptr || (PropertyBuffer == nullptr && BufferLength != 0))
        return STATUS_INVALID_PARAMETER;
    *ResultLength = 0;
    const DeviceNode *node = Machine::current().component<DeviceTree>().findByPdo(DeviceObject);
    if (node == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::vector<std::uint8_t> bytes;
    NTSTATUS status = propertyBytes(*node, DeviceProperty, bytes);
    if (!NT_SUCCESS(status))
        return status;
    *ResultLength = static_cast<ULONG>(bytes.size());
    // Nothing is copied in part: a 10-byte buffer for a 12-byte property stays untouched, and
    // ResultLength already says 12.
    if (BufferLength < bytes.size())
        return STATUS_BUFFER_TOO_SMALL;
    memcpy(PropertyBuffer, bytes.data(), bytes.size());
    return STATUS_SUCCESS;
}
