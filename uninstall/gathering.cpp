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

// The text of an Uninstall entry's "UninstallString" names this program when
// it is the program's full path, alone or in double quotes.
static BOOL NamesThisProgram(const char *uninstallString, const char *modulePath)
{
    if (modulePath[0] == '\0')
        return FALSE;
    if (uninstallString[0] != '"')
        return EqualsIgnoringCase(uninstallString, modulePath);
    size_t length = strlen(uninstallString);
    size_t moduleLength = strlen(modulePath);
    if (length != moduleLength + 2 || uninstallString[length - 1] != '"')
        return FALSE;
    for (size_t index = 0; index < moduleLength; ++index) {
        if (LowerAscii(uninstallString[index + 1]) != LowerAscii(modulePath[index]))
            return FALSE;
    }
    return TRUE;
}

static void FindOwnUninstallEntry(UninstallContext *context)
{
    StringNode *entries = NULL;
    ListSubkeysAtPath(&entries, UNINSTALL_LIST_KEY);
    for (const StringNode *entry = entries; entry != NULL; entry = entry->Next) {
        char path[UNINSTALL_TEXT_CHARS];
        char uninstallString[MAX_PATH];
        if (!IsPlainFileName(entry->Text) ||
            !JoinText3(path, sizeof(path), UNINSTALL_LIST_KEY, "\\", entry->Text) ||
            !ReadStringAtPath(path, "UninstallString", uninstallString, sizeof(uninstallString)))
            continue;
        if (NamesThisProgram(uninstallString, context->ModulePath)) {
            PushStringNode(&context->KeyList, path);
            break;
        }
    }
    FreeStringList(&entries);
}

// Pushes the record's INF entry when it names a published package in the
// system's INF folder, with its precompiled twin on NT.
static void PushRecordInf(UninstallContext *context, const char *infPath)
{
    const char *slash = LastBackslash(infPath);
    char infFolder[MAX_PATH];
    if (slash == NULL || !IsPublishedInfName(slash + 1) ||
        !JoinText3(infFolder, sizeof(infFolder), context->WindowsFolder, "\\", "inf") ||
        !IsAbsoluteLocalPath(infPath) || (size_t)(slash - infPath) != strlen(infFolder) ||
        !IsSameOrBelow(infPath, infFolder))
        return;
    if (context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY) {
        char pnfPath[MAX_PATH];
        CopyText(pnfPath, sizeof(pnfPath), infPath);
        memcpy(strrchr(pnfPath, '.'), ".pnf", 4);
        PushStringNode(&context->FileList, pnfPath);
    }
    PushStringNode(&context->FileList, infPath);
}

static void FormatSeriesName(char *name, size_t nameSize, const char *prefix, ULONG index)
{
    static const char HexDigits[] = "0123456789abcdef";
    char digits[5];
    for (int position = 3; position >= 0; --position) {
        digits[position] = HexDigits[index & 0xF];
        index >>= 4;
    }
    digits[4] = '\0';
    CopyText(name, nameSize, prefix);
    AppendText(name, nameSize, digits);
}

LONG ReadInstallRecord(UninstallContext *context)
{
    const ProductDescriptor *product = context->Product;
    const char *folder = product->CompanyFolder != NULL && product->CompanyFolder[0] != '\0'
                             ? product->CompanyFolder
                             : DEFAULT_COMPANY_FOLDER;
    char recordPath[MAX_PATH];
    if (!JoinText3(recordPath, sizeof(recordPath), "Software\\", folder, "\\") ||
        !AppendText(recordPath, sizeof(recordPath), product->ProductGuid))
        return 0;
    CopyText(context->InstallRecordPath, sizeof(context->InstallRecordPath), recordPath);

    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, recordPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        // Without a record the folder of the model's Uninstall entry stands
        // in; the install-folder step checks it like a recorded one.
        char entryPath[UNINSTALL_TEXT_CHARS];
        char uninstallString[MAX_PATH];
        if (JoinText3(entryPath, sizeof(entryPath), UNINSTALL_LIST_KEY, "\\", product->ModelName) &&
            ReadStringAtPath(entryPath, "UninstallString", uninstallString, sizeof(uninstallString))) {
            char *slash = strrchr(uninstallString, '\\');
            if (slash != NULL)
                *slash = '\0';
            CopyText(context->InstallFolder, sizeof(context->InstallFolder), uninstallString);
        }
        return 0;
    }

    PushStringNode(&context->KeyList, recordPath);
    ReadStringValue("InstallPath", context->InstallFolder, sizeof(context->InstallFolder), key);
    context->HasCreatedFolder =
        ReadStringValue("CreatedPath", context->CreatedFolder, sizeof(context->CreatedFolder), key) ? 1 : 0;
    char switches[UNINSTALL_TEXT_CHARS];
    if (ReadStringValue("UninstallerCmdLineSwitch", switches, sizeof(switches), key))
        ParseSwitches(switches, context);

    for (ULONG index = 0; index <= 0xFFFF; ++index) {
        char name[16];
        char infPath[MAX_PATH];
        FormatSeriesName(name, sizeof(name), "", index);
        if (!ReadStringValue(name, infPath, sizeof(infPath), key))
            break;
        PushRecordInf(context, infPath);
    }
    for (ULONG index = 0; index <= 0xFFFF; ++index) {
        char name[16];
        char entry[VID_PID_VALUE_BYTES];
        FormatSeriesName(name, sizeof(name), "VIDPID", index);
        if (!ReadStringValue(name, entry, sizeof(entry), key))
            break;
        // A malformed or empty entry would widen the device match to
        // devices of other products; it is left out.
        if (IsValidVidPidEntry(entry) && PushStringNode(&context->VidPidList, entry))
            context->VidPidsFromRecord = 1;
    }
    RegCloseKey(key);
    return 1;
}

BOOL CollectServiceKeys(UninstallContext *context)
{
    StringNode *services = NULL;
    if (!ListSubkeysAtPath(&services, SERVICES_KEY))
        return FALSE;
    BOOL pushed = FALSE;
    for (const StringNode *service = services; service != NULL; service = service->Next) {
        char path[UNINSTALL_TEXT_CHARS];
        char imagePath[MAX_PATH];
        if (!IsPlainFileName(service->Text) || !JoinText3(path, sizeof(path), SERVICES_KEY, "\\", service->Text) ||
            !ReadStringAtPath(path, "ImagePath", imagePath, sizeof(imagePath)))
            continue;
        const char *slash = LastBackslash(imagePath);
        if (slash == NULL)
            continue;
        for (TextList file = context->Product->DriverFiles; file != NULL && *file != NULL; ++file) {
            if (EqualsIgnoringCase(slash + 1, *file)) {
                if (PushStringNode(&context->KeyList, path))
                    pushed = TRUE;
                break;
            }
        }
    }
    FreeStringList(&services);
    return pushed;
}

static void PushEveryText(StringNode **head, TextList texts)
{
    if (texts == NULL)
        return;
    for (; *texts != NULL; ++texts) {
        if ((*texts)[0] != '\0')
            PushStringNode(head, *texts);
    }
}

static void CollectDriverFiles(UninstallContext *context, TextList files)
{
    static const char *const NtFolders[] = {"System32\\Drivers", "System32", NULL};
    static const char *const Win9xFolders[] = {"System", "System32", "System32\\Drivers", "System\\Iosubsys",
                                               "System\\Vmm32", NULL};
    const char *const *folders = context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY ? NtFolders : Win9xFolders;
    for (; files != NULL && *files != NULL; ++files) {
        if (!IsPlainFileName(*files))
            continue;
        for (const char *const *folder = folders; *folder != NULL; ++folder) {
            char path[MAX_PATH];
            if (!JoinText3(path, sizeof(path), context->WindowsFolder, "\\", *folder) ||
                !AppendText(path, sizeof(path), "\\") || !AppendText(path, sizeof(path), *files))
                continue;
            if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
                PushStringNode(&context->FileList, path);
                break;
            }
        }
    }
}

static void CollectExtraKeys(UninstallContext *context)
{
    BOOL nt = context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY;
    for (TextList key = context->Product->ExtraRegistryKeys; key != NULL && *key != NULL; ++key) {
        const char *path = *key;
        if (path[0] == '-') {
            if (nt)
                continue;
            ++path;
        } else if (path[0] == '+') {
            if (!nt)
                continue;
            ++path;
        }
        if (path[0] != '\0')
            PushStringNode(&context->KeyList, path);
    }
}

LONG CollectUninstallItems(UninstallContext *context)
{
    const ProductDescriptor *product = context->Product;

    UINT folderChars = GetWindowsDirectoryA(context->WindowsFolder, MAX_PATH);
    if (folderChars == 0 || folderChars >= MAX_PATH)
        context->WindowsFolder[0] = '\0';
    // A path cut to fit the buffer names another file: keep none rather than
    // a wrong one.
    DWORD moduleChars = GetModuleFileNameA(NULL, context->ModulePath, MAX_PATH);
    if (moduleChars == 0 || moduleChars >= MAX_PATH)
        context->ModulePath[0] = '\0';

    FindOwnUninstallEntry(context);
    ReadInstallRecord(context);
    if (context->VidPidList == NULL)
        PushEveryText(&context->VidPidList, product->DefaultVidPids);
    PushEveryText(&context->HardwareIdList, product->HardwareIdSubstrings);

    // Without the Windows folder no system path can be formed safely.
    if (context->WindowsFolder[0] == '\0')
        return 0;
    CollectDriverFiles(context, product->DriverFiles);
    CollectDriverFiles(context, product->MoreDriverFiles);
    CollectExtraKeys(context);

    if (context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY) {
        CollectNtDevices(context);
        if (!context->LeaveServiceRegistryKey)
            CollectServiceKeys(context);
    } else {
        CollectWin9xItems(context);
    }
    return 0;
}
