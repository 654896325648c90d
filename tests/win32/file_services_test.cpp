// The Win32 file routines over the machine's file system, the INF-reading
// routines, device properties and the reuse of handle values.
#include "kernel/device_node.h"
#include "kernel/file_system.h"
#include "kernel/machine.h"
#include "kernel/registry_store.h"
#include "win32/system_restart.h"
#include "win32/win32_process.h"
#include "win32/win32_settings.h"

#include "user_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tq58::sim;

// A machine with three files and a started process. The machine is declared first because the two
// references below are taken from it.
class FileServices : public ::testing::Test {
protected:
    Machine machine;
    FileSystem &files = machine.component<FileSystem>();
    win32::Win32Process &process = machine.component<win32::Win32Process>();

    void SetUp() override
    {
        // The process is started before the tests call any Win32 routine; these calls act on the
        // machine's current process.
        process.begin("C:\\Tools\\prog.exe", "\"C:\\Tools\\prog.exe\"", win32::programModuleHandle());
        // Writing a file also creates the folders in its path; none of them is made separately
        // here.
        files.writeFile("C:\\Windows\\System32\\drivers\\usbser.sys", "driver");
        files.writeFile("C:\\Program Files\\App\\App.exe", "app");
        files.writeFile("C:\\Program Files\\App\\Sub\\data.bin", "data");
    }
    // Returns names in the order the search reports them. When nothing matches, the list is empty
    // and the last error of FindFirstFileA is left for the caller to read.
    std::vector<std::string> search(const char *pattern)
    {
        std::vector<std::string> names;
        WIN32_FIND_DATAA found;
        HANDLE handle = FindFirstFileA(pattern, &found);
        if (handle == INVALID_HANDLE_VALUE)
            return names;
        // FindFirstFileA has already delivered the first entry, so it is recorded before the next
        // one is asked for.
        do {
            names.push_back(found.cFileName);
        } while (FindNextFileA(handle, &found));
        // Checked before FindClose, which could change the last error. It proves the loop ended
        // because the entries ran out and not through some other failure.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(handle));
        return names;
    }
};

TEST_F(FileServices, NamesAreCaseInsensitiveAndFoldedAsWindowsFoldsThem)
{
    EXPECT_EQ(GetFileAttributesA("c:\\program files\\APP\\app.EXE"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    // Forward slashes are accepted as separators, and a folder reports only the directory
    // attribute.
    EXPECT_EQ(GetFileAttributesA("C:/Program Files/App/Sub"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // ".." is folded before the name is looked up, as GetFullPathName does.
    EXPECT_NE(GetFileAttributesA("C:\\Windows\\inf\\oem\\..\\..\\System32\\drivers\\usbser.sys"),
              INVALID_FILE_ATTRIBUTES);
    // A relative name starts in the current folder (the system folder).
    EXPECT_NE(GetFileAttributesA("drivers\\usbser.sys"), INVALID_FILE_ATTRIBUTES);
    // Two different errors: an absent folder on the way gives PATH_NOT_FOUND, while an absent last
    // name in an existing folder gives FILE_NOT_FOUND.
    EXPECT_EQ(GetFileAttributesA("C:\\Nowhere\\x"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesA("C:\\Program Files\\App\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileServices, SearchListsDotsFirstAndMatchesPatterns)
{
    // The pattern *.* matches every name, even "Sub", which has no dot.
    EXPECT_EQ(search("C:\\Program Files\\App\\*.*"), (std::vector<std::string>{".", "..", "App.exe", "Sub"}));
    // The dot entries must match the pattern like other names, so they do not appear here. The
    // lower-case letter still finds App.exe.
    EXPECT_EQ(search("C:\\Program Files\\App\\a*.*"), (std::vector<std::string>{"App.exe"}));
    // The folder exists but nothing in it fits, so the first call already fails, with
    // FILE_NOT_FOUND and not PATH_NOT_FOUND.
    EXPECT_EQ(search("C:\\Windows\\System32\\drivers\\*.inf"), (std::vector<std::string>{}));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileServices, ReadOnlyAndInUseFilesAndFullFoldersStay)
{
    const char *app = "C:\\Program Files\\App\\App.exe";
    ASSERT_TRUE(SetFileAttributesA(app, FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(DeleteFileA(app));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The read-only mark is cleared first so that the next refusal can only come from the file
    // being in use; each cause has its own error code.
    ASSERT_TRUE(SetFileAttributesA(app, FILE_ATTRIBUTE_NORMAL));
    files.setInUse(app, true);
    EXPECT_FALSE(DeleteFileA(app));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(RemoveDirectoryA("C:\\Program Files\\App\\Sub"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    // Once its only file is gone, the same folder that was refused above can be removed.
    EXPECT_TRUE(DeleteFileA("C:\\Program Files\\App\\Sub\\data.bin"));
    EXPECT_TRUE(RemoveDirectoryA("C:\\Program Files\\App\\Sub"));
}

TEST_F(FileServices, AJunctionIsFollowedInsideAPathAndRemovedAlone)
{
    ASSERT_TRUE(files.createJunction("C:\\Program Files\\Link", "C:\\Windows\\System32"));
    DWORD attributes = GetFileAttributesA("C:\\Program Files\\Link");
    // An exact comparison: a junction is a directory with the reparse mark and nothing more.
    EXPECT_EQ(attributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    // The search goes through the link and lists the content of the target folder.
    EXPECT_EQ(search("C:\\Program Files\\Link\\*.*"), (std::vector<std::string>{".", "..", "drivers"}));
    EXPECT_NE(GetFileAttributesA("C:\\Program Files\\Link\\drivers\\usbser.sys"), INVALID_FILE_ATTRIBUTES);
    // Succeeds although the target is not empty, because the link itself is removed and not the
    // folder behind it. The file in the target must still exist afterwards.
    EXPECT_TRUE(RemoveDirectoryA("C:\\Program Files\\Link"));
    EXPECT_TRUE(files.exists("C:\\Windows\\System32\\drivers\\usbser.sys"));
}

TEST_F(FileServices, DeletionsAtRestartWaitAndHappenInOrder)
{
    // A file in use cannot be deleted now, but its deletion can still be put off to the restart,
    // when nothing holds it.
    files.setInUse("C:\\Program Files\\App\\App.exe", true);
    ASSERT_TRUE(MoveFileExA("C:\\Program Files\\App\\App.exe", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    // The entries run in the order they were added, so contents come before their folder:
    // data.bin, then Sub, then App. In another order a folder would not be empty when its turn
    // came.
    ASSERT_TRUE(MoveFileExA("C:\\Program Files\\App\\Sub\\data.bin", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExA("C:\\Program Files\\App\\Sub", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(MoveFileExA("C:\\Program Files\\App", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    // A path that does not exist is refused at once and adds no entry, so the report below counts
    // four actions and not five.
    EXPECT_FALSE(MoveFileExA("C:\\Program Files\\None", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_TRUE(files.exists("C:\\Program Files\\App\\App.exe"));
    win32::RestartReport report = win32::restartWindows(machine, {});
    EXPECT_EQ(report.actions.size(), 4u);
    EXPECT_FALSE(files.exists("C:\\Program Files\\App"));
    // The restart also removes the stored list, so the same deletions are not carried out again at
    // the next one.
    RegistryValue pending;
    EXPECT_NE(machine.component<RegistryStore>().readValue(
                  u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                  u"PendingFileRenameOperations", pending),
              STATUS_SUCCESS);
}

TEST_F(FileServices, ShortNamesAndProfileTextsOfTheWindows9xRestartList)
{
    char shortPath[MAX_PATH];
    ASSERT_GT(GetShortPathNameA("C:\\Program Files\\App\\App.exe", shortPath, sizeof(shortPath)), 0u);
    // "Program Files" is too long for the 8.3 form and becomes its first six letters plus ~1. App
    // and App.exe already fit and are only put in upper case.
    EXPECT_STREQ(shortPath, "C:\\PROGRA~1\\APP\\APP.EXE");
    EXPECT_NE(GetFileAttributesA(shortPath), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(WritePrivateProfileStringA("rename", "NUL", "C:\\A.TMP", "C:\\Windows\\wininit.ini"));
    // The profile routine keeps one line for each key, so the second NUL entry replaces the first
    // and only B.TMP remains.
    ASSERT_TRUE(WritePrivateProfileStringA("rename", "NUL", "C:\\B.TMP", "C:\\Windows\\wininit.ini"));
    EXPECT_EQ(files.readFile("C:\\Windows\\wininit.ini"), std::string("[rename]\r\nNUL=C:\\B.TMP\r\n"));
}

TEST_F(FileServices, AClosedHandlesValueGoesToTheNextObject)
{
    HKEY first = nullptr, second = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &first), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(first), ERROR_SUCCESS);
    // Nothing else is opened between the close and this call, so the value just freed is the next
    // one handed out.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &second), ERROR_SUCCESS);
    // A use after close reaches the newer key, as on Windows.
    EXPECT_EQ(first, second);
    EXPECT_EQ(RegCloseKey(second), ERROR_SUCCESS);
}

TEST_F(FileServices, InfLinesAndFieldsAreReadThroughTheirContext)
{
    // The %Mfg% and %Dev% names take their text from the Strings section at the end, which may
    // follow the lines that use it.
    files.writeFile("C:\\Windows\\INF\\oem4.inf",
                    "[Version]\r\nSignature=\"$Windows NT$\"\r\n"
                    "[Manufacturer]\r\n%Mfg%=Models\r\n"
                    "[Models]\r\n%Dev%=Install, USB\\VID_1B3C&PID_0A25\r\n"
                    "[Strings]\r\nMfg=\"TQ\"\r\nDev=\"Device\"\r\nTQOptions=\"uninstallable\"\r\n");
    HINF inf = SetupOpenInfFileA("C:\\Windows\\INF\\oem4.inf", nullptr, INF_STYLE_WIN4, nullptr);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE);
    INFCONTEXT line;
    char field[64];
    // With no key given, the context is set to the first line of the section. Field 1 is the first
    // value after the equals sign.
    ASSERT_TRUE(SetupFindFirstLineA(inf, "Manufacturer", nullptr, &line));
    ASSERT_TRUE(SetupGetStringFieldA(&line, 1, field, sizeof(field), nullptr));
    EXPECT_STREQ(field, "Models");
    // The section has only one line, so moving on fails. The same context may serve as both input
    // and output.
    EXPECT_FALSE(SetupFindNextLine(&line, &line));
    ASSERT_TRUE(SetupFindFirstLineA(inf, "Models", nullptr, &line));
    // Field 1 of this line is the install section, so the hardware ID is field 2; the space after
    // the comma is not part of it.
    ASSERT_TRUE(SetupGetStringFieldA(&line, 2, field, sizeof(field), nullptr));
    EXPECT_STREQ(field, "USB\\VID_1B3C&PID_0A25");
    DWORD required = 0;
    // The ID has 21 characters, and the size reported for a short buffer includes the terminating
    // null, which gives 22.
    EXPECT_FALSE(SetupGetStringFieldA(&line, 2, field, 4, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, 22u);
    // Given a key, the search goes straight to that line; the quotes around the value are removed
    // when it is read.
    ASSERT_TRUE(SetupFindFirstLineA(inf, "Strings", "TQOptions", &line));
    ASSERT_TRUE(SetupGetStringFieldA(&line, 1, field, sizeof(field), nullptr));
    EXPECT_STREQ(field, "uninstallable");
    EXPECT_FALSE(SetupFindFirstLineA(inf, "Absent", nullptr, &line));
    EXPECT_EQ(GetLastError(), ERROR_SECTION_NOT_FOUND);
    SetupCloseInfFile(inf);
    // The context of a closed file reads nothing.
    EXPECT_FALSE(SetupGetStringFieldA(&line, 1, field, sizeof(field), nullptr));
}

TEST_F(FileServices, AShortPropertyBufferGetsNoTextAndTheSizeItNeeds)
{
    // Only an address is needed to stand for the device object. The machine outlives this local
    // array, so the node is detached from it before the test ends.
    unsigned char pdo[64] = {};
    DeviceNode *node = nullptr;
    DeviceTree &tree = machine.component<DeviceTree>();
    ASSERT_EQ(tree.createNode(reinterpret_cast<PDEVICE_OBJECT>(pdo), u"USB\\VID_1B3C&PID_0A25\\1", nullptr, &node),
              STATUS_SUCCESS);
    node->hardwareIds = {u"USB\\VID_1B3C&PID_0A25&REV_0100", u"USB\\VID_1B3C&PID_0A25"};
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA device{};
    // The size field must be filled in before the call, since the routine uses it to check the
    // structure it is given.
    device.cbSize = sizeof(device);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    char buffer[8];
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, nullptr,
                                                   reinterpret_cast<PBYTE>(buffer), sizeof(buffer), &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The property is a list of strings: 30 + 1 for the first ID, 21 + 1 for the second and one
    // more null to end the list make 54.
    EXPECT_EQ(required, 54u);
    EXPECT_EQ(std::memchr(buffer, 0, sizeof(buffer)), nullptr);
    // No driver was set for the node, so the error is INVALID_DATA. It must not be confused with a
    // short buffer, even though the buffer is just as small as before.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DRIVER, nullptr, reinterpret_cast<PBYTE>(buffer),
                                                   sizeof(buffer), &required));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    tree.detachPdo(reinterpret_cast<PDEVICE_OBJECT>(pdo));
}

} // namespace
