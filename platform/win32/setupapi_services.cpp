// SetupAPI device information sets over the machine's device tree and device
// interfaces (what the Plug and Play manager and the drivers registered), and
// the restart prompt.
#include "kernel/device_interfaces.h"
#include "kernel/device_node.h"
#include "kernel/machine.h"
#include "kernel/wide_text.h"

#include "user_api.h"

#include "win32/ansi_text.h"
#include "win32/user_interface.h"

#include <cstring>
#include <map>
#include <memory>
#include <vector>

using namespace tq58::sim;
using namespace tq58::sim::win32;

namespace {

struct SetDevice {
    std::u16string instancePath;
    GUID classGuid{};
    DWORD devInst = 0;
};

struct SetInterface {
    GUID classGuid{};
    std::string userPath;
    std::size_t device = 0;
    DWORD flags = 0;
};

struct DeviceInfoSet {
    std::vector<SetDevice> devices;
    std::vector<SetInterface> interfaces;
};

class DeviceInfoSets {
public:
    explicit DeviceInfoSets(Machine &) {}
    HDEVINFO add(std::unique_ptr<DeviceInfoSet> set)
    {
        HDEVINFO handle = reinterpret_cast<HDEVINFO>(next_);
        next_ += 0x10;
        sets_[handle] = std::move(set);
        return handle;
    }
    DeviceInfoSet *find(HDEVINFO handle)
    {
        auto found = sets_.find(handle);
        return found == sets_.end() ? nullptr : found->second.get();
    }
    bool remove(HDEVINFO handle) { return sets_.erase(handle) != 0; }

private:
    std::map<HDEVINFO, std::unique_ptr<DeviceInfoSet>> sets_;
    uintptr_t next_ = 0x5E700000;
};

DeviceInfoSets &sets() { return Machine::current().component<DeviceInfoSets>(); }

constexpr DWORD kInvalidUserBuffer = 1784; // ERROR_INVALID_USER_BUFFER

// "{4D36E978-E325-11CE-BFC1-08002BE10318}" to a GUID; zero when malformed.
GUID guidFromText(const std::u16string &text)
{
    GUID guid{};
    if (text.size() != 38)
        return guid;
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
        if (ClassGuid == nullptr && !(Flags & DIGCF_ALLCLASSES)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        DeviceInterfaces &interfaces = machine.component<DeviceInterfaces>();
        std::vector<DeviceInterfaceRecord> records =
            presentOnly && ClassGuid != nullptr ? interfaces.enabledInterfaces(*ClassGuid) : interfaces.allInterfaces();
        for (const DeviceInterfaceRecord &record : records) {
            if (ClassGuid != nullptr && !IsEqualGUID(record.classGuid, *ClassGuid))
                continue;
            if (presentOnly && !record.enabled)
                continue;
            const DeviceNode *node = tree.findByInstancePath(record.instancePath);
            if (node == nullptr || (presentOnly && node->pdo == nullptr))
                continue;
            std::size_t device = addDevice(*set, *node, devInstOf(nodes, node));
            set->interfaces.push_back(SetInterface{record.classGuid, wideToAnsi(record.userPath), device,
                                                   static_cast<DWORD>(record.enabled ? SPINT_ACTIVE : 0)});
        }
    } else {
        GUID wanted = ClassGuid != nullptr ? *ClassGuid : GUID{};
        for (const DeviceNode *node : nodes) {
            if (presentOnly && node->pdo == nullptr)
                continue;
            if (!(Flags & DIGCF_ALLCLASSES) && !IsEqualGUID(guidFromText(node->classGuid), wanted))
                continue;
            addDevice(*set, *node, devInstOf(nodes, node));
        }
    }
    return sets().add(std::move(set));
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    ::DeviceInfoSet *set = sets().find(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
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
        if (DeviceInfoData != nullptr && DeviceInfoData->Reserved != entry.device + 1)
            continue;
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
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->Reserved == 0 ||
        DeviceInterfaceData->Reserved > set->interfaces.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SetInterface &entry = set->interfaces[DeviceInterfaceData->Reserved - 1];
    DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                                      entry.userPath.size() + 1);
    if (RequiredSize != nullptr)
        *RequiredSize = needed;
    if (DeviceInterfaceDetailData == nullptr) {
        SetLastError(DeviceInterfaceDetailDataSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(kInvalidUserBuffer);
        return FALSE;
    }
    if (DeviceInterfaceDetailDataSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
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
    if (ScanOnly)
        return 0;
    if (Machine::current().component<UserInterface>().restartPrompt())
        return SPFILEQ_REBOOT_RECOMMENDED | SPFILEQ_REBOOT_IN_PROGRESS;
    return SPFILEQ_REBOOT_RECOMMENDED;
}
