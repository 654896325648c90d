// Matching the handset's device nodes by hardware ID, and reading the IDs
// and driver keys through SetupAPI.
#include "uninstall_fixture.h"

#include "device_work.h"
#include "inf_files.h"
#include "kernel/device_node.h"
#include "string_list.h"

#include <cstring>

namespace tq58::test {
namespace {

struct MatchCase {
    const char *hardwareId;
    std::vector<const char *> vidPids;
    bool matches;
};

void PrintTo(const MatchCase &match, std::ostream *out)
{
    *out << match.hardwareId;
}

// The lists live on the machine's process heap.
class HardwareIdMatch : public UninstallMachine, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(HardwareIdMatch, FindsTheProductsPatterns)
{
    StringNode *vidPids = nullptr;
    StringNode *substrings = nullptr;
    for (const char *entry : GetParam().vidPids)
        ASSERT_TRUE(PushStringNode(&vidPids, entry));
    ASSERT_TRUE(PushStringNode(&substrings, "tq58CR"));
    EXPECT_EQ(MatchHardwareId(GetParam().hardwareId, vidPids, substrings), GetParam().matches);
    FreeStringList(&vidPids);
    FreeStringList(&substrings);
}

INSTANTIATE_TEST_SUITE_P(Ids, HardwareIdMatch,
                         ::testing::Values(MatchCase{"USB\\VID_1B3C&PID_0A25&MI_01", {"1B3C/0A25"}, true},
                                           MatchCase{"usb\\vid_1b3c&pid_c4a9", {"1B3C/C4A9"}, true},
                                           MatchCase{"USB\\VID_1B3C&PID_0A26", {"1B3C/0A25"}, false},
                                           MatchCase{"TQ58CR\\MODEM", {}, true},
                                           MatchCase{"USB\\VID_0000&PID_1234", {"0000"}, true},
                                           // An empty or malformed entry would match every maker's devices.
                                           MatchCase{"USB\\VID_04B4&PID_0001", {""}, false},
                                           MatchCase{"USB\\VID_04B4&PID_0001", {"04B4&"}, false},
                                           MatchCase{"HID\\VID_046D&PID_C077", {"/"}, false},
                                           MatchCase{"USB\\VID_04B4&PID_0001", {"04b4/zzzz"}, false}));

class DeviceProperties : public UninstallMachine {
protected:
    sim::DeviceNode *addPhantom(const std::u16string &path, std::vector<std::u16string> ids)
    {
        sim::DeviceTree &tree = machine.component<sim::DeviceTree>();
        sim::DeviceNode *node = nullptr;
        EXPECT_EQ(tree.createNode(reinterpret_cast<PDEVICE_OBJECT>(pdo_ + tree.nodes().size()), path, nullptr, &node),
                  STATUS_SUCCESS);
        node->hardwareIds = std::move(ids);
        tree.detachPdo(reinterpret_cast<PDEVICE_OBJECT>(pdo_ + tree.nodes().size() - 1));
        return node;
    }

    static SP_DEVINFO_DATA firstDevice(HDEVINFO set)
    {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
        return device;
    }

private:
    unsigned char pdo_[16] = {};
};

TEST_F(DeviceProperties, ALongIdListStillGivesItsFirst1023Characters)
{
    std::u16string longId = u"USB\\VID_1B3C&PID_0A25&" + std::u16string(1500, u'X');
    addPhantom(u"USB\\VID_1B3C&PID_0A25\\1", {longId, u"USB\\VID_1B3C"});
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA device = firstDevice(set);
    char id[HARDWARE_ID_CHARS];
    ASSERT_TRUE(GetDeviceHardwareId(set, &device, id));
    EXPECT_EQ(std::strlen(id), 1023u);
    EXPECT_EQ(std::string(id, 22), "USB\\VID_1B3C&PID_0A25&");
    char driverKey[1024];
    EXPECT_FALSE(GetDeviceDriverKey(set, &device, driverKey));
    EXPECT_STREQ(driverKey, "");
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceProperties, OnlyTheFirstIdOfADeviceIsTested)
{
    addPhantom(u"USB\\VID_04B4&PID_0001\\1", {u"USB\\VID_04B4&PID_0001", u"USB\\VID_1B3C&PID_0A25"});
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA device = firstDevice(set);
    char id[HARDWARE_ID_CHARS];
    ASSERT_TRUE(GetDeviceHardwareId(set, &device, id));
    StringNode *vidPids = nullptr;
    PushStringNode(&vidPids, "1B3C/0A25");
    EXPECT_FALSE(MatchHardwareId(id, vidPids, nullptr));
    FreeStringList(&vidPids);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceProperties, InfPathsAreTakenOnlyAsPublishedNames)
{
    const std::u16string classKey =
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";
    registry.writeString(classKey + u"\\0001", u"InfPath", u"oem12.inf");
    registry.writeString(classKey + u"\\0001", u"ProviderName", u"TQ");
    registry.writeString(classKey + u"\\0002", u"InfPath", u"usb.inf");
    registry.writeString(classKey + u"\\0002", u"ProviderName", u"TQ");
    registry.writeString(classKey + u"\\0003", u"InfPath", u"OEM\\..\\..\\System32\\x.inf");
    registry.writeString(classKey + u"\\0003\\{2430A4AC-857D-4a0e-8650-6D0880E15388}", u"", u"");
    registry.writeString(classKey + u"\\0004", u"InfPath", u"oem13.inf");
    registry.writeString(classKey + u"\\0004", u"ProviderName", u"Microsoft");
    registry.writeString(classKey + u"\\0005", u"InfPath", u"oem14.inf");
    registry.writeString(classKey + u"\\0005", u"ProviderName", u"Microsoft");
    registry.writeString(classKey + u"\\0005\\{2430A4AC-857D-4a0e-8650-6D0880E15388}", u"", u"");
    StringNode *keys = nullptr;
    for (const char *key : {"0001", "0002", "0003", "0004", "0005"})
        PushStringNode(&keys, (std::string("{36FC9E60-C465-11CF-8056-444553540000}\\") + key).c_str());
    StringNode *found = nullptr;
    EXPECT_TRUE(CollectDriverKeyInfs(keys, "C:\\Windows", kProductGuid, &found));
    std::vector<std::string> paths;
    for (const StringNode *node = found; node != nullptr; node = node->Next)
        paths.push_back(node->Text);
    EXPECT_EQ(paths, (std::vector<std::string>{"C:\\Windows\\inf\\oem12.inf", "C:\\Windows\\inf\\oem12.pnf",
                                               "C:\\Windows\\inf\\oem14.inf", "C:\\Windows\\inf\\oem14.pnf"}));
    FreeStringList(&keys);
    FreeStringList(&found);
}

} // namespace
} // namespace tq58::test
