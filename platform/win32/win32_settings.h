// What the simulated machine's user mode looks like to a program: the Windows
// version that GetVersionExA reports, the native processor architecture, the
// user the program runs as, its folders and its own file. A test or the
// simulator command sets these before it runs a program; the defaults are a
// 64-bit Windows 7 with an administrator.
//
// This header keeps to standard types so that it can sit beside the kernel's
// headers in any file.
#pragma once

#include <cstdint>
#include <string>

namespace tq58::sim {

class Machine;

namespace win32 {

struct WindowsVersion {
    uint32_t platformId = 2; // VER_PLATFORM_WIN32_NT
    uint32_t major = 6;
    uint32_t minor = 1;
    uint32_t build = 7601;
    std::string servicePack = "Service Pack 1"; // szCSDVersion
};

enum class AdministratorKind {
    // BUILTIN\Administrators enabled in the token (an elevated administrator).
    Administrator,
    // A standard user: no Administrators group at all.
    StandardUser,
    // An administrator's filtered token: the group is there, deny-only.
    FilteredAdministrator,
};

// Native architectures (wProcessorArchitecture).
inline constexpr uint16_t kArchitectureX86 = 0;
inline constexpr uint16_t kArchitectureIa64 = 6;
inline constexpr uint16_t kArchitectureAmd64 = 9;
inline constexpr uint16_t kArchitectureArm64 = 12;

struct WindowsPreset {
    WindowsVersion version;
    uint16_t architecture = kArchitectureAmd64;
    // Windows 2000 and older lack GetNativeSystemInfo.
    bool hasNativeSystemInfo = true;
    std::string windowsDirectory = "C:\\Windows";
    std::string systemDirectory = "C:\\Windows\\system32";
};

// A system that the uninstaller classifies with `code` (0 to 18).
WindowsPreset windowsPresetForCode(int code);

class Win32Settings {
public:
    explicit Win32Settings(Machine &) {}

    WindowsVersion version;
    uint16_t nativeArchitecture = kArchitectureAmd64;
    bool hasNativeSystemInfo = true;
    std::string windowsDirectory = "C:\\Windows";
    std::string systemDirectory = "C:\\Windows\\system32";
    // Where relative file names lead; a program started from the list of
    // installed software runs in the system folder.
    std::string currentDirectory = "C:\\Windows\\system32";
    AdministratorKind user = AdministratorKind::Administrator;

    // The ANSI code page of the system (Japanese Windows).
    unsigned ansiCodePage = 932;

    // Faults a test can ask for.
    bool versionQueryFails = false;
    bool processTokenUnavailable = false;
    bool mutexCreationFails = false;
    bool dialogCreationFails = false;

    void applyPreset(const WindowsPreset &preset);
    bool isNtPlatform() const { return version.platformId == 2; }
    // Whether writes under HKEY_LOCAL_MACHINE are allowed: on NT only for an
    // elevated administrator; Windows 9x checks nothing.
    bool mayWriteMachineKeys() const { return !isNtPlatform() || user == AdministratorKind::Administrator; }
};

} // namespace win32
} // namespace tq58::sim
