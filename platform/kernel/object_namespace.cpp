/*
 * Keeps device names and symbolic links in two maps and turns a path into a device plus the
 * remaining text. Every name passes through canonicalName() and is then case-folded into a key, so
 * aliases and differences in case meet at one entry, while the entry keeps the canonical spelling
 * for display. Inserting checks both maps, so a name is never a device and a link at once.
 * resolve() relies on this as it walks a path part by part, starting again whenever it meets a
 * link.
 */
#include "kernel/object_namespace.h"

#include <algorithm>

#include "kernel/wide_text.h"

namespace tq58::sim {

namespace {

constexpr std::u16string_view kDosDevices = u"\\??";
constexpr std::u16string_view kDeviceDirectory = u"\\Device";
// Links that point at links: Windows gives up after a fixed depth, so a
// loop of links ends in an error instead of a hang.
constexpr int kMaximumLinkDepth = 32;

// The character after the directory must be a backslash or the end of the name, so \Device matches
// \Device\Foo but not \DeviceX.
bool startsWithDirectory(std::u16string_view name, std::u16string_view directory)
{
    if (name.size() < directory.size() || !wide::equalIgnoringCase(name.substr(0, directory.size()), directory))
        return false;
    return name.size() == directory.size() || name[directory.size()] == u'\\';
}

// Expects a name that starts with a backslash, which it skips. \Device\Foo gives Device and Foo; a
// trailing or doubled backslash gives an empty part, which callers have to reject. The parts are
// views into the name and die when that string changes.
std::vector<std::u16string_view> components(std::u16string_view name)
{
    std::vector<std::u16string_view> parts;
    size_t at = 1;
    while (at <= name.size()) {
        size_t end = name.find(u'\\', at);
        if (end == std::u16string_view::npos)
            end = name.size();
        parts.push_back(name.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

} // namespace

std::u16string ObjectNamespace::canonicalName(std::u16string_view name)
{
    for (std::u16string_view alias : {std::u16string_view(u"\\DosDevices"), std::u16string_view(u"\\GLOBAL??")}) {
        if (startsWithDirectory(name, alias))
            return std::u16string(kDosDevices) + std::u16string(name.substr(alias.size()));
    }
    return std::u16string(name);
}

bool ObjectNamespace::validDirectoryName(std::u16string_view canonical)
{
    // One level below \?? or \Device, with a non-empty leaf.
    for (std::u16string_view directory : {kDosDevices, kDeviceDirectory}) {
        if (!startsWithDirectory(canonical, directory) || canonical.size() <= directory.size() + 1)
            continue;
        std::u16string_view leaf = canonical.substr(directory.size() + 1);
        return leaf.find(u'\\') == std::u16string_view::npos;
    }
    return false;
}

NTSTATUS ObjectNamespace::insertDevice(std::u16string_view name, PDEVICE_OBJECT device)
{
    std::u16string canonical = canonicalName(name);
    if (canonical.empty() || canonical[0] != u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    if (!validDirectoryName(canonical))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    // The folded text serves only as the key; the entry stores the canonical name, which
    // deviceName() later returns in its original case.
    std::u16string key = wide::fold(canonical);
    if (devices_.count(key) != 0 || links_.count(key) != 0)
        return STATUS_OBJECT_NAME_COLLISION;
    // The entry holds a plain pointer and takes no reference here, so removeDevice() must be
    // called before the device object goes away.
    devices_.emplace(std::move(key), DeviceEntry{canonical, device});
    return STATUS_SUCCESS;
}

void ObjectNamespace::removeDevice(PDEVICE_OBJECT device)
{
    // The map is keyed by name, so the device is searched for by pointer. A device that was never
    // named is not found, and nothing happens.
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->second.device == device) {
            devices_.erase(it);
            return;
        }
    }
}

PDEVICE_OBJECT ObjectNamespace::findDevice(std::u16string_view name) const
{
    // Looks for an exact device name and follows no links; resolve() does that.
    auto it = devices_.find(wide::fold(canonicalName(name)));
    return it == devices_.end() ? nullptr : it->second.device;
}

std::u16string ObjectNamespace::deviceName(PDEVICE_OBJECT device) const
{
    for (const auto &[key, entry] : devices_) {
        if (entry.device == device)
            return entry.name;
    }
    return {};
}

NTSTATUS ObjectNamespace::createSymbolicLink(std::u16string_view link, std::u16string_view target, bool unprotected)
{
    std::u16string canonical = canonicalName(link);
    if (canonical.empty() || canonical[0] != u'\\' || target.empty())
        return STATUS_OBJECT_NAME_INVALID;
    if (!validDirectoryName(canonical))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    std::u16string key = wide::fold(canonical);
    if (devices_.count(key) != 0 || links_.count(key) != 0)
        return STATUS_OBJECT_NAME_COLLISION;
    // The target is stored as given and need not exist yet. It is made canonical and looked up
    // only when resolve() follows the link, so a link may be created before its device.
    links_.emplace(std::move(key), LinkRecord{canonical, std::u16string(target), unprotected});
    return STATUS_SUCCESS;
}

NTSTATUS ObjectNamespace::deleteSymbolicLink(std::u16string_view link)
{
    // Searches the links alone, so passing a device's name returns not found and leaves the device
    // in place.
    auto it = links_.find(wide::fold(canonicalName(link)));
    if (it == links_.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    links_.erase(it);
    return STATUS_SUCCESS;
}

std::u16string ObjectNamespace::linkTarget(std::u16string_view link) const
{
    auto it = links_.find(wide::fold(canonicalName(link)));
    // An empty result can only mean that there is no such link, since createSymbolicLink() refuses
    // empty targets.
    return it == links_.end() ? std::u16string() : it->second.target;
}

std::vector<ObjectNamespace::LinkEntry> ObjectNamespace::symbolicLinks() const
{
    std::vector<LinkEntry> entries;
    for (const auto &[key, record] : links_)
        entries.push_back(LinkEntry{record.name, record.target, record.unprotected});
    return entries;
}

ObjectNamespace::Resolution ObjectNamespace::resolve(std::u16string_view name) const
{
    std::u16string path = canonicalName(name);
    // Depth 0 to 32 makes 33 rounds, so a chain of 32 links still reaches its device, while a 33rd
    // link or a loop ends in the error below.
    for (int depth = 0; depth <= kMaximumLinkDepth; ++depth) {
        if (path.empty() || path[0] != u'\\')
            return {STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr, {}};
        std::vector<std::u16string_view> parts = components(path);
        std::u16string prefix;
        bool followed = false;
        for (size_t i = 0; i < parts.size(); ++i) {
            // Only parts before the device are checked: \Device\\Foo is invalid, but a doubled
            // backslash after the device name stays in the rest.
            if (parts[i].empty())
                return {STATUS_OBJECT_NAME_INVALID, nullptr, {}};
            prefix += u'\\';
            prefix += parts[i];
            std::u16string key = wide::fold(prefix);
            std::u16string rest = path.substr(prefix.size());
            if (auto link = links_.find(key); link != links_.end()) {
                // The rest was copied out before this line overwrites path. The assignment also
                // invalidates the views in parts, so the loop must be left at once.
                path = canonicalName(link->second.target) + rest;
                followed = true;
                break;
            }
            if (auto device = devices_.find(key); device != devices_.end())
                return {STATUS_SUCCESS, device->second.device, rest};
            bool isDirectory = wide::equalIgnoringCase(prefix, kDosDevices) ||
                               wide::equalIgnoringCase(prefix, kDeviceDirectory);
            if (!isDirectory) {
                bool last = i + 1 == parts.size();
                return {last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND, nullptr, {}};
            }
        }
        if (!followed)
            return {STATUS_OBJECT_NAME_NOT_FOUND, nullptr, {}}; // a directory, not a device
    }
    return {STATUS_OBJECT_NAME_NOT_FOUND, nullptr, {}};
}

} // namespace tq58::sim
