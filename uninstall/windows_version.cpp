/*
 * Reduces the version data of the running system to a single WindowsVersionCode. The platform ID
 * selects the NT or the 9x branch, where major and minor numbers narrow the choice; NT 5.2, 6.0
 * and 6.1 also need the native processor architecture. A failed query or an unlisted combination
 * gives WINDOWS_CODE_UNKNOWN.
 */
#include "windows_version.h"

#include "text_utilities.h"

typedef VOID(WINAPI *NativeSystemInfoRoutine)(LPSYSTEM_INFO);

WORD GetNativeProcessorArchitecture(void)
{
    char systemFolder[MAX_PATH];
    UINT length = GetSystemDirectoryA(systemFolder, MAX_PATH);
    // When the buffer is too small the call returns the size it needs, so a large result is a
    // failure too.
    if (length == 0 || length >= MAX_PATH) {
        return PROCESSOR_ARCHITECTURE_UNKNOWN;
    }

    char kernelModule[MAX_PATH];
    kernelModule[0] = '\0';
    if (!AppendText(kernelModule, sizeof(kernelModule), systemFolder) ||
        !AppendText(kernelModule, sizeof(kernelModule), "\\") ||
        !AppendText(kernelModule, sizeof(kernelModule), "kernel32.dll")) {
        return PROCESSOR_ARCHITECTURE_UNKNOWN;
    }

    HMODULE kernel = GetModuleHandleA(kernelModule);
    if (kernel == NULL) {
        return PROCESSOR_ARCHITECTURE_UNKNOWN;
    }
    // Looked up at run time because Windows versions before XP lack this routine; a static import
    // would keep the program from loading there.
    FARPROC routine = GetProcAddress(kernel, "GetNativeSystemInfo");
    if (routine == NULL) {
        return PROCESSOR_ARCHITECTURE_UNKNOWN;
    }

    SYSTEM_INFO info;
    memset(&info, 0, sizeof(info));
    ((NativeSystemInfoRoutine)(void (*)(void))routine)(&info);
    // For a 32-bit process on x64 Windows this is AMD64, where GetSystemInfo would report Intel.
    return info.wProcessorArchitecture;
}

// The code of an NT 5.2, 6.0 or 6.1 system, from the first of its three
// codes (x86, then AMD64, then IA-64).
static WindowsVersionCode ArchitectureCode(WindowsVersionCode X86Code)
{
    switch (GetNativeProcessorArchitecture()) {
    case PROCESSOR_ARCHITECTURE_INTEL:
        return X86Code;
    case PROCESSOR_ARCHITECTURE_AMD64:
        // Relies on the enum keeping each trio consecutive: WINDOWS_CODE_NT52_X86 is 9, so AMD64
        // gives 10 and IA-64 gives 11.
        return X86Code + 1;
    case PROCESSOR_ARCHITECTURE_IA64:
        return X86Code + 2;
    default:
        return WINDOWS_CODE_UNKNOWN;
    }
}

static WindowsVersionCode NtFamilyCode(const OSVERSIONINFOA *Version)
{
    if (Version->dwMajorVersion <= 4) {
        return WINDOWS_CODE_NT4;
    }
    if (Version->dwMajorVersion == 5) {
        switch (Version->dwMinorVersion) {
        case 0:
            return WINDOWS_CODE_2000;
        case 1:
            return WINDOWS_CODE_XP;
        case 2:
            return ArchitectureCode(WINDOWS_CODE_NT52_X86);
        default:
            return WINDOWS_CODE_UNKNOWN;
        }
    }
    if (Version->dwMajorVersion == 6) {
        switch (Version->dwMinorVersion) {
        case 0:
            return ArchitectureCode(WINDOWS_CODE_VISTA_X86);
        case 1:
            return ArchitectureCode(WINDOWS_CODE_7_X86);
        default:
            return WINDOWS_CODE_UNKNOWN;
        }
    }
    return WINDOWS_CODE_NT7_AND_LATER;
}

static WindowsVersionCode Windows9xFamilyCode(const OSVERSIONINFOA *Version)
{
    if (Version->dwMajorVersion != 4) {
        return WINDOWS_CODE_UNKNOWN;
    }
    // Windows 9x puts its release letter after a leading space, as in " A", hence index 1.
    char release = Version->szCSDVersion[1];
    switch (Version->dwMinorVersion) {
    case 0:
        return (release == 'C' || release == 'B') ? WINDOWS_CODE_95_LATER : WINDOWS_CODE_95;
    case 10:
        if (release == 'A') {
            return WINDOWS_CODE_98_SE;
        }
        // On Windows 9x the high word of the build number repeats the major and minor version, so
        // only the low word is compared.
        if ((Version->dwBuildNumber & 0xFFFF) == 3000) {
            return WINDOWS_CODE_ME;
        }
        return WINDOWS_CODE_98;
    case 90:
        return WINDOWS_CODE_ME;
    default:
        return WINDOWS_CODE_UNKNOWN;
    }
}

WindowsVersionCode GetWindowsVersionCode(void)
{
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof(version));
    // GetVersionExA fails unless the structure size is set beforehand.
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(&version)) {
        return WINDOWS_CODE_UNKNOWN;
    }

    switch (version.dwPlatformId) {
    case VER_PLATFORM_WIN32_NT:
        return NtFamilyCode(&version);
    case VER_PLATFORM_WIN32_WINDOWS:
        return Windows9xFamilyCode(&version);
    default:
        return WINDOWS_CODE_UNKNOWN;
    }
}
