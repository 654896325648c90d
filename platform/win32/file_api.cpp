// The Win32 file routines over the machine's file system. Names are made
// full the way Windows makes them (GetFullPathName): relative names start at
// the current folder, '/' counts as '\', and "." and ".." are folded away.
#include "user_api.h"

#include "kernel/file_system.h"
#include "kernel/machine.h"
#include "kernel/registry_store.h"
#include "win32/ansi_text.h"
#include "win32/file_paths.h"
#include "win32/ini_text.h"
#include "win32/win32_process.h"
#include "win32/win32_settings.h"

#include <cstring>
#include <vector>

using namespace tq58::sim;
using namespace tq58::sim::win32;

namespace {

FileSystem &files()
{
    return Machine::current().component<FileSystem>();
}
Win32Process &process()
{
    return Machine::current().component<Win32Process>();
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool fail(DWORD error)
{
    SetLastError(error);
    return false;
}

// "*.*", "*", "prefix*.*", "*.inf": the patterns the uninstaller uses, with
// '*' for any run and '?' for one character, compared without case. As on
// Windows, "*.*" also matches names without a dot.
bool matchesPattern(std::string_view pattern, std::string_view name)
{
    if (pattern == "*.*")
        return true;
    // Dropping the last two characters turns `ab*.*` into `ab*`, so the prefix also matches names
    // without a dot.
    if (pattern.size() >= 3 && pattern.substr(pattern.size() - 3) == "*.*")
        return matchesPattern(pattern.substr(0, pattern.size() - 2), name);
    // `star` is the latest '*' and `resume` the name position where its run currently ends.
    // `*.inf` against `a.b.inf` first pairs the dot at 1, fails on `b`, then goes back and lets
    // '*' take one more character at a time until the dot at 3 fits. Retrying the latest '*' is
    // enough, because it can take up whatever a longer run of an earlier one would.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || upper(pattern[p]) == upper(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

void fillFindData(const FileEntry &entry, LPWIN32_FIND_DATAA data)
{
    // Clearing the whole structure also ends the name with a zero, since at most MAX_PATH - 1
    // bytes are copied below.
    std::memset(data, 0, sizeof(*data));
    data->dwFileAttributes = entry.attributes;
    data->nFileSizeLow = static_cast<DWORD>(entry.content.size());
    std::size_t length = entry.name.size() < MAX_PATH - 1 ? entry.name.size() : MAX_PATH - 1;
    std::memcpy(data->cFileName, entry.name.data(), length);
}

const char16_t *const kSessionManagerKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";

} // namespace

namespace tq58::sim::win32 {

// Gives a full path with its drive, or an empty string for a name it does not take; the routines
// below test for that before they ask the file system. With C:\WINDOWS as the current folder,
// `../TEMP/./a.txt` becomes `C:\TEMP\a.txt`. The current folder must itself begin with a drive
// letter and colon, because its first two characters serve as the drive.
std::string fullWin32Path(std::string_view name)
{
    std::string text(name);
    for (char &c : text)
        if (c == '/')
            c = '\\';
    // Device and UNC names are not part of the simulated machine.
    if (text.empty() || text.rfind("\\\\", 0) == 0)
        return {};
    const std::string &current = Machine::current().component<Win32Settings>().currentDirectory;
    std::string full;
    if (text.size() >= 3 && text[1] == ':' && text[2] == '\\')
        full = text;
    else if (text.size() >= 2 && text[1] == ':')
        full = text.substr(0, 2) + "\\" + text.substr(2); // the drive's own current folder is its root here
    else if (text[0] == '\\')
        full = current.substr(0, 2) + text;
    else
        full = current + "\\" + text;

    std::vector<std::string> parts;
    // Parts begin after `C:\`. The loop also runs with start equal to the size, as after a
    // trailing backslash, where substr yields an empty part. Empty parts are dropped, which also
    // absorbs the doubled backslash when the current folder is a root.
    std::size_t start = 3;
    std::string drive = full.substr(0, 2);
    while (start <= full.size()) {
        std::size_t end = full.find('\\', start);
        std::string part = full.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") {
            // At the root there is nothing to go up to, so `C:\..\a` becomes `C:\a`.
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string result = drive;
    for (const std::string &part : parts)
        result += "\\" + part;
    // A root keeps its backslash, `C:\`; other paths end without one, so `C:\TEMP\` gives
    // `C:\TEMP`.
    return parts.empty() ? result + "\\" : result;
}

// Adds one entry by reading the whole value, extending it and writing it back; a missing value or
// one of another type starts an empty list. An entry is stored as source, zero, zero, and the list
// ends with a further zero, so a value with one entry ends in three. Taking away more than one of
// them would let the next source name be read as the target of the entry before.
void schedulePendingDeletion(const std::string &fullPath)
{
    RegistryStore &registry = Machine::current().component<RegistryStore>();
    RegistryValue value;
    std::u16string data;
    if (registry.readValue(kSessionManagerKey, u"PendingFileRenameOperations", value) == STATUS_SUCCESS &&
        value.type == REG_MULTI_SZ) {
        for (std::size_t index = 0; index + 1 < value.data.size(); index += 2)
            data.push_back(static_cast<char16_t>(value.data[index] | (value.data[index + 1] << 8)));
        // Only the list's own terminator goes: the empty target names
        // before it belong to their entries.
        if (!data.empty() && data.back() == u'\0')
            data.pop_back();
    }
    // A deletion is the source name followed by an empty target name.
    data += u"\\??\\" + ansiToWide(fullPath) + u'\0' + u'\0';
    data.push_back(u'\0');
    std::vector<uint8_t> bytes;
    for (char16_t c : data) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    registry.writeValue(kSessionManagerKey, u"PendingFileRenameOperations", REG_MULTI_SZ, bytes.data(), bytes.size());
}

} // namespace tq58::sim::win32

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName)
{
    std::string path = lpFileName != nullptr ? fullWin32Path(lpFileName) : std::string();
    std::optional<FileEntry> entry = path.empty() ? std::nullopt : files().entry(path);
    if (!entry) {
        // An empty path is tested first, so `resolve` is asked only about a usable one. An empty
        // answer from it is reported as a missing path, any other as a missing file.
        SetLastError(path.empty() || files().resolve(path).empty() ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return entry->attributes;
}

BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes)
{
    std::string path = lpFileName != nullptr ? fullWin32Path(lpFileName) : std::string();
    if (path.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    DWORD error = files().setAttributes(path, dwFileAttributes);
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName)
{
    std::string path = lpFileName != nullptr ? fullWin32Path(lpFileName) : std::string();
    if (path.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    std::optional<FileEntry> entry = files().entry(path);
    // A file in use is refused here, before deleteFile is called. A missing entry passes this
    // test, and the result of deleteFile decides the error.
    if (entry && entry->inUse)
        return fail(ERROR_SHARING_VIOLATION);
    DWORD error = files().deleteFile(path);
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName)
{
    std::string path = lpPathName != nullptr ? fullWin32Path(lpPathName) : std::string();
    if (path.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    DWORD error = files().removeDirectory(path);
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
    if (lpFileName == nullptr || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The wildcard goes through the folding as an ordinary last part, so `C:\TEMP\*.inf` then
    // splits at the last backslash into folder `C:\TEMP` and pattern `*.inf`.
    std::string path = fullWin32Path(lpFileName);
    std::size_t slash = path.rfind('\\');
    if (path.empty() || slash == std::string::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string folder = path.substr(0, slash);
    std::string pattern = path.substr(slash + 1);
    // For `C:\*.inf` the cut leaves `C:`, which needs its backslash back to name the root.
    std::optional<std::vector<FileEntry>> entries = files().list(folder.size() == 2 ? folder + "\\" : folder);
    if (!entries) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The matches are copied into the search object, so later calls walk a fixed list and a caller
    // can delete files between them without shifting it.
    FindObject search;
    bool wildcard = pattern.find_first_of("*?") != std::string::npos;
    if (wildcard && folder.size() > 2) {
        // A search of a folder other than a drive's root lists "." and ".." first.
        FileEntry self;
        self.name = ".";
        self.attributes = FILE_ATTRIBUTE_DIRECTORY;
        FileEntry parent = self;
        parent.name = "..";
        // The two names must fit the pattern as well: `*` and `*.*` list them, `*.inf` does not.
        if (matchesPattern(pattern, "."))
            search.entries.push_back(self);
        if (matchesPattern(pattern, ".."))
            search.entries.push_back(parent);
    }
    for (const FileEntry &entry : *entries)
        if (matchesPattern(pattern, entry.name))
            search.entries.push_back(entry);
    // No handle is made for an empty result, so a stored search holds at least the entry returned
    // here, and `next` starts at 1.
    if (search.entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    fillFindData(search.entries[0], lpFindFileData);
    search.next = 1;
    return process().addHandle(std::move(search));
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData)
{
    HandleObject *object = process().findHandle(hFindFile);
    FindObject *search = object != nullptr ? std::get_if<FindObject>(object) : nullptr;
    if (search == nullptr || lpFindFileData == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    // Running out has its own error, so a caller's loop can tell the end from a bad handle. The
    // search stays open until FindClose.
    if (search->next >= search->entries.size())
        return fail(ERROR_NO_MORE_FILES);
    fillFindData(search->entries[search->next++], lpFindFileData);
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
    // The kind of object is checked before closing, so a handle of another kind is refused and
    // stays open.
    HandleObject *object = process().findHandle(hFindFile);
    if (object == nullptr || std::get_if<FindObject>(object) == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    process().closeHandle(hFindFile);
    return TRUE;
}

BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags)
{
    std::string from = lpExistingFileName != nullptr ? fullWin32Path(lpExistingFileName) : std::string();
    if (from.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        // Only deletions at restart are part of the simulated machine.
        if (lpNewFileName != nullptr)
            return fail(ERROR_NOT_SUPPORTED);
        // The list lives under \Registry\Machine, so the right to write machine keys is needed. It
        // is checked before the file is looked for, so this error wins when both apply.
        if (!Machine::current().component<Win32Settings>().mayWriteMachineKeys())
            return fail(ERROR_ACCESS_DENIED);
        if (!files().exists(from))
            return fail(ERROR_FILE_NOT_FOUND);
        schedulePendingDeletion(from);
        return TRUE;
    }
    if (lpNewFileName == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    std::string to = fullWin32Path(lpNewFileName);
    if (to.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    DWORD error = files().move(from, to);
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

DWORD WINAPI GetShortPathNameA(LPCSTR lpszLongPath, LPSTR lpszShortPath, DWORD cchBuffer)
{
    std::string path = lpszLongPath != nullptr ? fullWin32Path(lpszLongPath) : std::string();
    if (path.empty() || !files().exists(path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::string result = path.substr(0, 2);
    std::size_t start = 3;
    while (start < path.size()) {
        std::size_t end = path.find('\\', start);
        result += "\\" +
                  FileSystem::shortName(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // The size returned for a short buffer counts the closing zero, the length returned on success
    // does not. A result of 7 characters with a buffer of 7 copies nothing and returns 8; with a
    // buffer of 8 it is copied and 7 is returned.
    if (lpszShortPath == nullptr || cchBuffer < result.size() + 1)
        return static_cast<DWORD>(result.size() + 1);
    std::memcpy(lpszShortPath, result.c_str(), result.size() + 1);
    return static_cast<DWORD>(result.size());
}

BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName)
{
    if (lpAppName == nullptr || lpFileName == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    std::string path = fullWin32Path(lpFileName);
    if (path.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    std::optional<std::string> existing = files().readFile(path);
    IniText ini = IniText::parse(existing ? *existing : std::string());
    // The key is tested before the string: a null key removes the whole section even if a string
    // is given, and a null string removes just that key.
    if (lpKeyName == nullptr)
        ini.removeSection(lpAppName);
    else if (lpString == nullptr)
        ini.removeKey(lpAppName, lpKeyName);
    else
        ini.set(lpAppName, lpKeyName, lpString);
    return files().writeFile(path, ini.text()) ? TRUE : fail(ERROR_ACCESS_DENIED);
}
