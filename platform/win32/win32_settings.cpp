/*
 * Turns a numeric code into a description of one Windows system and copies it into the live
 * settings. Two helpers build the common shape of the NT and the 9x family, and the switch adjusts
 * what differs. Nothing changes for a running program until applyPreset is called.
 */
#include "win32/win32_settings.h"

namespace tq58::sim::win32 {

namespace {

// Leaves the folders and hasNativeSystemInfo at the WindowsPreset defaults, so the older NT
// systems have to override them.
WindowsPreset nt(uint32_t major, uint32_t minor, uint32_t build, const char *servicePack, uint16_t architecture)
{
    WindowsPreset preset;
    preset.version = WindowsVersion{2, major, minor, build, servicePack};
    preset.architecture = architecture;
    return preset;
}

// Platform id 1 makes isNtPlatform false, so after applyPreset even a StandardUser may write
// machine keys.
WindowsPreset windows9x(uint32_t minor, uint32_t build, const char *release)
{
    WindowsPreset preset;
    preset.version = WindowsVersion{1, 4, minor, build, release};
    preset.architecture = kArchitectureX86;
    preset.hasNativeSystemInfo = false;
    preset.windowsDirectory = "C:\\WINDOWS";
    preset.systemDirectory = "C:\\WINDOWS\\SYSTEM";
    return preset;
}

} // namespace

WindowsPreset windowsPresetForCode(int code)
{
    switch (code) {
    case 1:
        return windows9x(0, 950, "");
    case 2:
        return windows9x(0, 1111, " B");
    case 3:
        // Gives version 4.10 build 1998: the major number 4 is fixed in the helper.
        return windows9x(10, 1998, "");
    case 4:
        return windows9x(10, 2222, " A");
    case 5:
        return windows9x(90, 3000, "");
    case 6: {
        WindowsPreset preset = nt(4, 0, 1381, "Service Pack 6", kArchitectureX86);
        preset.hasNativeSystemInfo = false;
        preset.windowsDirectory = "C:\\WINNT";
        preset.systemDirectory = "C:\\WINNT\\system32";
        return preset;
    }
    case 7: {
        WindowsPreset preset = nt(5, 0, 2195, "Service Pack 4", kArchitectureX86);
        preset.hasNativeSystemInfo = false;
        preset.windowsDirectory = "C:\\WINNT";
        preset.systemDirectory = "C:\\WINNT\\system32";
        return preset;
    }
    // From here on the presets keep the default folders and have GetNativeSystemInfo.
    case 8:
        return nt(5, 1, 2600, "Service Pack 3", kArchitectureX86);
    case 9:
        // Codes 9 to 11 share one version and differ in architecture alone, as do 12 to 14 and 15
        // to 17.
        return nt(5, 2, 3790, "Service Pack 2", kArchitectureX86);
    case 10:
        return nt(5, 2, 3790, "Service Pack 2", kArchitectureAmd64);
    case 11:
        return nt(5, 2, 3790, "Service Pack 2", kArchitectureIa64);
    case 12:
        return nt(6, 0, 6002, "Service Pack 2", kArchitectureX86);
    case 13:
        return nt(6, 0, 6002, "Service Pack 2", kArchitectureAmd64);
    case 14:
        return nt(6, 0, 6002, "Service Pack 2", kArchitectureIa64);
    case 15:
        return nt(6, 1, 7601, "Service Pack 1", kArchitectureX86);
    case 16:
        return nt(6, 1, 7601, "Service Pack 1", kArchitectureAmd64);
    case 17:
        return nt(6, 1, 7601, "Service Pack 1", kArchitectureIa64);
    case 18:
        return nt(10, 0, 19045, "", kArchitectureAmd64);
    // Code 0 and values outside 1 to 18 end here.
    default:
        // Windows 8 as an unmanifested program sees it: NT 6.2.
        return nt(6, 2, 9200, "", kArchitectureAmd64);
    }
}

// The user, the code page and the requested faults are left alone, so they may be set before or
// after a preset.
void Win32Settings::applyPreset(const WindowsPreset &preset)
{
    version = preset.version;
    nativeArchitecture = preset.architecture;
    hasNativeSystemInfo = preset.hasNativeSystemInfo;
    windowsDirectory = preset.windowsDirectory;
    systemDirectory = preset.systemDirectory;
    // Relative file names follow the preset's system folder; a different current directory has to
    // be set after this call.
    currentDirectory = preset.systemDirectory;
}

} // namespace tq58::sim::win32
