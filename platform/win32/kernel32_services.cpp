// Kernel32 services over the machine's process state and settings.
#include "user_api.h"

#include "kernel/machine.h"
#include "win32/ansi_text.h"
#include "win32/win32_process.h"
#include "win32/win32_settings.h"

#include <cstring>
#include <string>

using namespace tq58::sim;
using namespace tq58::sim::win32;

namespace {

// Looks the component up on each call, so the services follow whichever machine is current and
// keep no state of their own.
Win32Process &process() { return Machine::current().component<Win32Process>(); }
Win32Settings &settings() { return Machine::current().component<Win32Settings>(); }

// Copies a folder name the way GetSystemDirectoryA does: the length without
// the terminating zero when it fits, else the size the buffer needs.
UINT copyFolder(const std::string &folder, LPSTR buffer, UINT size)
{
    // "C:\WINDOWS\system32" has 19 characters: a buffer of 20 is filled and 19 returned, while one
    // of 19 is left untouched and 20 returned. A result below the given size therefore means
    // success.
    if (buffer == nullptr || size < folder.size() + 1)
        return static_cast<UINT>(folder.size() + 1);
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return static_cast<UINT>(folder.size());
}

bool equalIgnoringCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t index = 0; index < a.size(); ++index) {
        char x = a[index], y = b[index];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The system modules a program may find or load, with fixed handles.
struct SystemModule {
    const char *fileName;
    uintptr_t handle;
};
// Each name must end in a four-character extension, because findSystemModule cuts off that many.
// GetProcAddress compares these names with case, so they stay in lower case.
const SystemModule systemModules[] = {
    {"kernel32.dll", 0x7FF800000000ULL},
    {"advapi32.dll", 0x7FF810000000ULL},
    {"user32.dll", 0x7FF820000000ULL},
    {"setupapi.dll", 0x7FF830000000ULL},
};

const SystemModule *findSystemModule(const std::string &name)
{
    // Either the bare file name (with or without ".dll") or its full path in
    // the system folder.
    for (const SystemModule &module : systemModules) {
        std::string file = module.fileName;
        // "kernel32.dll" becomes "kernel32".
        std::string bare = file.substr(0, file.size() - 4);
        if (equalIgnoringCase(name, file) || equalIgnoringCase(name, bare) ||
            equalIgnoringCase(name, settings().systemDirectory + "\\" + file))
            return &module;
    }
    return nullptr;
}

// Turns a handle given out by GetModuleHandleA back into its table entry. The program's own module
// is not in the table, so callers that accept it test for it first.
const SystemModule *moduleByHandle(HMODULE handle)
{
    for (const SystemModule &module : systemModules) {
        if (reinterpret_cast<uintptr_t>(handle) == module.handle)
            return &module;
    }
    return nullptr;
}

void fillSystemInfo(LPSYSTEM_INFO info)
{
    // Clears the whole structure first, so the fields not set below read as zero.
    std::memset(info, 0, sizeof(*info));
    info->wProcessorArchitecture = settings().nativeArchitecture;
    info->dwPageSize = 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFULL);
    info->dwActiveProcessorMask = 1;
    info->dwNumberOfProcessors = 1;
    info->dwProcessorType = 8664;
    info->dwAllocationGranularity = 65536;
    info->wProcessorLevel = 6;
}

} // namespace

DWORD WINAPI GetLastError(void) { return process().lastError; }

VOID WINAPI SetLastError(DWORD dwErrCode) { process().lastError = dwErrCode; }

// The pseudo handle of Windows for the calling process; it is a constant and no entry is made in
// the handle table.
HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    if (!process().closeHandle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName)
{
    // This setting makes creation fail before any named object is opened or made, so a refused
    // call leaves nothing behind.
    if (settings().mutexCreationFails) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    bool existed = false;
    std::shared_ptr<MutexObject> mutex =
        Machine::current().component<NamedObjects>().openOrCreate(lpName != nullptr ? lpName : "", existed);
    // Only the call that makes the mutex can take it at once; for an existing one bInitialOwner
    // has no effect.
    if (!existed && bInitialOwner)
        mutex->ownedByProcess = true;
    HANDLE handle = process().addHandle(mutex);
    // The handle is good in both cases, so the last error is how a program learns that another
    // instance made the mutex first. It is set last so that the steps above cannot change it.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex)
{
    HandleObject *object = process().findHandle(hMutex);
    // get_if gives null for a handle of another kind, so an unknown handle and a handle to
    // something else both end in ERROR_INVALID_HANDLE.
    auto *mutex = object != nullptr ? std::get_if<std::shared_ptr<MutexObject>>(object) : nullptr;
    if (mutex == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Ownership is a flag and not a count: a second release in a row gives ERROR_NOT_OWNER.
    if (!(*mutex)->ownedByProcess) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    (*mutex)->ownedByProcess = false;
    return TRUE;
}

// HeapAlloc and HeapFree do not look at the heap handle; they work on the blocks of the current
// process whatever value is passed.
HANDLE WINAPI GetProcessHeap(void) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x10000000ULL)); }

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    void *block = process().heapAllocate(dwBytes, (dwFlags & HEAP_ZERO_MEMORY) != 0);
    if (block == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem)
{
    // Freeing null succeeds and leaves the last error alone; only a pointer that heapFree refuses
    // is an error.
    if (lpMem == nullptr)
        return TRUE;
    if (!process().heapFree(lpMem)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

LPSTR WINAPI GetCommandLineA(void) { return process().commandLine().data(); }

// Null and the program's own handle both give the program's path, and a system module's path is
// put together from the system folder. The module is resolved before the buffer is checked, so a
// bad handle reports ERROR_MOD_NOT_FOUND even without a buffer.
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    std::string path;
    if (hModule == nullptr || hModule == process().module()) {
        path = process().modulePath();
    } else if (const SystemModule *module = moduleByHandle(hModule)) {
        path = settings().systemDirectory + "\\" + module->fileName;
    } else {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (nSize == 0 || lpFilename == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminating zero counts towards the space needed. A path of 19 characters fits in 20 and
    // returns 19; with nSize 10 the caller gets 9 characters and a zero, and the result 10. A
    // result equal to nSize thus marks a cut path.
    if (path.size() + 1 > nSize) {
        // Cut to the buffer, terminated, as Windows Vista and later do.
        std::memcpy(lpFilename, path.data(), nSize - 1);
        lpFilename[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
    if (lpModuleName == nullptr)
        return process().module();
    const SystemModule *module = findSystemModule(lpModuleName);
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(module->handle);
}

// Nothing is loaded: the same fixed table answers as for GetModuleHandleA. Null is refused here
// because GetModuleHandleA would take it as the program's own module.
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return GetModuleHandleA(lpLibFileName);
}

// Only checks the handle. No load count is kept, so a system module's handle stays usable after it
// is freed.
BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    if (moduleByHandle(hLibModule) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Knows two functions, each tied to its module and to the simulated Windows version.
// SetupUninstallOEMInfA is found on NT from version 5.1: 5.0 does not have it, 5.1 and 6.0 do.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    const SystemModule *module = moduleByHandle(hModule);
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A name may also be an ordinal packed into the pointer. IS_INTRESOURCE must be tested before
    // strcmp, which would otherwise read memory at that small number.
    if (lpProcName != nullptr && !IS_INTRESOURCE(lpProcName) && std::strcmp(module->fileName, "kernel32.dll") == 0 &&
        std::strcmp(lpProcName, "GetNativeSystemInfo") == 0 && settings().hasNativeSystemInfo)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&GetNativeSystemInfo));
    // Driver package removal came with Windows XP SP2 and Server 2003 SP1.
    if (lpProcName != nullptr && !IS_INTRESOURCE(lpProcName) && std::strcmp(module->fileName, "setupapi.dll") == 0 &&
        std::strcmp(lpProcName, "SetupUninstallOEMInfA") == 0 && settings().isNtPlatform() &&
        (settings().version.major > 5 || (settings().version.major == 5 && settings().version.minor >= 1)))
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&SetupUninstallOEMInfA));
    // Also reached for a known name that the simulated version lacks, so a program that probes for
    // it takes its path for older systems.
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) { return copyFolder(settings().systemDirectory, lpBuffer, uSize); }

UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    return copyFolder(settings().windowsDirectory, lpBuffer, uSize);
}

// The caller states by dwOSVersionInfoSize which of two structures it passed, and other sizes are
// refused before anything is written. On Windows 9x the build number packs the version: 4.10 build
// 2222 gives 0x040A08AE, while NT gives the plain build.
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation)
{
    if (lpVersionInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const Win32Settings &current = settings();
    if (current.versionQueryFails) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // Clears everything after the size member, which comes first and must keep the caller's value.
    std::memset(reinterpret_cast<char *>(lpVersionInformation) + sizeof(DWORD), 0, size - sizeof(DWORD));
    lpVersionInformation->dwMajorVersion = current.version.major;
    lpVersionInformation->dwMinorVersion = current.version.minor;
    // Windows 9x keeps the version in the build number's high word.
    lpVersionInformation->dwBuildNumber =
        current.isNtPlatform() ? current.version.build
                               : ((current.version.major << 24) | (current.version.minor << 16) | current.version.build);
    lpVersionInformation->dwPlatformId = current.version.platformId;
    // Copies at most one character less than the array holds; the last stays zero from the memset,
    // so a long service pack name is cut but still terminated.
    std::strncpy(lpVersionInformation->szCSDVersion, current.version.servicePack.c_str(),
                 sizeof(lpVersionInformation->szCSDVersion) - 1);
    // The longer structure is needed for this member. On Windows 9x its extra members stay zero.
    if (size == sizeof(OSVERSIONINFOEXA) && current.isNtPlatform())
        reinterpret_cast<LPOSVERSIONINFOEXA>(lpVersionInformation)->wProductType = 1; // VER_NT_WORKSTATION
    return TRUE;
}

// GetProcAddress hands out this function's address only when hasNativeSystemInfo is set; a direct
// call does not look at that setting.
VOID WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo) { fillSystemInfo(lpSystemInfo); }

VOID WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) { fillSystemInfo(lpSystemInfo); }

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar)
{
    // Only the ANSI code page is handled. Ruling out a negative cbMultiByte here is what makes the
    // cast to size_t in the buffer check below correct.
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0 || CodePage != CP_ACP) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string wide;
    // A negative count means zero-terminated text, and "abc" then becomes 4 units with its
    // terminator. A positive count takes exactly that many units, so the output has no terminator
    // unless the input range includes one.
    if (cchWideChar < 0) {
        for (LPCWSTR c = lpWideCharStr; *c != 0; ++c)
            wide.push_back(static_cast<char16_t>(*c));
        wide.push_back(u'\0'); // the terminator is converted and counted too
    } else {
        for (int index = 0; index < cchWideChar; ++index)
            wide.push_back(static_cast<char16_t>(lpWideCharStr[index]));
    }
    std::string ansi = wideToAnsi(wide);
    // Size query: a caller asks with 0 first, allocates that many bytes and calls again.
    if (cbMultiByte == 0)
        return static_cast<int>(ansi.size());
    if (lpMultiByteStr == nullptr || ansi.size() > static_cast<std::size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, ansi.data(), ansi.size());
    return static_cast<int>(ansi.size());
}
