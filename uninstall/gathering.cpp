/*
 * Fills the context's lists of registry keys, files and device patterns that belong to the
 * product. CollectUninstallItems first settles the Windows folder and the program's own path,
 * since the later steps build on them, then reads the install record, and falls back on the
 * product's built-in device entries when the record gave none. Driver files, extra keys and
 * devices follow, with separate routes for NT and Windows 9x. Registry entries and files that fail
 * a check are passed over without an error.
 */
#include "gathering.h"

#include "device_work.h"
#include "path_checks.h"
#include "registry_helpers.h"
#include "string_list.h"
#include "switches.h"
#include "text_utilities.h"
#include "vid_pid.h"
#include "win9x_scans.h"
#include "windows_version.h"

#define UNINSTALL_LIST_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
#define SERVICES_KEY "System\\CurrentControlSet\\Services"
#define DEFAULT_COMPANY_FOLDER "TQ"
#define VID_PID_VALUE_BYTES 32
// The numbered series are named by four hexadecimal digits.
#define SERIES_LAST_INDEX 0xFFFF

// The text of an Uninstall entry's "UninstallString" names this program when
// it is the program's full path, alone or in double quotes.
static BOOL NamesThisProgram(const char *UninstallString, const char *ModulePath)
{
    // With no module path, an UninstallString that is empty or just a pair of quotes would count
    // as a match.
    if (ModulePath[0] == '\0') {
        return FALSE;
    }
    if (UninstallString[0] != '"') {
        return EqualsIgnoringCase(UninstallString, ModulePath);
    }
    size_t length = strlen(UninstallString);
    size_t moduleLength = strlen(ModulePath);
    // The two extra characters are the quotes: a module path of 10 characters needs a text of
    // exactly 12. Arguments behind the closing quote therefore make the entry a stranger. The
    // length test also keeps the index + 1 below inside the text.
    if (length != moduleLength + 2 || UninstallString[length - 1] != '"') {
        return FALSE;
    }
    for (size_t index = 0; index < moduleLength; ++index) {
        if (LowerAscii(UninstallString[index + 1]) != LowerAscii(ModulePath[index])) {
            return FALSE;
        }
    }
    return TRUE;
}

// Looks through the Uninstall list for the entry that starts this very program and puts its key on
// KeyList. ModulePath must be set before the call. The search ends at the first match, so at most
// one key is added here.
static void FindOwnUninstallEntry(UninstallContext *Context)
{
    StringNode *entries = NULL;
    ListSubkeysAtPath(&entries, UNINSTALL_LIST_KEY);
    for (const StringNode *entry = entries; entry != NULL; entry = entry->Next) {
        char path[UNINSTALL_TEXT_CHARS];
        char uninstallString[MAX_PATH];
        if (!IsPlainFileName(entry->Text) || !JoinText3(path, sizeof(path), UNINSTALL_LIST_KEY, "\\", entry->Text) ||
            !ReadStringAtPath(path, "UninstallString", uninstallString, sizeof(uninstallString))) {
            continue;
        }
        if (NamesThisProgram(uninstallString, Context->ModulePath)) {
            PushStringNode(&Context->KeyList, path);
            break;
        }
    }
    FreeStringList(&entries);
}

// Pushes the record's INF entry when it names a published package in the
// system's INF folder, with its precompiled twin on NT.
static void PushRecordInf(UninstallContext *Context, const char *InfPath)
{
    const char *slash = LastBackslash(InfPath);
    char infFolder[MAX_PATH];
    // Equal length plus "same or below" means the file lies directly in the INF folder. For
    // "C:\WINDOWS\inf\oem3.inf" the last backslash is at offset 14, the length of
    // "C:\WINDOWS\inf"; with a further folder "sub" it is at 18 and the entry is refused.
    if (slash == NULL || !IsPublishedInfName(slash + 1) ||
        !JoinText3(infFolder, sizeof(infFolder), Context->WindowsFolder, "\\", "inf") ||
        !IsAbsoluteLocalPath(InfPath) || (size_t)(slash - InfPath) != strlen(infFolder) ||
        !IsSameOrBelow(InfPath, infFolder)) {
        return;
    }
    if (Context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY) {
        char pnfPath[MAX_PATH];
        CopyText(pnfPath, sizeof(pnfPath), InfPath);
        // Overwrites the four characters of the extension and leaves the terminator that is
        // already there, so the accepted name has to end in a dot and three letters.
        memcpy(strrchr(pnfPath, '.'), ".pnf", 4);
        PushStringNode(&Context->FileList, pnfPath);
    }
    PushStringNode(&Context->FileList, InfPath);
}

static void FormatSeriesName(char *Name, size_t NameSize, const char *Prefix, ULONG Index)
{
    static const char hexDigits[] = "0123456789abcdef";
    char digits[5];
    // Fills the digits from the right, lowest four bits first: index 0x1A becomes "001a", and with
    // the prefix "VIDPID" the name is "VIDPID001a".
    for (int position = 3; position >= 0; --position) {
        digits[position] = hexDigits[Index & 0xF];
        Index >>= 4;
    }
    digits[4] = '\0';
    CopyText(Name, NameSize, Prefix);
    AppendText(Name, NameSize, digits);
}

// Reads the folders, switches, INF paths and device entries that were recorded under the product's
// GUID. A return of 0 means the record key could not be named or opened; InstallFolder may still
// have been filled from the Uninstall entry then, while CreatedFolder and the lists are left
// alone.
LONG ReadInstallRecord(UninstallContext *Context)
{
    const ProductDescriptor *product = Context->Product;
    const char *folder = product->CompanyFolder != NULL && product->CompanyFolder[0] != '\0' ? product->CompanyFolder
                                                                                             : DEFAULT_COMPANY_FOLDER;
    char recordPath[MAX_PATH];
    if (!JoinText3(recordPath, sizeof(recordPath), "Software\\", folder, "\\") ||
        !AppendText(recordPath, sizeof(recordPath), product->ProductGuid)) {
        return 0;
    }
    CopyText(Context->InstallRecordPath, sizeof(Context->InstallRecordPath), recordPath);

    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, recordPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        // Without a record the folder of the model's Uninstall entry stands
        // in; the install-folder step checks it like a recorded one.
        char entryPath[UNINSTALL_TEXT_CHARS];
        char uninstallString[MAX_PATH];
        if (JoinText3(entryPath, sizeof(entryPath), UNINSTALL_LIST_KEY, "\\", product->ModelName) &&
            ReadStringAtPath(entryPath, "UninstallString", uninstallString, sizeof(uninstallString))) {
            char *slash = strrchr(uninstallString, '\\');
            if (slash != NULL) {
                *slash = '\0';
            }
            CopyText(Context->InstallFolder, sizeof(Context->InstallFolder), uninstallString);
        }
        return 0;
    }

    PushStringNode(&Context->KeyList, recordPath);
    ReadStringValue("InstallPath", Context->InstallFolder, sizeof(Context->InstallFolder), key);
    // The flag tells a recorded CreatedPath from a missing one, and the install-folder checks use
    // CreatedFolder only when it is set.
    Context->HasCreatedFolder =
        ReadStringValue("CreatedPath", Context->CreatedFolder, sizeof(Context->CreatedFolder), key) ? 1 : 0;
    char switches[UNINSTALL_TEXT_CHARS];
    if (ReadStringValue("UninstallerCmdLineSwitch", switches, sizeof(switches), key)) {
        ParseSwitches(switches, Context);
    }

    // The series ends at the first name that cannot be read, so values behind a gap are not seen.
    // A path that PushRecordInf refuses does not end it. The upper limit matters because index
    // 0x10000 would be written as "0000" again.
    for (ULONG index = 0; index <= SERIES_LAST_INDEX; ++index) {
        char name[16];
        char infPath[MAX_PATH];
        FormatSeriesName(name, sizeof(name), "", index);
        if (!ReadStringValue(name, infPath, sizeof(infPath), key)) {
            break;
        }
        PushRecordInf(Context, infPath);
    }
    for (ULONG index = 0; index <= SERIES_LAST_INDEX; ++index) {
        char name[16];
        char entry[VID_PID_VALUE_BYTES];
        FormatSeriesName(name, sizeof(name), "VIDPID", index);
        if (!ReadStringValue(name, entry, sizeof(entry), key)) {
            break;
        }
        // A malformed or empty entry would widen the device match to
        // devices of other products; it is left out.
        if (IsValidVidPidEntry(entry) && PushStringNode(&Context->VidPidList, entry)) {
            Context->VidPidsFromRecord = 1;
        }
    }
    RegCloseKey(key);
    return 1;
}

// Compares the file name at the end of a service's ImagePath with the product's DriverFiles;
// MoreDriverFiles is not consulted. "System32\Drivers\abc.sys" is compared as "abc.sys", and an
// ImagePath without a backslash is skipped. FALSE means either that the services could not be
// listed or that no key was added.
BOOL CollectServiceKeys(UninstallContext *Context)
{
    StringNode *services = NULL;
    if (!ListSubkeysAtPath(&services, SERVICES_KEY)) {
        return FALSE;
    }
    BOOL pushed = FALSE;
    for (const StringNode *service = services; service != NULL; service = service->Next) {
        char path[UNINSTALL_TEXT_CHARS];
        char imagePath[MAX_PATH];
        if (!IsPlainFileName(service->Text) || !JoinText3(path, sizeof(path), SERVICES_KEY, "\\", service->Text) ||
            !ReadStringAtPath(path, "ImagePath", imagePath, sizeof(imagePath))) {
            continue;
        }
        const char *slash = LastBackslash(imagePath);
        if (slash == NULL) {
            continue;
        }
        for (TextList file = Context->Product->DriverFiles; file != NULL && *file != NULL; ++file) {
            if (EqualsIgnoringCase(slash + 1, *file)) {
                if (PushStringNode(&Context->KeyList, path)) {
                    pushed = TRUE;
                }
                // One matching name is enough; going on could push the same service key twice.
                break;
            }
        }
    }
    FreeStringList(&services);
    return pushed;
}

static void PushEveryText(StringNode **Head, TextList Texts)
{
    if (Texts == NULL) {
        return;
    }
    for (; *Texts != NULL; ++Texts) {
        // Blank texts are left out, since an empty substring is contained in every string.
        if ((*Texts)[0] != '\0') {
            PushStringNode(Head, *Texts);
        }
    }
}

// Puts the full path of a driver file on FileList if the file exists in one of the system folders.
// The folder order is a priority: on NT a file present in both System32\Drivers and System32 is
// taken from the first only. Names that are not plain file names are skipped, so a list entry
// cannot bring in a folder of its own.
static void CollectDriverFiles(UninstallContext *Context, TextList Files)
{
    static const char *const ntFolders[] = {"System32\\Drivers", "System32", NULL};
    static const char *const win9xFolders[] = {"System",           "System32",      "System32\\Drivers",
                                               "System\\Iosubsys", "System\\Vmm32", NULL};
    const char *const *folders = Context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY ? ntFolders : win9xFolders;
    for (; Files != NULL && *Files != NULL; ++Files) {
        if (!IsPlainFileName(*Files)) {
            continue;
        }
        for (const char *const *folder = folders; *folder != NULL; ++folder) {
            char path[MAX_PATH];
            if (!JoinText3(path, sizeof(path), Context->WindowsFolder, "\\", *folder) ||
                !AppendText(path, sizeof(path), "\\") || !AppendText(path, sizeof(path), *Files)) {
                continue;
            }
            if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
                PushStringNode(&Context->FileList, path);
                break;
            }
        }
    }
}

static void CollectExtraKeys(UninstallContext *Context)
{
    BOOL nt = Context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY;
    for (TextList key = Context->Product->ExtraRegistryKeys; key != NULL && *key != NULL; ++key) {
        const char *path = *key;
        // A leading "-" marks a key for Windows 9x only and "+" one for NT only; an unmarked key
        // counts on both. "-Software\A" is skipped on NT and pushed as "Software\A" on 9x.
        if (path[0] == '-') {
            if (nt) {
                continue;
            }
            ++path;
        } else if (path[0] == '+') {
            if (!nt) {
                continue;
            }
            ++path;
        }
        if (path[0] != '\0') {
            PushStringNode(&Context->KeyList, path);
        }
    }
}

LONG CollectUninstallItems(UninstallContext *Context)
{
    const ProductDescriptor *product = Context->Product;

    // When the buffer is too small the call returns the size it needs, so a result of MAX_PATH or
    // more is a failure just like 0.
    UINT folderChars = GetWindowsDirectoryA(Context->WindowsFolder, MAX_PATH);
    if (folderChars == 0 || folderChars >= MAX_PATH) {
        Context->WindowsFolder[0] = '\0';
    }
    // A path cut to fit the buffer names another file: keep none rather than
    // a wrong one.
    DWORD moduleChars = GetModuleFileNameA(NULL, Context->ModulePath, MAX_PATH);
    if (moduleChars == 0 || moduleChars >= MAX_PATH) {
        Context->ModulePath[0] = '\0';
    }

    FindOwnUninstallEntry(Context);
    // The return value is not needed: without a record VidPidList stays as it was, and the test
    // below brings in the defaults if it is empty.
    ReadInstallRecord(Context);
    if (Context->VidPidList == NULL) {
        PushEveryText(&Context->VidPidList, product->DefaultVidPids);
    }
    PushEveryText(&Context->HardwareIdList, product->HardwareIdSubstrings);

    // Without the Windows folder no system path can be formed safely.
    if (Context->WindowsFolder[0] == '\0') {
        // The lists filled so far stay valid and are kept; only the steps that need system paths
        // or devices are left out.
        return 0;
    }
    CollectDriverFiles(Context, product->DriverFiles);
    CollectDriverFiles(Context, product->MoreDriverFiles);
    CollectExtraKeys(Context);

    if (Context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY) {
        CollectNtDevices(Context);
        // Tested only after ReadInstallRecord, because the recorded switches are parsed into the
        // context there.
        if (!Context->LeaveServiceRegistryKey) {
            CollectServiceKeys(Context);
        }
    } else {
        CollectWin9xItems(Context);
    }
    return 0;
}
