// Kernel32 and advapi32 services: mutexes, modules and folders, tokens.
#include "kernel/machine.h"
#include "machine_fixture.h"
#include "win32/user_interface.h"
#include "win32/win32_process.h"
#include "win32/win32_settings.h"

#include "user_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace tq58::sim;

// The same arrangement with shared machine options. Settings are changed in the middle of tests,
// and the Win32 calls are expected to follow at once.
class ProcessServices : public ::testing::Test {
protected:
    Machine machine{tq58::test::testMachineOptions()};
    win32::Win32Settings &settings = machine.component<win32::Win32Settings>();
    win32::Win32Process &process = machine.component<win32::Win32Process>();
    win32::NamedObjects &names = machine.component<win32::NamedObjects>();

    // The command line carries an extra argument, so a routine that returned the module path in
    // its place would be noticed.
    void SetUp() override { process.begin("C:\\Tools\\prog.exe", "\"C:\\Tools\\prog.exe\" -x", win32::programModuleHandle()); }
};

TEST_F(ProcessServices, NamedMutexReportsAnExistingOneAndGoesWithItsLastHandle)
{
    HANDLE first = CreateMutexA(nullptr, FALSE, "Guard");
    ASSERT_NE(first, nullptr);
    // Both calls return a valid handle, so the last error is the only way to tell a new mutex from
    // an existing one. It is therefore set to success for a new one too.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE second = CreateMutexA(nullptr, FALSE, "Guard");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // This handle is not kept, so the "guard" mutex stays open until the process ends, which the
    // last check of the test needs.
    CreateMutexA(nullptr, FALSE, "guard");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "names are case-sensitive";
    // The mutex lives as long as any handle to it: closing the second leaves it in place, closing
    // the first removes it.
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(names.mutexExists("Guard"));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_FALSE(names.mutexExists("Guard"));
    // Nothing was opened since the close, so the value names no object and closing it again fails.
    EXPECT_FALSE(CloseHandle(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    process.end();
    EXPECT_FALSE(names.mutexExists("guard")) << "process exit closes what is left";
}

TEST_F(ProcessServices, ModuleFileNameIsCutToTheBufferAndSaysSo)
{
    char buffer[MAX_PATH];
    // The returned length leaves out the terminating null: 3 + 6 + 8 = 17 characters.
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, MAX_PATH), 17u);
    EXPECT_STREQ(buffer, "C:\\Tools\\prog.exe");
    // A buffer of 8 holds 7 characters and the null. The result equals the buffer size, which is
    // how a caller sees that the name was cut.
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 8), 8u);
    EXPECT_STREQ(buffer, "C:\\Tool");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_STREQ(GetCommandLineA(), "\"C:\\Tools\\prog.exe\" -x");
}

TEST_F(ProcessServices, FoldersAndTheNativeSystemInfoRoutine)
{
    char folder[MAX_PATH];
    EXPECT_EQ(GetSystemDirectoryA(folder, MAX_PATH), 19u);
    EXPECT_STREQ(folder, "C:\\Windows\\system32");
    // The path has 10 characters, so 11 are needed with the null. On success the result would
    // leave the null out, as the 19 above does.
    EXPECT_EQ(GetWindowsDirectoryA(folder, 5), 11u) << "too small: the size needed";
    HMODULE kernel = GetModuleHandleA("C:\\WINDOWS\\System32\\KERNEL32.DLL");
    ASSERT_NE(kernel, nullptr);
    FARPROC routine = GetProcAddress(kernel, "GetNativeSystemInfo");
    ASSERT_NE(routine, nullptr);
    SYSTEM_INFO info;
    // The cast goes through a plain void (*)() because compilers may warn when a function pointer
    // is cast directly to an unrelated signature.
    reinterpret_cast<void (*)(LPSYSTEM_INFO)>(reinterpret_cast<void (*)()>(routine))(&info);
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    EXPECT_EQ(GetProcAddress(kernel, "NoSuchRoutine"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // The setting is looked up at each call, so the routine disappears even for a module handle
    // obtained earlier. A program must then take its fallback path.
    settings.hasNativeSystemInfo = false;
    EXPECT_EQ(GetProcAddress(kernel, "GetNativeSystemInfo"), nullptr);
    EXPECT_EQ(GetModuleHandleA("nothere.dll"), nullptr);
}

TEST_F(ProcessServices, VersionInformationChecksItsSize)
{
    OSVERSIONINFOA version;
    std::memset(&version, 0, sizeof(version));
    // The size field tells the routine which version of the structure the caller has. 100 matches
    // none of them, so the call is refused.
    version.dwOSVersionInfoSize = 100;
    EXPECT_FALSE(GetVersionExA(&version));
    version.dwOSVersionInfoSize = sizeof(version);
    ASSERT_TRUE(GetVersionExA(&version));
    EXPECT_EQ(version.dwMajorVersion, 6u);
    EXPECT_EQ(version.dwMinorVersion, 1u);
    EXPECT_EQ(version.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_STREQ(version.szCSDVersion, "Service Pack 1");
    settings.applyPreset(win32::windowsPresetForCode(5));
    ASSERT_TRUE(GetVersionExA(&version));
    // Only the low word is compared, because Windows 9x puts version numbers in the high word of
    // this field.
    EXPECT_EQ(version.dwBuildNumber & 0xFFFF, 3000u);
}

// Returns the attributes of each Administrators entry in the current process token, or an empty
// list when the user is not in the group. The token is opened anew each time, so it reflects the
// user set just before the call.
std::vector<DWORD> administratorsAttributes()
{
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // The first call has no buffer and must fail; it only reports how many bytes the group list
    // needs. The second call fills a buffer of that size.
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<unsigned char> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), size, &size));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    EXPECT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                         0, &administrators));
    std::vector<DWORD> found;
    auto *groups = reinterpret_cast<TOKEN_GROUPS *>(buffer.data());
    // Goes through the whole list without stopping at the first match, so a doubled entry would
    // show up as a size of 2 in the callers.
    for (DWORD index = 0; index < groups->GroupCount; ++index)
        if (EqualSid(groups->Groups[index].Sid, administrators))
            found.push_back(groups->Groups[index].Attributes);
    // FreeSid returns null on success. The SID has its own allocation and must be released, as the
    // heap count in the test below checks.
    EXPECT_EQ(FreeSid(administrators), nullptr);
    CloseHandle(token);
    return found;
}

TEST_F(ProcessServices, TokenGroupsFollowTheUser)
{
    std::vector<DWORD> admin = administratorsAttributes();
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_TRUE(admin[0] & SE_GROUP_ENABLED);
    settings.user = win32::AdministratorKind::FilteredAdministrator;
    std::vector<DWORD> filtered = administratorsAttributes();
    ASSERT_EQ(filtered.size(), 1u);
    // Compared as a whole, not by one bit: the group of a filtered administrator can only deny
    // access, so no enabled flag may be set beside it.
    EXPECT_EQ(filtered[0], static_cast<DWORD>(SE_GROUP_USE_FOR_DENY_ONLY));
    settings.user = win32::AdministratorKind::StandardUser;
    EXPECT_TRUE(administratorsAttributes().empty());
    // The helper has run three times by now, so any SID left unfreed would still be counted here.
    EXPECT_EQ(process.liveHeapBlocks(), 0u);
}

TEST_F(ProcessServices, ShutdownNeedsTheEnabledPrivilege)
{
    auto &ui = machine.component<win32::UserInterface>();
    // The privilege is not enabled when the process starts, so the first attempt is refused.
    EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    HANDLE token = nullptr;
    // This token is opened for reading only, so changing a privilege through it must fail, even
    // with a correct request.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid));
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)) << "opened without the right";
    CloseHandle(token);
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
    // AdjustTokenPrivileges can return TRUE without having assigned everything, so the last error
    // must be checked as well.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The change belongs to the process token and not to this handle, so the privilege stays
    // enabled after the close.
    CloseHandle(token);
    EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0));
    // The refused attempt at the start is recorded as well, so there are two events although only
    // one call succeeded.
    ASSERT_EQ(ui.eventsOf(win32::UiEventKind::Shutdown).size(), 2u);
    EXPECT_TRUE(ui.restartInitiated());
    LUID unknown;
    EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &unknown));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
}

} // namespace
