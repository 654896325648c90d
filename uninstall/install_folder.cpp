#include "install_folder.h"

#include "path_checks.h"
#include "registry_helpers.h"
#include "string_list.h"
#include "text_utilities.h"
#include "windows_version.h"

#define CURRENT_VERSION_KEY "SOFTWARE\\Microsoft\\Windows\\CurrentVersion"
#define RUN_ONCE_KEY "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"

// The program folder (of the two a 64-bit system has) that `path` lies
// strictly below, into `folder`.
static BOOL FindProgramFolder(const char *path, char *folder, size_t folderSize)
{
    static const char *const ValueNames[] = {"ProgramFilesDir", "ProgramFilesDir (x86)", NULL};
    for (const char *const *name = ValueNames; *name != NULL; ++name) {
        char candidate[MAX_PATH];
        if (ReadStringAtPath(CURRENT_VERSION_KEY, *name, candidate, sizeof(candidate)) &&
            IsAbsoluteLocalPath(candidate) && IsStrictlyBelow(path, candidate))
            return CopyText(folder, folderSize, candidate);
    }
    return FALSE;
}

// Every folder from below the program folder down to `path` is a plain
// folder: a junction could lead the deletion anywhere.
static BOOL HasNoJunctionBelow(const char *programFolder, const char *path)
{
    char prefix[MAX_PATH];
    size_t start = strlen(programFolder) + 1;
    size_t length = strlen(path);
    for (size_t end = start; end <= length; ++end) {
        if (path[end] != '\\' && path[end] != '\0')
            continue;
        memcpy(prefix, path, end);
        prefix[end] = '\0';
        DWORD attributes = GetFileAttributesA(prefix);
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return FALSE;
    }
    return TRUE;
}

static BOOL HoldsRunningProgram(const UninstallContext *context)
{
    const char *slash = LastBackslash(context->ModulePath);
    return slash != NULL && (size_t)(slash - context->ModulePath) == strlen(context->InstallFolder) &&
           IsSameOrBelow(context->ModulePath, context->InstallFolder);
}

// The recorded CreatedFolder, when it is of the accepted form and holds the
// install folder.
static BOOL CreatedFolderHolds(const UninstallContext *context, const char *programFolder)
{
    return context->HasCreatedFolder && IsAbsoluteLocalPath(context->CreatedFolder) &&
           IsStrictlyBelow(context->CreatedFolder, programFolder) &&
           IsSameOrBelow(context->InstallFolder, context->CreatedFolder);
}

BOOL IsRemovableInstallFolder(const UninstallContext *context)
{
    char programFolder[MAX_PATH];
    const char *folder = context->InstallFolder;
    if (!IsAbsoluteLocalPath(folder) || !FindProgramFolder(folder, programFolder, sizeof(programFolder)))
        return FALSE;
    if (context->WindowsFolder[0] == '\0' || IsSameOrBelow(folder, context->WindowsFolder) ||
        IsSameOrBelow(context->WindowsFolder, folder))
        return FALSE;
    if (!HoldsRunningProgram(context) && !CreatedFolderHolds(context, programFolder))
        return FALSE;
    return HasNoJunctionBelow(programFolder, folder);
}

LONG EmptyAndRemoveDirectory(const char *folder, DWORD attributes)
{
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    char pattern[MAX_PATH];
    if (!JoinText3(pattern, sizeof(pattern), folder, "\\", "*.*"))
        return 0;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
        BOOL failed = FALSE;
        do {
            if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0)
                continue;
            char path[MAX_PATH];
            // Subfolders (and junctions) are not descended: the pass fails.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
                !JoinText3(path, sizeof(path), folder, "\\", found.cFileName)) {
                failed = TRUE;
                continue;
            }
            SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileA(path))
                failed = TRUE;
        } while (FindNextFileA(search, &found));
        FindClose(search);
        if (failed)
            return 0;
    }
    return RemoveDirectoryA(folder) ? 1 : 0;
}

static void AppendDecimalName(char *buffer, size_t bufferSize, const char *prefix, LONG number, const char *suffix)
{
    CopyText(buffer, bufferSize, prefix);
    AppendDecimal(buffer, bufferSize, number);
    AppendText(buffer, bufferSize, suffix);
}

// Windows 9x: folders through a RunOnce command, files through wininit.ini.
static BOOL ScheduleWin9xEntry(const UninstallContext *context, const char *entry, LONG number)
{
    char shortPath[MAX_PATH];
    DWORD shortChars = GetShortPathNameA(entry, shortPath, sizeof(shortPath));
    if (shortChars == 0 || shortChars >= sizeof(shortPath))
        return FALSE;
    DWORD attributes = GetFileAttributesA(entry);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        char name[32];
        char command[UNINSTALL_TEXT_CHARS];
        AppendDecimalName(name, sizeof(name), "REVDIR", number, "");
        if (!JoinText3(command, sizeof(command), context->WindowsFolder, "\\COMMAND.COM /C RMDIR ", shortPath))
            return FALSE;
        HKEY key = NULL;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RUN_ONCE_KEY, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
            return FALSE;
        BOOL written = SetStringValue(key, name, command);
        RegCloseKey(key);
        return written;
    }
    char wininit[MAX_PATH];
    char junkName[32];
    if (!JoinText3(wininit, sizeof(wininit), context->WindowsFolder, "\\", "wininit.ini"))
        return FALSE;
    AppendDecimalName(junkName, sizeof(junkName), "C:\\JUNKXXXX", number, ".TMP");
    return WritePrivateProfileStringA("rename", junkName, shortPath, wininit) &&
           WritePrivateProfileStringA("rename", "NUL", junkName, wininit);
}

LONG ScheduleDeleteAtReboot(const UninstallContext *context, const StringNode *rebootList)
{
    LONG failures = 0;
    LONG number = 0;
    for (const StringNode *entry = rebootList; entry != NULL; entry = entry->Next, ++number) {
        BOOL scheduled;
        if (context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY) {
            SetFileAttributesA(entry->Text, FILE_ATTRIBUTE_NORMAL);
            scheduled = MoveFileExA(entry->Text, NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
        } else {
            scheduled = ScheduleWin9xEntry(context, entry->Text, number);
        }
        if (!scheduled)
            ++failures;
    }
    return failures;
}

// The install folder's ancestors at or below CreatedFolder, then the folder
// itself: pushed at the head, so they are scheduled deepest first.
static void PushCreatedFolders(UninstallContext *context, StringNode **rebootList)
{
    char programFolder[MAX_PATH];
    if (!FindProgramFolder(context->InstallFolder, programFolder, sizeof(programFolder)) ||
        !CreatedFolderHolds(context, programFolder))
        return;
    const char *folder = context->InstallFolder;
    for (const char *slash = strchr(folder, '\\'); slash != NULL; slash = strchr(slash + 1, '\\')) {
        char ancestor[MAX_PATH];
        memcpy(ancestor, folder, (size_t)(slash - folder));
        ancestor[slash - folder] = '\0';
        if (IsSameOrBelow(ancestor, context->CreatedFolder))
            PushStringNode(rebootList, ancestor);
    }
    PushStringNode(rebootList, folder);
}

static BOOL HasInnerDot(const char *path)
{
    const char *dot = strrchr(path, '.');
    return dot != NULL && dot[1] != '\0';
}

void RemoveInstallFolder(UninstallContext *context)
{
    if (context->LeaveSource || context->InstallFolder[0] == '\0')
        return;
    if (!IsRemovableInstallFolder(context)) {
        // A folder that is not provably the product's is left as it is.
        ++context->FailedSteps;
        return;
    }
    char pattern[MAX_PATH];
    if (!JoinText3(pattern, sizeof(pattern), context->InstallFolder, "\\",
                   context->PrefixOnly && context->Product->FilePrefix != NULL ? context->Product->FilePrefix : "") ||
        !AppendText(pattern, sizeof(pattern), "*.*")) {
        ++context->FailedSteps;
        return;
    }
    StringNode *rebootList = NULL;
    PushCreatedFolders(context, &rebootList);

    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        FreeStringList(&rebootList);
        return;
    }
    do {
        if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0)
            continue;
        char full[MAX_PATH];
        if (!JoinText3(full, sizeof(full), context->InstallFolder, "\\", found.cFileName)) {
            ++context->FailedSteps;
            continue;
        }
        if (EqualsIgnoringCase(full, context->ModulePath)) {
            // The running program cannot delete its own file.
            PushStringNode(&rebootList, full);
            continue;
        }
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A junction is neither followed nor taken.
            ++context->FailedSteps;
            continue;
        }
        BOOL deleted;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            DWORD attributes = GetFileAttributesA(full);
            deleted = attributes != INVALID_FILE_ATTRIBUTES && EmptyAndRemoveDirectory(full, attributes);
        } else {
            SetFileAttributesA(full, FILE_ATTRIBUTE_NORMAL);
            deleted = DeleteFileA(full);
        }
        if (!deleted) {
            if (HasInnerDot(full))
                PushStringNode(&rebootList, full);
            else
                ++context->FailedSteps;
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);

    LONG unscheduled = ScheduleDeleteAtReboot(context, rebootList);
    context->FailedSteps += unscheduled;
    // What waits for the restart is gone only after one.
    if (rebootList != NULL && unscheduled < CountStringNodes(rebootList))
        context->RebootNeeded = 1;
    FreeStringList(&rebootList);
}
