// The object namespace of the simulated machine: named device objects under
// \Device, and symbolic links in the DOS devices directory (\??, also reached
// as \DosDevices and \GLOBAL??). The I/O manager resolves application names
// through it; device-interface links (\??\USB#...#{guid}) live here too.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_api.h"

namespace tq58::sim {

class Machine;

class ObjectNamespace {
public:
    ObjectNamespace() = default;
    explicit ObjectNamespace(Machine &) {}
    ObjectNamespace(const ObjectNamespace &) = delete;
    ObjectNamespace &operator=(const ObjectNamespace &) = delete;

    // The canonical spelling of a full object name: \DosDevices\X and
    // \GLOBAL??\X become \??\X; everything else is kept as given.
    static std::u16string canonicalName(std::u16string_view name);

    // Names a device object. STATUS_OBJECT_NAME_COLLISION when the name is
    // taken, STATUS_OBJECT_NAME_INVALID when it is not a full name.
    NTSTATUS insertDevice(std::u16string_view name, PDEVICE_OBJECT device);
    // Removes the device's name, if it has one; links to it stay and
    // resolve to nothing, as on Windows.
    void removeDevice(PDEVICE_OBJECT device);
    // The device object with exactly this name, or null.
    PDEVICE_OBJECT findDevice(std::u16string_view name) const;
    // The name a device object was created with (empty for none).
    std::u16string deviceName(PDEVICE_OBJECT device) const;

    // Symbolic links. A link name must lie in the DOS devices directory or
    // under \Device. `unprotected` only records how the link was made.
    NTSTATUS createSymbolicLink(std::u16string_view link, std::u16string_view target, bool unprotected = false);
    NTSTATUS deleteSymbolicLink(std::u16string_view link);
    // The target of a link, or empty when there is none by that name.
    std::u16string linkTarget(std::u16string_view link) const;

    struct LinkEntry {
        std::u16string name;   // canonical, e.g. \??\COM3
        std::u16string target; // as given, e.g. \Device\Serial0
        bool unprotected;
    };
    // Every link, sorted by name ignoring case.
    std::vector<LinkEntry> symbolicLinks() const;

    struct Resolution {
        NTSTATUS status;          // STATUS_SUCCESS or the platform's lookup error
        PDEVICE_OBJECT device;    // the named device object on success
        std::u16string remainder; // what follows the device's name ("" or "\...")
    };
    // Follows links (also a link that names only a leading part of the
    // path) until a device object is found.
    Resolution resolve(std::u16string_view name) const;

private:
    struct DeviceEntry {
        std::u16string name;
        PDEVICE_OBJECT device;
    };
    struct LinkRecord {
        std::u16string name;
        std::u16string target;
        bool unprotected;
    };
    static bool validDirectoryName(std::u16string_view canonical);

    std::map<std::u16string, DeviceEntry> devices_; // by folded canonical name
    std::map<std::u16string, LinkRecord> links_;    // by folded canonical name
};

} // namespace tq58::sim
