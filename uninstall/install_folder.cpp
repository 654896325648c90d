/*
 * Empties the product's install folder and schedules for the next restart what cannot go now.
 * RemoveInstallFolder first has IsRemovableInstallFolder prove from paths, attributes and the
 * running program that the folder may be touched, then deletes entry by entry and gathers
 * leftovers in a reboot list. ScheduleDeleteAtReboot hands that list to Windows in list order, so
 * contents must stand before their folders. Failures are counted in FailedSteps, and RebootNeeded
 * is set once something waits for the restart.
 */
#include "install_folder.h"

#include "path_checks.h"
#include "registry_helpers.h"
#include "run_once.h"
#include "string_list.h"
#include "text_utilities.h"
#include "windows_version.h"

#define CURRENT_VERSION_KEY "SOFTWARE\\Microsoft\\Windows\\CurrentVersion"

// The program folder (of the two a 64-bit system has) that `Path` lies
// strictly below, into `Folder`.
static BOOL FindProgramFolder(const char *Path, char *Folder, size_t FolderSize)
{
    static const char *const valueNames[] = {"ProgramFilesDir", "ProgramFilesDir (x86)", NULL};
    for (const char *const *name = valueNames; *name != NULL; ++name) {
        char candidate[MAX_PATH];
        // A value that is missing or not an absolute local path just leads to the next name.
        // "Strictly below" keeps the program folder itself from ever being accepted as an install
        // folder.
        if (ReadStringAtPath(CURRENT_VERSION_KEY, *name, candidate, sizeof(candidate)) &&
            IsAbsoluteLocalPath(candidate) && IsStrictlyBelow(Path, candidate)) {
            return CopyText(Folder, FolderSize, candidate);
        }
    }
    return FALSE;
}

// Every folder from below the program folder down to `Path` is a plain
// folder: a junction could lead the deletion anywhere.
static BOOL HasNoJunctionBelow(const char *ProgramFolder, const char *Path)
{
    char prefix[MAX_PATH];
    // First character behind the program folder's backslash, so Path must lie strictly below
    // ProgramFolder. For "C:\Program Files" and "C:\Program Files\TQ\X" it is 17, and the prefixes
    // tested end at 19 and 21; the program folder itself is not tested.
    size_t start = strlen(ProgramFolder) + 1;
    size_t length = strlen(Path);
    for (size_t end = start; end <= length; ++end) {
        if (Path[end] != '\\' && Path[end] != '\0') {
            continue;
        }
        memcpy(prefix, Path, end);
        prefix[end] = '\0';
        DWORD attributes = GetFileAttributesA(prefix);
        // A part that is missing or is a file fails as well, so the folder has to exist in full.
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            return FALSE;
        }
    }
    return TRUE;
}

// True when the program runs directly from the install folder. "Same or below" alone would also
// accept a program in a subfolder; the equal length rules that out. An InstallFolder with a
// trailing backslash is one character too long and fails.
static BOOL HoldsRunningProgram(const UninstallContext *Context)
{
    const char *slash = LastBackslash(Context->ModulePath);
    return slash != NULL && (size_t)(slash - Context->ModulePath) == strlen(Context->InstallFolder) &&
           IsSameOrBelow(Context->ModulePath, Context->InstallFolder);
}

// The recorded CreatedFolder, when it is of the accepted form and holds the
// install folder.
static BOOL CreatedFolderHolds(const UninstallContext *Context, const char *ProgramFolder)
{
    return Context->HasCreatedFolder && IsAbsoluteLocalPath(Context->CreatedFolder) &&
           IsStrictlyBelow(Context->CreatedFolder, ProgramFolder) &&
           IsSameOrBelow(Context->InstallFolder, Context->CreatedFolder);
}

// Decides whether the install folder may be emptied; each doubt gives FALSE. The folder must lie
// below a program folder and neither inside nor around the Windows folder, which must be known.
// Then there must be evidence that it is the product's: the running program lies in it, or a
// recorded CreatedFolder holds it. The junction test comes last, as it relies on the folder being
// below programFolder.
BOOL IsRemovableInstallFolder(const UninstallContext *Context)
{
    char programFolder[MAX_PATH];
    const char *folder = Context->InstallFolder;
    if (!IsAbsoluteLocalPath(folder) || !FindProgramFolder(folder, programFolder, sizeof(programFolder))) {
        return FALSE;
    }
    if (Context->WindowsFolder[0] == '\0' || IsSameOrBelow(folder, Context->WindowsFolder) ||
        IsSameOrBelow(Context->WindowsFolder, folder)) {
        return FALSE;
    }
    if (!HoldsRunningProgram(Context) && !CreatedFolderHolds(Context, programFolder)) {
        return FALSE;
    }
    return HasNoJunctionBelow(programFolder, folder);
}

// Deletes the files directly in Folder and then Folder itself, returning 1 only when the folder is
// gone. It does not stop at a failure, so after a 0 some files may already be deleted. Attributes
// must be those of Folder: anything but a plain directory is refused before a file is touched.
LONG EmptyAndRemoveDirectory(const char *Folder, DWORD Attributes)
{
    if (!(Attributes & FILE_ATTRIBUTE_DIRECTORY) || (Attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return 0;
    }
    char pattern[MAX_PATH];
    if (!JoinText3(pattern, sizeof(pattern), Folder, "\\", "*.*")) {
        return 0;
    }
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
        BOOL failed = FALSE;
        do {
            if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0) {
                continue;
            }
            char path[MAX_PATH];
            // Subfolders (and junctions) are not descended: the pass fails.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
                !JoinText3(path, sizeof(path), Folder, "\\", found.cFileName)) {
                failed = TRUE;
                continue;
            }
            // DeleteFileA refuses read-only files, so the attributes are cleared first.
            SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileA(path)) {
                failed = TRUE;
            }
        } while (FindNextFileA(search, &found));
        // The search handle has to be closed before RemoveDirectoryA, since an open one keeps the
        // directory in use.
        FindClose(search);
        if (failed) {
            return 0;
        }
    }
    return RemoveDirectoryA(Folder) ? 1 : 0;
}

static void AppendDecimalName(char *Buffer, size_t BufferSize, const char *Prefix, LONG Number, const char *Suffix)
{
    CopyText(Buffer, BufferSize, Prefix);
    AppendDecimal(Buffer, BufferSize, Number);
    AppendText(Buffer, BufferSize, Suffix);
}

// Windows 9x: folders through a RunOnce command, files through wininit.ini.
static BOOL ScheduleWin9xEntry(const UninstallContext *Context, const char *Entry, LONG Number)
{
    char shortPath[MAX_PATH];
    // The short form has no spaces, which the unquoted RMDIR command below depends on. An entry
    // whose short form cannot be had counts as failed.
    DWORD shortChars = GetShortPathNameA(Entry, shortPath, sizeof(shortPath));
    if (shortChars == 0 || shortChars >= sizeof(shortPath)) {
        return FALSE;
    }
    DWORD attributes = GetFileAttributesA(Entry);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        char name[32];
        char command[UNINSTALL_TEXT_CHARS];
        // The number keeps the names apart: entry 3 becomes "REVDIR3", and without it a later
        // folder would replace an earlier one's command.
        AppendDecimalName(name, sizeof(name), "REVDIR", Number, "");
        if (!JoinText3(command, sizeof(command), Context->WindowsFolder, "\\COMMAND.COM /C RMDIR ", shortPath)) {
            return FALSE;
        }
        return SetRunOnceValue(name, command);
    }
    char wininit[MAX_PATH];
    char junkName[32];
    if (!JoinText3(wininit, sizeof(wininit), Context->WindowsFolder, "\\", "wininit.ini")) {
        return FALSE;
    }
    AppendDecimalName(junkName, sizeof(junkName), "C:\\JUNKXXXX", Number, ".TMP");
    return WritePrivateProfileStringA("rename", junkName, shortPath, wininit) &&
           WritePrivateProfileStringA("rename", "NUL", junkName, wininit);
}

// Tries the whole list in order and returns how many entries could not be scheduled. The order
// matters because a directory can be removed at the restart only if it is empty by then.
LONG ScheduleDeleteAtReboot(const UninstallContext *Context, const StringNode *RebootList)
{
    LONG failures = 0;
    LONG number = 0;
    // The number goes up for failed entries too, so it is the entry's place in the list and is
    // never used twice.
    for (const StringNode *entry = RebootList; entry != NULL; entry = entry->Next, ++number) {
        BOOL scheduled;
        if (Context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY) {
            SetFileAttributesA(entry->Text, FILE_ATTRIBUTE_NORMAL);
            // A NULL target together with the delay flag means delete at the next restart.
            scheduled = MoveFileExA(entry->Text, NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
        } else {
            scheduled = ScheduleWin9xEntry(Context, entry->Text, number);
        }
        if (!scheduled) {
            ++failures;
        }
    }
    return failures;
}

// The install folder's ancestors at or below CreatedFolder, then the folder
// itself: pushed at the head, so they are scheduled deepest first.
static void PushCreatedFolders(UninstallContext *Context, StringNode **RebootList)
{
    char programFolder[MAX_PATH];
    // Without an accepted CreatedFolder neither the ancestors nor the install folder itself is put
    // on the list.
    if (!FindProgramFolder(Context->InstallFolder, programFolder, sizeof(programFolder)) ||
        !CreatedFolderHolds(Context, programFolder)) {
        return;
    }
    const char *folder = Context->InstallFolder;
    // Cuts the path at each backslash in turn. With "C:\Program Files\TQ\X" and a CreatedFolder of
    // "C:\Program Files\TQ", the cuts "C:" and "C:\Program Files" are dropped, "C:\Program
    // Files\TQ" is pushed, and the full path follows after the loop.
    for (const char *slash = strchr(folder, '\\'); slash != NULL; slash = strchr(slash + 1, '\\')) {
        char ancestor[MAX_PATH];
        memcpy(ancestor, folder, (size_t)(slash - folder));
        ancestor[slash - folder] = '\0';
        if (IsSameOrBelow(ancestor, Context->CreatedFolder)) {
            PushStringNode(RebootList, ancestor);
        }
    }
    PushStringNode(RebootList, folder);
}

// True when something follows the last dot of the path: "C:\P\a.dll" passes, "C:\P\data" does not.
// RemoveInstallFolder uses it to choose between a retry at the restart and a failed step.
static BOOL HasInnerDot(const char *Path)
{
    const char *dot = strrchr(Path, '.');
    return dot != NULL && dot[1] != '\0';
}

void RemoveInstallFolder(UninstallContext *Context)
{
    if (Context->LeaveSource || Context->InstallFolder[0] == '\0') {
        return;
    }
    if (!IsRemovableInstallFolder(Context)) {
        // A folder that is not provably the product's is left as it is.
        ++Context->FailedSteps;
        return;
    }
    char pattern[MAX_PATH];
    // With PrefixOnly and a prefix "AB" the pattern ends in "\AB*.*", so other files are not even
    // listed; otherwise it takes everything, names without an extension included.
    if (!JoinText3(pattern, sizeof(pattern), Context->InstallFolder, "\\",
                   Context->PrefixOnly && Context->Product->FilePrefix != NULL ? Context->Product->FilePrefix : "") ||
        !AppendText(pattern, sizeof(pattern), "*.*")) {
        ++Context->FailedSteps;
        return;
    }
    StringNode *rebootList = NULL;
    // Must come before the files are pushed: later entries go in front, so the files are scheduled
    // ahead of the folders that hold them.
    PushCreatedFolders(Context, &rebootList);

    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        FreeStringList(&rebootList);
        return;
    }
    do {
        if (strcmp(found.cFileName, ".") == 0 || strcmp(found.cFileName, "..") == 0) {
            continue;
        }
        char full[MAX_PATH];
        if (!JoinText3(full, sizeof(full), Context->InstallFolder, "\\", found.cFileName)) {
            ++Context->FailedSteps;
            continue;
        }
        if (EqualsIgnoringCase(full, Context->ModulePath)) {
            // The running program cannot delete its own file.
            PushStringNode(&rebootList, full);
            continue;
        }
        // Tested before the directory flag, because a junction carries both.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A junction is neither followed nor taken.
            ++Context->FailedSteps;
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
            if (HasInnerDot(full)) {
                PushStringNode(&rebootList, full);
            } else {
                ++Context->FailedSteps;
            }
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);

    LONG unscheduled = ScheduleDeleteAtReboot(Context, rebootList);
    // An entry that could not be scheduled is one failed step each.
    Context->FailedSteps += unscheduled;
    // What waits for the restart is gone only after one.
    if (rebootList != NULL && unscheduled < CountStringNodes(rebootList)) {
        Context->RebootNeeded = 1;
    }
    FreeStringList(&rebootList);
}
