// SetupAPI device information sets over the machine's device tree and device
// interfaces (what the Plug and Play manager and the drivers registered), and
// the restart prompt.
#include "kernel/device_interfaces.h"
#include "kernel/device_node.h"
#include "kernel/file_system.h"
#include "kernel/machine.h"
#include "kernel/pnp_manager.h"
#include "kernel/wide_text.h"

#include "user_api.h"

#include "win32/ansi_text.h"
#include "win32/file_paths.h"
#include "win32/user_interface.h"
#include "win32/win32_process.h"
#include "win32/win32_settings.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

using namespace tq58::sim;
using namespace tq58::sim::win32;
namespace inf = tq58::inf;

namespace {

// A device information set is a snapshot: SetupDiGetClassDevsA copies the matching devices and
// interfaces out of the machine's tree, and the other SetupDi calls find them by set handle and by
// a one-based index kept in the caller's Reserved field. Properties and class-installer requests
// go back to the live tree through the instance path, so a device may be gone by then. Install
// parameters and the restart flag stay with the set's entry. The INF calls work separately, with
// parsed files in the process's handle table and contexts that hold section and line indexes.
struct SetDevice {
    std::u16string instancePath;
    GUID classGuid{};
    DWORD devInst = 0;
    // Set by SetupDiSetClassInstallParamsA for the next class-installer call.
    std::vector<uint8_t> classInstallParams;
    // The device's install parameters' Flags (DI_NEEDREBOOT ...).
    DWORD installFlags = 0;
};

// The device member is an index into the same set's device list, not a pointer, because that list
// may reallocate while the set is being filled.
struct SetInterface {
    GUID classGuid{};
    std::string userPath;
    std::size_t device = 0;
    DWORD flags = 0;
};

// Both lists are filled before the set gets its handle, and the calls here only append while
// building. The one-based positions handed to callers thus stay valid until the set is destroyed.
struct DeviceInfoSet {
    std::vector<SetDevice> devices;
    std::vector<SetInterface> interfaces;
};

// Owns the sets by handle value. It is reached as a component of the current machine, so each
// machine has its own handles.
class DeviceInfoSets {
public:
    explicit DeviceInfoSets(Machine &) {}
    // A destroyed set's value goes to the next set made, as on Windows.
    HDEVINFO add(std::unique_ptr<DeviceInfoSet> set)
    {
        // Searching from the first value each time gives the lowest free one. With 0x5E700000 and
        // 0x5E700010 in use, destroying the first set makes the next one take 0x5E700000 again.
        uintptr_t value = kFirstSet;
        while (sets_.count(reinterpret_cast<HDEVINFO>(value)) != 0)
            value += 0x10;
        HDEVINFO handle = reinterpret_cast<HDEVINFO>(value);
        sets_[handle] = std::move(set);
        return handle;
    }
    // The pointer is borrowed and dies when the set is removed. An unknown or already destroyed
    // handle gives null.
    DeviceInfoSet *find(HDEVINFO handle)
    {
        auto found = sets_.find(handle);
        return found == sets_.end() ? nullptr : found->second.get();
    }
    bool remove(HDEVINFO handle) { return sets_.erase(handle) != 0; }

private:
    std::map<HDEVINFO, std::unique_ptr<DeviceInfoSet>> sets_;
    static constexpr uintptr_t kFirstSet = 0x5E700000;
};

DeviceInfoSets &sets() { return Machine::current().component<DeviceInfoSets>(); }

constexpr DWORD kInvalidUserBuffer = 1784; // ERROR_INVALID_USER_BUFFER

// "{4D36E978-E325-11CE-BFC1-08002BE10318}" to a GUID; zero when malformed.
GUID guidFromText(const std::u16string &text)
{
    GUID guid{};
    if (text.size() != 38)
        return guid;
    // Reads a fixed number of hex digits in either case and fails on the first other character.
    // The callers pass offsets within the 38 characters already checked, so no bounds test is
    // needed here.
    auto hex = [&](std::size_t at, std::size_t digits, uint64_t &value) {
        value = 0;
        for (std::size_t index = 0; index < digits; ++index) {
            char16_t c = text[at + index];
            int digit = c >= u'0' && c <= u'9' ? c - u'0'
                        : c >= u'a' && c <= u'f' ? c - u'a' + 10
                        : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                 : -1;
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<uint64_t>(digit);
        }
        return true;
    };
    uint64_t value = 0;
    // The fields are collected in a second GUID so that a bad digit late in the text returns the
    // untouched zero value and not a half-filled one.
    GUID parsed{};
    if (!hex(1, 8, value))
        return guid;
    parsed.Data1 = static_cast<ULONG>(value);
    if (!hex(10, 4, value))
        return guid;
    parsed.Data2 = static_cast<USHORT>(value);
    if (!hex(15, 4, value))
        return guid;
    parsed.Data3 = static_cast<USHORT>(value);
    // The last eight bytes are read pair by pair. The gap between 22 and 25 steps over the hyphen
    // at 24, and the last pair at 35 ends just before the closing brace at 37.
    const std::size_t positions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (std::size_t index = 0; index < 8; ++index) {
        if (!hex(positions[index], 2, value))
            return guid;
        parsed.Data4[index] = static_cast<UCHAR>(value);
    }
    return parsed;
}

// Adds the node's device to the set once; returns its index.
std::size_t addDevice(DeviceInfoSet &set, const DeviceNode &node, DWORD devInst)
{
    for (std::size_t index = 0; index < set.devices.size(); ++index) {
        if (wide::equalIgnoringCase(set.devices[index].instancePath, node.instancePath))
            return index;
    }
    set.devices.push_back(SetDevice{node.instancePath, guidFromText(node.classGuid), devInst});
    return set.devices.size() - 1;
}

// A device instance number is the node's one-based position in the tree's list at the time the set
// is built; zero means the node is not in the list.
DWORD devInstOf(const std::vector<DeviceNode *> &nodes, const DeviceNode *node)
{
    for (std::size_t index = 0; index < nodes.size(); ++index) {
        if (nodes[index] == node)
            return static_cast<DWORD>(index + 1);
    }
    return 0;
}

} // namespace

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    Machine &machine = Machine::current();
    DeviceTree &tree = machine.component<DeviceTree>();
    std::vector<DeviceNode *> nodes = tree.nodes();
    auto set = std::make_unique<DeviceInfoSet>();
    bool presentOnly = (Flags & DIGCF_PRESENT) != 0;

    if (Flags & DIGCF_DEVICEINTERFACE) {
        // Interfaces need either a class or an explicit request for all classes.
        if (ClassGuid == nullptr && !(Flags & DIGCF_ALLCLASSES)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        DeviceInterfaces &interfaces = machine.component<DeviceInterfaces>();
        // Only a present-only request with a class can use the narrower query. Without a class all
        // records are fetched, and the loop below drops the disabled ones.
        std::vector<DeviceInterfaceRecord> records =
            presentOnly && ClassGuid != nullptr ? interfaces.enabledInterfaces(*ClassGuid) : interfaces.allInterfaces();
        for (const DeviceInterfaceRecord &record : records) {
            if (ClassGuid != nullptr && !IsEqualGUID(record.classGuid, *ClassGuid))
                continue;
            if (presentOnly && !record.enabled)
                continue;
            // An interface record can outlast its device, so records with no node in the tree are
            // skipped; a present-only request also needs the node to have a physical device
            // object.
            const DeviceNode *node = tree.findByInstancePath(record.instancePath);
            if (node == nullptr || (presentOnly && node->pdo == nullptr))
                continue;
            std::size_t device = addDevice(*set, *node, devInstOf(nodes, node));
            set->interfaces.push_back(SetInterface{record.classGuid, wideToAnsi(record.userPath), device,
                                                   static_cast<DWORD>(record.enabled ? SPINT_ACTIVE : 0)});
        }
    } else {
        // With neither a class nor DIGCF_ALLCLASSES the wanted GUID is zero, which matches just
        // those nodes whose class text also reads as zero. With DIGCF_ALLCLASSES the class is not
        // compared.
        GUID wanted = ClassGuid != nullptr ? *ClassGuid : GUID{};
        for (const DeviceNode *node : nodes) {
            if (presentOnly && node->pdo == nullptr)
                continue;
            if (!(Flags & DIGCF_ALLCLASSES) && !IsEqualGUID(guidFromText(node->classGuid), wanted))
                continue;
            addDevice(*set, *node, devInstOf(nodes, node));
        }
    }
    // Finding nothing is not a failure: the caller gets a handle to an empty set, and the first
    // enumeration reports no more items.
    return sets().add(std::move(set));
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    ::DeviceInfoSet *set = sets().find(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The caller must fill in cbSize before the call; it is checked before anything is written to
    // the structure.
    if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(kInvalidUserBuffer);
        return FALSE;
    }
    if (MemberIndex >= set->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    DeviceInfoData->ClassGuid = set->devices[MemberIndex].classGuid;
    DeviceInfoData->DevInst = set->devices[MemberIndex].devInst;
    // The one-based index is how later calls find the device again through deviceOf. Zero is left
    // to mean a structure that no enumeration has filled.
    DeviceInfoData->Reserved = MemberIndex + 1;
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    ::DeviceInfoSet *set = sets().find(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(DeviceInterfaceData == nullptr || InterfaceClassGuid == nullptr ? ERROR_INVALID_PARAMETER
                                                                                      : kInvalidUserBuffer);
        return FALSE;
    }
    DWORD seen = 0;
    for (std::size_t index = 0; index < set->interfaces.size(); ++index) {
        const SetInterface &entry = set->interfaces[index];
        if (!IsEqualGUID(entry.classGuid, *InterfaceClassGuid))
            continue;
        // A given device restricts the search to its own interfaces, matched through the one-based
        // index that SetupDiEnumDeviceInfo stored.
        if (DeviceInfoData != nullptr && DeviceInfoData->Reserved != entry.device + 1)
            continue;
        // MemberIndex counts matching entries only. With classes A, B, A and a request for A with
        // index 1, the first entry is counted and passed over, the second is not counted, and the
        // third is returned with Reserved set to 3.
        if (seen++ != MemberIndex)
            continue;
        DeviceInterfaceData->InterfaceClassGuid = entry.classGuid;
        DeviceInterfaceData->Flags = entry.flags;
        DeviceInterfaceData->Reserved = index + 1;
        return TRUE;
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    ::DeviceInfoSet *set = sets().find(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Zero means the structure was not filled by SetupDiEnumDeviceInterfaces, and a value above
    // the list's size cannot belong to this set.
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->Reserved == 0 ||
        DeviceInterfaceData->Reserved > set->interfaces.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SetInterface &entry = set->interfaces[DeviceInterfaceData->Reserved - 1];
    // The size covers the fixed part before the path, the path and its terminator. It is reported
    // before the buffer checks, so a first call with no buffer learns what to allocate.
    DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                                      entry.userPath.size() + 1);
    if (RequiredSize != nullptr)
        *RequiredSize = needed;
    if (DeviceInterfaceDetailData == nullptr) {
        // No buffer with size zero is the normal size query; no buffer with a nonzero size is a
        // contradiction and gets a different error.
        SetLastError(DeviceInterfaceDetailDataSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // cbSize holds the size of the fixed structure, not of the whole allocation, which is passed
    // separately and tested next.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(kInvalidUserBuffer);
        return FALSE;
    }
    if (DeviceInterfaceDetailDataSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The optional device structure is checked and filled before the path is copied, so a wrong
    // cbSize there fails with the detail buffer still unwritten.
    if (DeviceInfoData != nullptr) {
        if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
            SetLastError(kInvalidUserBuffer);
            return FALSE;
        }
        DeviceInfoData->ClassGuid = set->devices[entry.device].classGuid;
        DeviceInfoData->DevInst = set->devices[entry.device].devInst;
        DeviceInfoData->Reserved = entry.device + 1;
    }
    std::memcpy(DeviceInterfaceDetailData->DevicePath, entry.userPath.c_str(), entry.userPath.size() + 1);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    // Removing the entry frees the set with its devices and interfaces. Indexes a caller kept from
    // it mean nothing afterwards, and the same handle value may soon name another set.
    if (!sets().remove(DeviceInfoSet)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

INT WINAPI SetupPromptReboot(HSPFILEQ FileQueue, HWND Owner, BOOL ScanOnly)
{
    if (FileQueue != nullptr) {
        // File queues are not part of the simulated SetupAPI.
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // A scan must not show anything to the user, so it returns before the prompt and reports that
    // no restart is needed.
    if (ScanOnly)
        return 0;
    // A true answer from the prompt adds the in-progress flag; otherwise the restart is merely
    // recommended.
    if (Machine::current().component<UserInterface>().restartPrompt())
        return SPFILEQ_REBOOT_RECOMMENDED | SPFILEQ_REBOOT_IN_PROGRESS;
    return SPFILEQ_REBOOT_RECOMMENDED;
}

namespace {

// Sets the last error and returns false in one step, so the functions below can fail in a single
// statement; the false converts to FALSE.
bool fail(DWORD error)
{
    SetLastError(error);
    return false;
}

// The set's device that a caller's SP_DEVINFO_DATA names.
SetDevice *deviceOf(HDEVINFO handle, PSP_DEVINFO_DATA data, DWORD &error)
{
    ::DeviceInfoSet *set = sets().find(handle);
    if (set == nullptr) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->Reserved == 0 ||
        data->Reserved > set->devices.size()) {
        error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    return &set->devices[data->Reserved - 1];
}

std::string guidText(const GUID &guid)
{
    // The text takes 38 characters and a terminator, 39 bytes in all, so it fits. It is the same
    // braced form that guidFromText reads.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

} // namespace

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    DWORD error = ERROR_SUCCESS;
    SetDevice *device = deviceOf(DeviceInfoSet, DeviceInfoData, error);
    if (device == nullptr)
        return fail(error);
    // The set holds only the identity of the device, so its properties are read from the live
    // tree; a device removed since the set was built is reported here.
    const DeviceNode *node = Machine::current().component<DeviceTree>().findByInstancePath(device->instancePath);
    if (node == nullptr)
        return fail(ERROR_NO_SUCH_DEVINST);
    std::string data;
    DWORD type = REG_SZ;
    switch (Property) {
    case SPDRP_HARDWAREID:
    case SPDRP_COMPATIBLEIDS: {
        const std::vector<std::u16string> &ids = Property == SPDRP_HARDWAREID ? node->hardwareIds : node->compatibleIds;
        if (ids.empty())
            return fail(ERROR_INVALID_DATA);
        // A multi-string ends each entry with a zero byte and the list with one more. Ids of 2 and
        // 1 characters give 3 + 2 + 1 = 6 bytes.
        for (const std::u16string &id : ids)
            data += wideToAnsi(id) + '\0';
        data += '\0';
        type = REG_MULTI_SZ;
        break;
    }
    case SPDRP_DRIVER:
        if (node->driverKeyName.empty())
            return fail(ERROR_INVALID_DATA);
        // The terminator is made part of the string on purpose, so that data.size() is the full
        // byte count both reported and copied. The service case below does the same.
        data = wideToAnsi(node->driverKeyName) + '\0';
        break;
    case SPDRP_SERVICE:
        if (node->service.empty())
            return fail(ERROR_INVALID_DATA);
        data = wideToAnsi(node->service) + '\0';
        break;
    default:
        return fail(ERROR_INVALID_DATA);
    }
    // Size and type are handed out before the buffer is tested, so they are also available to a
    // caller whose buffer is missing or too short.
    if (RequiredSize != nullptr)
        *RequiredSize = static_cast<DWORD>(data.size());
    if (PropertyRegDataType != nullptr)
        *PropertyRegDataType = type;
    if (PropertyBuffer == nullptr || PropertyBufferSize < data.size()) {
        // What a short buffer holds afterwards is not defined; fill it with
        // something that is no text, so a caller that reads it anyway shows.
        if (PropertyBuffer != nullptr)
            std::memset(PropertyBuffer, 0xA5, PropertyBufferSize);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(PropertyBuffer, data.data(), data.size());
    return TRUE;
}

BOOL WINAPI SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize)
{
    DWORD error = ERROR_SUCCESS;
    SetDevice *device = deviceOf(DeviceInfoSet, DeviceInfoData, error);
    if (device == nullptr)
        return fail(error);
    // A null pointer withdraws earlier parameters; a later property change on this device then
    // fails for lack of them.
    if (ClassInstallParams == nullptr) {
        device->classInstallParams.clear();
        return TRUE;
    }
    // cbSize describes only the leading header, while the separate size argument covers the whole
    // block. The block must hold at least that header.
    if (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER) ||
        ClassInstallParamsSize < sizeof(SP_CLASSINSTALL_HEADER))
        return fail(ERROR_INVALID_PARAMETER);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(ClassInstallParams);
    // The whole block is copied, so the caller may release its own after this call. Its contents
    // are interpreted only when SetupDiCallClassInstaller runs.
    device->classInstallParams.assign(bytes, bytes + ClassInstallParamsSize);
    return TRUE;
}

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData)
{
    DWORD error = ERROR_SUCCESS;
    SetDevice *device = deviceOf(DeviceInfoSet, DeviceInfoData, error);
    if (device == nullptr)
        return fail(error);
    Machine &machine = Machine::current();
    // Changing devices needs an elevated administrator.
    if (!machine.component<Win32Settings>().mayWriteMachineKeys())
        return fail(ERROR_ACCESS_DENIED);
    if (machine.component<DeviceTree>().findByInstancePath(device->instancePath) == nullptr)
        return fail(ERROR_NO_SUCH_DEVINST);
    PnpManager &pnp = machine.component<PnpManager>();

    if (InstallFunction == DIF_PROPERTYCHANGE) {
        SP_PROPCHANGE_PARAMS params{};
        // The size is tested before the bytes are copied into a typed structure, since the stored
        // block may be no longer than a bare header.
        if (device->classInstallParams.size() < sizeof(params))
            return fail(ERROR_NO_CLASSINSTALL_PARAMS);
        std::memcpy(&params, device->classInstallParams.data(), sizeof(params));
        // The stored block names the function it was meant for; parameters set for another
        // function count as missing.
        if (params.ClassInstallHeader.InstallFunction != DIF_PROPERTYCHANGE)
            return fail(ERROR_NO_CLASSINSTALL_PARAMS);
        if (params.StateChange == DICS_DISABLE)
            pnp.requestDisable(device->instancePath);
        else if (params.StateChange == DICS_ENABLE)
            pnp.requestEnable(device->instancePath);
        else
            return fail(ERROR_INVALID_PARAMETER);
        // The request must have finished before its outcome is read below, and waiting also makes
        // the call synchronous for the program.
        pnp.waitUntilIdle();
        // A stack that refused lets go at the next start.
        if (pnp.lastRequestOutcome() == PnpRequestOutcome::Vetoed)
            device->installFlags |= DI_NEEDREBOOT;
        // A veto still returns TRUE. The caller learns of it through
        // SetupDiGetDeviceInstallParamsA, which shows DI_NEEDREBOOT on this device's entry.
        return TRUE;
    }
    // Removal needs no stored parameters, unlike a property change.
    if (InstallFunction == DIF_REMOVE) {
        pnp.requestUninstall(device->instancePath);
        pnp.waitUntilIdle();
        PnpRequestOutcome outcome = pnp.lastRequestOutcome();
        // The device was in the tree a moment ago, but the manager may still not find it, and then
        // nothing is flagged for restart.
        if (outcome == PnpRequestOutcome::NotFound)
            return fail(ERROR_NO_SUCH_DEVINST);
        if (outcome == PnpRequestOutcome::Vetoed)
            device->installFlags |= DI_NEEDREBOOT;
        return TRUE;
    }
    return fail(ERROR_INVALID_PARAMETER);
}

BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_A DeviceInstallParams)
{
    DWORD error = ERROR_SUCCESS;
    SetDevice *device = deviceOf(DeviceInfoSet, DeviceInfoData, error);
    if (device == nullptr)
        return fail(error);
    if (DeviceInstallParams == nullptr || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
        return fail(ERROR_INVALID_PARAMETER);
    // Everything after the leading cbSize is cleared, so fields this simulation does not keep read
    // as zero and only Flags carries a value.
    std::memset(reinterpret_cast<char *>(DeviceInstallParams) + sizeof(DWORD), 0,
                sizeof(SP_DEVINSTALL_PARAMS_A) - sizeof(DWORD));
    DeviceInstallParams->Flags = device->installFlags;
    return TRUE;
}

HKEY WINAPI SetupDiOpenClassRegKeyExA(const GUID *ClassGuid, REGSAM samDesired, DWORD Flags, PCSTR MachineName,
                                      PVOID Reserved)
{
    // Only the installer class branch of the local machine is served, so a machine name or a
    // different flag is refused.
    if (ClassGuid == nullptr || MachineName != nullptr || Flags != DIOCR_INSTALLER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    std::string path = "SYSTEM\\CurrentControlSet\\Control\\Class\\" + guidText(*ClassGuid);
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key);
    if (status != ERROR_SUCCESS) {
        // A missing class key is reported as an invalid class; other registry errors pass through
        // unchanged. Failure returns INVALID_HANDLE_VALUE and not null, which is what callers must
        // compare with.
        SetLastError(status == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_CLASS : static_cast<DWORD>(status));
        return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    return key;
}

namespace {

// The handle table holds objects of several kinds, so a handle to something else gives null just
// like an unknown one. The file pointer is borrowed from the InfObject in that table.
const inf::InfFile *infOf(HINF handle)
{
    HandleObject *object = Machine::current().component<Win32Process>().findHandle(handle);
    InfObject *inf = object != nullptr ? std::get_if<InfObject>(object) : nullptr;
    return inf != nullptr ? inf->file.get() : nullptr;
}

// A context names its file by handle, its section by index and its line by
// index; every use checks all three again.
const inf::InfLine *lineOf(const INFCONTEXT *context)
{
    if (context == nullptr)
        return nullptr;
    const inf::InfFile *file = infOf(context->Inf);
    if (file == nullptr || context->Section >= file->sections().size())
        return nullptr;
    const inf::InfSection &section = file->sections()[context->Section];
    return context->Line < section.lines.size() ? &section.lines[context->Line] : nullptr;
}

} // namespace

HINF WINAPI SetupOpenInfFileA(PCSTR FileName, PCSTR InfClass, DWORD InfStyle, PUINT ErrorLine)
{
    // The line is cleared at once, so a nonzero value afterwards can only come from the parser; a
    // missing file or a wrong class leaves it at zero.
    if (ErrorLine != nullptr)
        *ErrorLine = 0;
    // A null name becomes an empty path, which skips the read and ends as file not found.
    std::string path = FileName != nullptr ? fullWin32Path(FileName) : std::string();
    std::optional<std::string> text = path.empty() ? std::nullopt : Machine::current().component<FileSystem>().readFile(path);
    if (!text) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    inf::InfError parseError;
    std::optional<inf::InfFile> file = inf::InfFile::parse(*text, &parseError);
    if (!file) {
        if (ErrorLine != nullptr)
            *ErrorLine = parseError.line;
        SetLastError(ERROR_INVALID_DATA);
        return INVALID_HANDLE_VALUE;
    }
    // Style and class are tested after parsing and before a handle is made, so a rejected file
    // leaves nothing to close.
    if ((InfStyle & INF_STYLE_WIN4) && !file->isWin4Style()) {
        SetLastError(ERROR_INVALID_DATA);
        return INVALID_HANDLE_VALUE;
    }
    if (InfClass != nullptr && !inf::equalsNoCase(file->versionValue("Class"), InfClass)) {
        SetLastError(ERROR_INVALID_CLASS);
        return INVALID_HANDLE_VALUE;
    }
    InfObject object;
    // The parsed file is moved into shared, read-only ownership, so the section and line indexes
    // in a context do not shift while it is open.
    object.file = std::make_shared<const inf::InfFile>(std::move(*file));
    return Machine::current().component<Win32Process>().addHandle(std::move(object));
}

VOID WINAPI SetupCloseInfFile(HINF InfHandle)
{
    // The type check keeps this call from closing a handle to another kind of object; anything
    // that is not an open INF is ignored.
    if (infOf(InfHandle) != nullptr)
        Machine::current().component<Win32Process>().closeHandle(InfHandle);
}

BOOL WINAPI SetupFindFirstLineA(HINF InfHandle, PCSTR Section, PCSTR Key, PINFCONTEXT Context)
{
    const inf::InfFile *file = infOf(InfHandle);
    if (file == nullptr || Section == nullptr || Context == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    // Sections of one name written more than once are joined by the reader;
    // the first of the name is the one.
    const std::vector<inf::InfSection> &sections = file->sections();
    for (std::size_t index = 0; index < sections.size(); ++index) {
        if (!inf::equalsNoCase(sections[index].name, Section))
            continue;
        const std::vector<inf::InfLine> &lines = sections[index].lines;
        for (std::size_t line = 0; line < lines.size(); ++line) {
            // A null key accepts the first line of the section. With a key, lines that have none
            // are passed over and the rest are compared without regard to case.
            if (Key != nullptr && !(lines[line].hasKey && inf::equalsNoCase(lines[line].key, Key)))
                continue;
            Context->Inf = InfHandle;
            Context->CurrentInf = InfHandle;
            Context->Section = static_cast<UINT>(index);
            Context->Line = static_cast<UINT>(line);
            return TRUE;
        }
        // Once the section is found the search ends here, which separates a missing line from a
        // missing section. An empty section also arrives here.
        return fail(ERROR_LINE_NOT_FOUND);
    }
    return fail(ERROR_SECTION_NOT_FOUND);
}

BOOL WINAPI SetupFindNextLine(PINFCONTEXT ContextIn, PINFCONTEXT ContextOut)
{
    if (lineOf(ContextIn) == nullptr || ContextOut == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // The lookup needs no further checks because lineOf has just validated the file, the section
    // and the line.
    const inf::InfSection &section = infOf(ContextIn->Inf)->sections()[ContextIn->Section];
    // In a section of three lines, line index 2 is the last, since 2 + 1 reaches the size. The
    // output context is left unwritten in that case.
    if (ContextIn->Line + 1 >= section.lines.size())
        return fail(ERROR_LINE_NOT_FOUND);
    *ContextOut = *ContextIn;
    // The context is copied first and then advanced, so a caller may pass the same structure as
    // input and output to walk a section.
    ++ContextOut->Line;
    return TRUE;
}

BOOL WINAPI SetupGetStringFieldA(PINFCONTEXT Context, DWORD FieldIndex, PSTR ReturnBuffer, DWORD ReturnBufferSize,
                                 PDWORD RequiredSize)
{
    const inf::InfLine *line = lineOf(Context);
    if (line == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    std::optional<std::string_view> field = line->field(FieldIndex);
    if (!field)
        return fail(ERROR_INVALID_PARAMETER);
    // The size includes the terminator: a field of 3 characters needs 4 bytes. It is set before
    // the buffer tests, so a short buffer still learns it.
    if (RequiredSize != nullptr)
        *RequiredSize = static_cast<DWORD>(field->size() + 1);
    // No buffer with size zero is a size query and succeeds here, unlike
    // SetupDiGetDeviceInterfaceDetailA, which answers its query with an error.
    if (ReturnBuffer == nullptr)
        return ReturnBufferSize == 0 ? TRUE : fail(ERROR_INVALID_PARAMETER);
    if (ReturnBufferSize < field->size() + 1)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(ReturnBuffer, field->data(), field->size());
    // The field is a view of characters with no promised terminator, so one is added here.
    ReturnBuffer[field->size()] = '\0';
    return TRUE;
}

BOOL WINAPI SetupUninstallOEMInfA(PCSTR InfFileName, DWORD Flags, PVOID Reserved)
{
    if (InfFileName == nullptr || Reserved != nullptr || (Flags & ~static_cast<DWORD>(SUOI_FORCEDELETE)) != 0)
        return fail(ERROR_INVALID_PARAMETER);
    std::string name = InfFileName;
    // Only a published package's plain name in the INF folder.
    if (name.find_first_of("\\/:") != std::string::npos || name.size() < 8 ||
        !inf::equalsNoCase(name.substr(0, 3), "oem") || !inf::equalsNoCase(name.substr(name.size() - 4), ".inf"))
        return fail(ERROR_INVALID_NAME);
    // The name is checked before the rights, so a malformed name gives the same error for every
    // user. The shortest accepted form has 8 characters, such as "oem0.inf".
    if (!Machine::current().component<Win32Settings>().mayWriteMachineKeys())
        return fail(ERROR_ACCESS_DENIED);
    NTSTATUS status =
        Machine::current().component<PnpManager>().uninstallInf(name, (Flags & SUOI_FORCEDELETE) != 0);
    // A package still used by devices has its own error, so the caller can tell it from the other
    // failures, which are all reported as a file not found.
    if (status == STATUS_DEVICE_BUSY)
        return fail(ERROR_INF_IN_USE_BY_DEVICES);
    if (status != STATUS_SUCCESS)
        return fail(ERROR_FILE_NOT_FOUND);
    return TRUE;
}
