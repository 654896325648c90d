// Device interfaces: IoRegisterDeviceInterface and IoSetDeviceInterfaceState,
// with the record the platform keeps of them in the registry, and the query
// of enabled interfaces that user mode (SetupAPI) uses.
//
// An interface is named by the device's instance path, its class and an
// optional reference string. Its kernel link name is
//   \??\<instance path with '\' as '#'>#{class guid}[\<reference>]
// and its user-mode path is the same with "\\?\" in place of "\??\".
// Registering again gives the same name. Enabling creates the symbolic link
// (to the PDO's device name) in the object namespace; disabling deletes it.
//
// Registry record, under \Registry\Machine\SYSTEM\CurrentControlSet\Control\DeviceClasses:
//   {guid}\##?#<mangled instance path>#{guid}      DeviceInstance (REG_SZ)
//     #[<reference>]                               SymbolicLinkName (REG_SZ, the user-mode path)
//       Control (volatile)                         Linked (REG_DWORD 1 enabled, 0 disabled)
#pragma once

#include "kernel_api.h"

#include <string>
#include <string_view>
#include <vector>

namespace tq58::sim {

class Machine;
class DeviceTree;

struct DeviceInterfaceRecord {
    GUID classGuid{};
    std::u16string referenceString;
    std::u16string instancePath;
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string kernelLink; // \??\...
    std::u16string userPath;   // \\?\...
    bool enabled = false;
};

class DeviceInterfaces {
public:
    explicit DeviceInterfaces(Machine &machine);
    ~DeviceInterfaces();
    DeviceInterfaces(const DeviceInterfaces &) = delete;
    DeviceInterfaces &operator=(const DeviceInterfaces &) = delete;

    // What the kernel routines do, in C++ form.
    // STATUS_INVALID_DEVICE_REQUEST when pdo has no device node.
    NTSTATUS registerInterface(PDEVICE_OBJECT pdo, const GUID &classGuid, std::u16string_view referenceString,
                               std::u16string &kernelLink);
    // STATUS_OBJECT_NAME_NOT_FOUND for an unknown link or disabling a
    // disabled interface; STATUS_OBJECT_NAME_EXISTS for enabling an enabled one.
    NTSTATUS setState(std::u16string_view kernelLink, bool enable);
    // What a removed device left enabled is disabled; this runs by itself
    // when the device tree detaches the PDO.
    void disableInterfacesOf(PDEVICE_OBJECT pdo);

    // User mode: enabled interfaces of a class, in registration order.
    std::vector<DeviceInterfaceRecord> enabledInterfaces(const GUID &classGuid) const;
    // Every interface registered since the machine started, in order.
    std::vector<DeviceInterfaceRecord> allInterfaces() const { return records_; }
    // By kernel link or user-mode path, ignoring case; null when unknown.
    const DeviceInterfaceRecord *find(std::u16string_view linkOrPath) const;

    // "{6bafc5d1-edf0-417e-8e85-ea89d17f14cb}"
    static std::u16string guidText(const GUID &guid);

private:
    DeviceInterfaceRecord *lookup(std::u16string_view linkOrPath);
    void writeRecord(const DeviceInterfaceRecord &record);
    void writeLinked(const DeviceInterfaceRecord &record);

    Machine &machine_;
    DeviceTree &tree_;
    std::vector<DeviceInterfaceRecord> records_;
    int detachListener_ = 0;
};

} // namespace tq58::sim
