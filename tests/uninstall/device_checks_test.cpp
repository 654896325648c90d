// The checks the main flow makes before it removes anything: the handset's
// device list and the installed driver, with the registry helpers they use.
#include "uninstall_fixture.h"

#include "device_list.h"
#include "registry_helpers.h"
#include "string_list.h"
#include "windows_version.h"

#include <cstring>

namespace tq58::test {
namespace {

const char16_t *const kUsbClass =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";

class DeviceChecks : public UninstallMachine {
protected:
    void SetUp() override
    {
        machine.component<sim::win32::Win32Process>().begin(kModulePath, kModulePath, sim::win32::programModuleHandle());
    }
    void TearDown() override
    {
        EXPECT_EQ(machine.component<sim::win32::Win32Process>().liveHeapBlocks(), 0u);
        EXPECT_EQ(machine.component<sim::win32::Win32Process>().openHandleCount(), 0u);
    }
    StringNode *list(std::initializer_list<const char *> texts)
    {
        StringNode *head = nullptr;
        for (const char *text : texts)
            EXPECT_TRUE(PushStringNode(&head, text));
        return head;
    }
};

TEST_F(DeviceChecks, GuidTextIsReadInBracesOnly)
{
    GUID guid{};
    ASSERT_TRUE(ParseGuidString("{2430a4ac-857d-4A0E-8650-6d0880e15388}", &guid));
    EXPECT_EQ(guid.Data1, 0x2430A4ACu);
    EXPECT_EQ(guid.Data2, 0x857D);
    EXPECT_EQ(guid.Data3, 0x4A0E);
    const UCHAR data4[8] = {0x86, 0x50, 0x6D, 0x08, 0x80, 0xE1, 0x53, 0x88};
    EXPECT_EQ(std::memcmp(guid.Data4, data4, 8), 0);
    EXPECT_FALSE(ParseGuidString("2430A4AC-857D-4a0e-8650-6D0880E15388", &guid));
    EXPECT_FALSE(ParseGuidString("{2430A4AC-857D-4a0e-8650-6D0880E1538G}", &guid));
    EXPECT_FALSE(ParseGuidString("{2430A4AC-857D-4a0e-8650_6D0880E15388}", &guid));
    EXPECT_FALSE(ParseGuidString("{2430A4AC-857D-4a0e-8650-6D0880E153888}", &guid));
    EXPECT_FALSE(ParseGuidString(nullptr, &guid));
    EXPECT_FALSE(ParseGuidString("{2430A4AC-857D-4a0e-8650-6D0880E15388}", nullptr));
    EXPECT_EQ(HexDigitValue('f'), 15u);
    EXPECT_EQ(HexDigitValue('A'), 10u);
    EXPECT_EQ(HexDigitValue('g'), 16u);
}

TEST_F(DeviceChecks, ListOfAClassWithoutInterfacesSucceedsEmptyAndIsReused)
{
    GUID product{};
    ASSERT_TRUE(ParseGuidString(kProductGuid, &product));
    DeviceList *devices = nullptr;
    ASSERT_TRUE(FillDeviceList(&devices, &product));
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices->Count, 0u);
    EXPECT_EQ(devices->Capacity, 16u);
    EXPECT_EQ(devices->AllDevices, 0);

    connectHandset();
    ASSERT_TRUE(FillDeviceList(&devices, &product));
    EXPECT_EQ(devices->Count, 0u) << "a reused list keeps the set it was made with";
    FreeDeviceList(&devices);
    EXPECT_EQ(devices, nullptr);

    ASSERT_TRUE(FillDeviceList(&devices, &product));
    ASSERT_EQ(devices->Count, 1u);
    ASSERT_NE(devices->Entries[0].Detail, nullptr);
    EXPECT_NE(std::string(devices->Entries[0].Detail->DevicePath).find("{2430a4ac-857d-4a0e-8650-6d0880e15388}"),
              std::string::npos)
        << devices->Entries[0].Detail->DevicePath;
    FreeDeviceList(&devices);
    SetLastError(0);
    EXPECT_FALSE(FillDeviceList(nullptr, &product));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(DeviceChecks, ListThatRunsOutOfMemoryIsReleasedCompletely)
{
    connectHandset();
    GUID product{};
    ASSERT_TRUE(ParseGuidString(kProductGuid, &product));
    // The record, the entry array, then the detail block of the one interface.
    for (uint64_t failing : {1, 2, 3}) {
        SCOPED_TRACE(failing);
        machine.component<sim::win32::Win32Process>().failHeapAllocationAt = failing;
        DeviceList *devices = nullptr;
        EXPECT_FALSE(FillDeviceList(&devices, &product));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY));
        EXPECT_EQ(devices, nullptr);
        EXPECT_EQ(machine.component<sim::win32::Win32Process>().liveHeapBlocks(), 0u);
        machine.component<sim::win32::Win32Process>().begin(kModulePath, kModulePath,
                                                            sim::win32::programModuleHandle());
    }
}

TEST_F(DeviceChecks, InstalledDriverIsFoundByVidAndPidInMatchingDeviceId)
{
    StringNode *defaults = list({"0000", "1B3C/0A25", "1B3C/C4A9"});
    EXPECT_TRUE(IsDriverInstalled(defaults, WINDOWS_CODE_7_X64));
    removeInstalledDriver();
    EXPECT_FALSE(IsDriverInstalled(defaults, WINDOWS_CODE_7_X64));

    // "0000" asks for vid_0000&pid_ with anything behind it.
    registry.writeString(std::u16string(kUsbClass) + u"\\0007", u"MatchingDeviceId", u"USB\\VID_0000");
    EXPECT_FALSE(IsDriverInstalled(defaults, WINDOWS_CODE_VISTA_X64));
    registry.writeString(std::u16string(kUsbClass) + u"\\0007", u"MatchingDeviceId", u"USB\\VID_0000&PID_1234");
    EXPECT_TRUE(IsDriverInstalled(defaults, WINDOWS_CODE_VISTA_X64));
    EXPECT_FALSE(IsDriverInstalled(defaults, WINDOWS_CODE_NT7_AND_LATER)) << "no class key for other codes";

    // A value that is no string does not match.
    DWORD number = 1;
    registry.writeValue(std::u16string(kUsbClass) + u"\\0007", u"MatchingDeviceId", REG_DWORD, &number, 4);
    EXPECT_FALSE(IsDriverInstalled(defaults, WINDOWS_CODE_VISTA_X64));
    FreeStringList(&defaults);
}

TEST_F(DeviceChecks, StringValuesLoseTheirLastByteToTheTerminator)
{
    registry.writeValue(u"\\Registry\\Machine\\SOFTWARE\\TQ", u"Bare", REG_SZ, u"abc", 6);
    registry.writeString(u"\\Registry\\Machine\\SOFTWARE\\TQ", u"Full", u"abc");
    registry.writeValue(u"\\Registry\\Machine\\SOFTWARE\\TQ", u"Empty", REG_SZ, nullptr, 0);
    registry.writeDword(u"\\Registry\\Machine\\SOFTWARE\\TQ", u"Number", 5);
    struct {
        const char *name;
        DWORD bufferSize;
        BOOL read;
        const char *text;
    } cases[] = {
        {"Bare", 16, TRUE, "ab"}, {"Full", 16, TRUE, "abc"}, {"Full", 3, FALSE, ""},
        {"Empty", 16, TRUE, ""},  {"Number", 16, FALSE, ""}, {"Missing", 16, FALSE, ""},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TQ", 0, KEY_READ, &key), ERROR_SUCCESS);
        char buffer[16] = "junk";
        EXPECT_EQ(ReadStringValue(entry.name, buffer, entry.bufferSize, key), entry.read);
        EXPECT_STREQ(buffer, entry.text);
        // The caller's key stays open for its next value.
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
    EXPECT_TRUE(KeyExists("SOFTWARE\\TQ"));
    EXPECT_FALSE(KeyExists("SOFTWARE\\TQ\\Nothing"));
}

} // namespace
} // namespace tq58::test
