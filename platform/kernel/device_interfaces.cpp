/*
 * Keeps the device interfaces that drivers register for their devices, and mirrors them in the
 * registry and in the object namespace. Registering creates or finds a record and returns its link
 * name; enabling then creates the symbolic link to the device object, and disabling deletes it.
 * Records outlast the device object they were made for: when the device tree reports a detachment,
 * the interfaces are disabled and their pointer cleared, until a new registration supplies
 * another. The two kernel routines at the end check the caller's strings and pass the work to the
 * current machine's component.
 */
#include "kernel/device_interfaces.h"

#include "kernel/device_node.h"
#include "kernel/machine.h"
#include "kernel/passive_level_check.h"
#include "kernel/object_namespace.h"
#include "kernel/registry_store.h"
#include "kernel/wide_text.h"

#include <cstdio>

namespace tq58::sim {

namespace {

constexpr char16_t kDeviceClassesPath[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";
// Tag of the link strings handed to drivers ("IoDI").
constexpr ULONG kInterfaceLinkTag = 0x49446F49;

// A backslash separates registry keys and cannot stand inside a key name, so the user path's
// leading "\\?\" appears here as "##?#". The class GUID occurs twice: as the parent key and at the
// end of the interface's own key.
std::u16string interfaceKeyPath(const DeviceInterfaceRecord &record)
{
    std::u16string guid = DeviceInterfaces::guidText(record.classGuid);
    return std::u16string(kDeviceClassesPath) + u"\\" + guid + u"\\##?#" +
           DeviceTree::mangledInstancePath(record.instancePath) + u"#" + guid;
}

// The leading "#" also gives an interface without a reference string a key of its own, named just
// "#".
std::u16string referenceKeyPath(const DeviceInterfaceRecord &record)
{
    return interfaceKeyPath(record) + u"\\#" + record.referenceString;
}

} // namespace

DeviceInterfaces::DeviceInterfaces(Machine &machine) : machine_(machine), tree_(machine.component<DeviceTree>())
{
    // The components this one works on outlive it.
    machine.component<ObjectNamespace>();
    machine.component<RegistryStore>();
    // The callback captures this, so the registration must not outlast the object; the destructor
    // removes it by the value kept here.
    detachListener_ = tree_.addDetachListener([this](PDEVICE_OBJECT pdo) { disableInterfacesOf(pdo); });
}

DeviceInterfaces::~DeviceInterfaces() { tree_.removeDetachListener(detachListener_); }

// The text has 38 characters (32 hex digits, four hyphens, two braces), so the 40-byte buffer
// holds it with its terminator. The digits are lower case; lookups of links therefore ignore case.
std::u16string DeviceInterfaces::guidText(const GUID &guid)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return wide::fromUtf8(text);
}

// Accepts either the kernel or the user form of the name. The pointer leads into records_, so do
// not keep it across a registration, which may append there.
DeviceInterfaceRecord *DeviceInterfaces::lookup(std::u16string_view linkOrPath)
{
    for (auto &record : records_)
        if (wide::equalIgnoringCase(record.kernelLink, linkOrPath) ||
            wide::equalIgnoringCase(record.userPath, linkOrPath))
            return &record;
    return nullptr;
}

const DeviceInterfaceRecord *DeviceInterfaces::find(std::u16string_view linkOrPath) const
{
    // The cast lets both versions share one search; lookup changes nothing, and the result is
    // const again for the caller.
    return const_cast<DeviceInterfaces *>(this)->lookup(linkOrPath);
}

void DeviceInterfaces::writeRecord(const DeviceInterfaceRecord &record)
{
    RegistryStore &registry = machine_.component<RegistryStore>();
    registry.writeString(interfaceKeyPath(record), u"DeviceInstance", record.instancePath);
    registry.writeString(referenceKeyPath(record), u"SymbolicLinkName", record.userPath);
}

// Records the present state as Linked, 1 or 0, under the interface's Control key. If the reference
// key has gone, the record is written again and the open is retried once; a second failure returns
// quietly, with the in-memory state unchanged.
void DeviceInterfaces::writeLinked(const DeviceInterfaceRecord &record)
{
    RegistryStore &registry = machine_.component<RegistryStore>();
    RegistryKeyPtr referenceKey;
    if (!NT_SUCCESS(registry.openKey(nullptr, referenceKeyPath(record), referenceKey))) {
        writeRecord(record);
        if (!NT_SUCCESS(registry.openKey(nullptr, referenceKeyPath(record), referenceKey)))
            return;
    }
    RegistryCreateOptions options;
    // Volatile, because an enabled interface is a state of the running system and must not
    // reappear as linked after a restart.
    options.isVolatile = true;
    RegistryKeyPtr control;
    if (!NT_SUCCESS(registry.createKey(referenceKey, u"Control", options, control)))
        return;
    ULONG linked = record.enabled ? 1 : 0;
    registry.setValue(control, u"Linked", REG_DWORD, &linked, sizeof linked);
}

NTSTATUS DeviceInterfaces::registerInterface(PDEVICE_OBJECT pdo, const GUID &classGuid,
                                             std::u16string_view referenceString, std::u16string &kernelLink)
{
    kernelLink.clear();
    const DeviceNode *node = tree_.findByPdo(pdo);
    if (node == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    // A separator would split the reference into further levels of the registry path and link
    // name. The limit is one less than the longest key name because referenceKeyPath puts "#" in
    // front.
    if (referenceString.find_first_of(u"\\/") != std::u16string_view::npos ||
        referenceString.size() > kRegistryMaxKeyNameChars - 1)
        return STATUS_INVALID_PARAMETER;
    // Class, instance path and reference string together identify an interface. Registering the
    // same three again adds no record: it takes over the new device object and returns the
    // existing link, leaving the enabled state as it was.
    for (auto &record : records_)
        if (IsEqualGUID(record.classGuid, classGuid) &&
            wide::equalIgnoringCase(record.instancePath, node->instancePath) &&
            wide::equalIgnoringCase(record.referenceString, referenceString)) {
            record.pdo = pdo;
            kernelLink = record.kernelLink;
            return STATUS_SUCCESS;
        }
    DeviceInterfaceRecord record;
    record.classGuid = classGuid;
    record.referenceString = std::u16string(referenceString);
    record.instancePath = node->instancePath;
    record.pdo = pdo;
    std::u16string name = DeviceTree::mangledInstancePath(node->instancePath) + u"#" + guidText(classGuid);
    // Without a reference string the name ends at the GUID, with no trailing backslash.
    if (!referenceString.empty())
        name += u"\\" + record.referenceString;
    record.kernelLink = u"\\??\\" + name;
    record.userPath = u"\\\\?\\" + name;
    writeRecord(record);
    // Copied before the record is moved into the list, since the move may leave its strings empty.
    kernelLink = record.kernelLink;
    records_.push_back(std::move(record));
    return STATUS_SUCCESS;
}

NTSTATUS DeviceInterfaces::setState(std::u16string_view kernelLink, bool enable)
{
    DeviceInterfaceRecord *record = lookup(kernelLink);
    if (record == nullptr)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    ObjectNamespace &names = machine_.component<ObjectNamespace>();
    if (enable) {
        // Enabling twice changes nothing. STATUS_OBJECT_NAME_EXISTS is an informational status, so
        // NT_SUCCESS accepts it; disabling twice, in contrast, returns an error.
        if (record->enabled)
            return STATUS_OBJECT_NAME_EXISTS;
        // The device pointer is null after a detachment, which gives an empty target. Such an
        // interface cannot be enabled until it is registered again.
        std::u16string target = record->pdo ? names.deviceName(record->pdo) : std::u16string();
        if (target.empty())
            return STATUS_INVALID_DEVICE_REQUEST;
        NTSTATUS status = names.createSymbolicLink(record->kernelLink, target);
        if (!NT_SUCCESS(status))
            return status;
        // Set after the link exists, so a failed creation leaves the record disabled and the
        // registry untouched.
        record->enabled = true;
    } else {
        if (!record->enabled)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        names.deleteSymbolicLink(record->kernelLink);
        record->enabled = false;
    }
    writeLinked(*record);
    return STATUS_SUCCESS;
}

// Disabling comes before the pointer is cleared, and the record itself stays, so the device gets
// the same link name when it returns.
void DeviceInterfaces::disableInterfacesOf(PDEVICE_OBJECT pdo)
{
    for (auto &record : records_)
        if (record.pdo == pdo) {
            if (record.enabled)
                setState(record.kernelLink, false);
            record.pdo = nullptr; // re-registration by the next PDO of the device sets it again
        }
}

// Returns copies, so later registrations or state changes do not alter a list already handed out.
std::vector<DeviceInterfaceRecord> DeviceInterfaces::enabledInterfaces(const GUID &classGuid) const
{
    std::vector<DeviceInterfaceRecord> out;
    for (const auto &record : records_)
        if (record.enabled && IsEqualGUID(record.classGuid, classGuid))
            out.push_back(record);
    return out;
}

} // namespace tq58::sim

using namespace tq58::sim;

NTKERNELAPI NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID *InterfaceClassGuid,
                                               PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    requirePassiveLevel("IoRegisterDeviceInterface");
    if (InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string reference;
    if (ReferenceString != nullptr) {
        // Length counts bytes, so an odd value would cut a character in half. A null buffer is
        // accepted when the length is 0, and gives the same empty reference as a null
        // ReferenceString.
        if ((ReferenceString->Length & 1) || ReferenceString->Length > ReferenceString->MaximumLength ||
            (ReferenceString->Length && ReferenceString->Buffer == nullptr))
            return STATUS_INVALID_PARAMETER;
        reference = wide::fromWide(ReferenceString->Buffer, ReferenceString->Length);
    }
    Machine &machine = Machine::current();
    std::u16string link;
    NTSTATUS status =
        machine.component<DeviceInterfaces>().registerInterface(PhysicalDeviceObject, *InterfaceClassGuid, reference, link);
    if (!NT_SUCCESS(status))
        return status;
    // The buffer includes the terminator, but Length does not: a link of 50 characters takes 102
    // bytes, with Length 100 and MaximumLength 102.
    std::size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    auto *buffer = static_cast<PWSTR>(
        machine.pool().allocateFromCaller(PagedPool, bytes, kInterfaceLinkTag, __builtin_return_address(0)));
    // The registration made above remains when memory runs out; a repeated call finds that record
    // and needs just the buffer.
    if (buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, link.c_str(), bytes);
    // The caller's string is written on success alone. From here on the caller owns the pool
    // buffer and has to free it.
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    requirePassiveLevel("IoSetDeviceInterfaceState");
    if (SymbolicLinkName == nullptr || SymbolicLinkName->Buffer == nullptr || (SymbolicLinkName->Length & 1) ||
        SymbolicLinkName->Length > SymbolicLinkName->MaximumLength)
        return STATUS_INVALID_PARAMETER;
    // BOOLEAN is a byte, so the comparison takes each nonzero value as a request to enable.
    return Machine::current().component<DeviceInterfaces>().setState(
        wide::fromWide(SymbolicLinkName->Buffer, SymbolicLinkName->Length), Enable != FALSE);
}
