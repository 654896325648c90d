#include "removal_worker.h"

#include "device_work.h"
#include "install_folder.h"
#include "net_components.h"
#include "path_checks.h"
#include "registry_helpers.h"
#include "registry_removal.h"
#include "string_list.h"
#include "text_utilities.h"
#include "windows_version.h"

typedef BOOL(WINAPI *UninstallOemInfRoutine)(PCSTR InfFileName, DWORD Flags, PVOID Reserved);

static BOOL DeleteFileWithAttributes(const char *path)
{
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    return DeleteFileA(path);
}

static void RemoveDevices(UninstallContext *context)
{
    if (context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY) {
        // Removal runs even when a disable failed: the removal asks the
        // device's stack itself, and the records are put back on the way.
        if (!DisableProductDevices(context))
            ++context->FailedSteps;
        if (!RemoveMatchingDevices(context))
            ++context->FailedSteps;
        if (!context->LeaveServiceRegistryKey)
            context->RebootNeeded = 1;
        if (DeleteUsbSerialNumberFlags(context->VidPidList) && !context->LeaveServiceRegistryKey)
            context->RebootNeeded = 1;
        return;
    }
    char path[MAX_PATH];
    if (JoinText3(path, sizeof(path), context->WindowsFolder, "\\", "inf\\drvidx.bin"))
        DeleteFileWithAttributes(path);
    if (JoinText3(path, sizeof(path), context->WindowsFolder, "\\", "inf\\drvdata.bin"))
        DeleteFileWithAttributes(path);
    context->RebootNeeded = 1;
}

static void RemoveKeys(UninstallContext *context)
{
    for (const StringNode *key = context->KeyList; key != NULL; key = key->Next) {
        if (context->WindowsCode < WINDOWS_CODE_FIRST_NT_FAMILY) {
            LONG restored = RestoreSystemUpdates(context, key->Text, RESTORE_FORM_KEY_PATH);
            if (restored != ERROR_SUCCESS && restored != ERROR_FILE_NOT_FOUND)
                ++context->FailedSteps;
        }
        if (KeyExists(key->Text) && !DeleteRegistryTree(key->Text))
            ++context->FailedSteps;
    }
}

static void RemoveFiles(UninstallContext *context)
{
    BOOL useOemInfRemoval =
        context->WindowsCode >= WINDOWS_CODE_VISTA_X86 && context->WindowsCode <= WINDOWS_CODE_7_IA64;
    HMODULE setupApi = NULL;
    UninstallOemInfRoutine uninstallOemInf = NULL;
    if (useOemInfRemoval) {
        setupApi = LoadLibraryA("SETUPAPI.DLL");
        if (setupApi != NULL)
            uninstallOemInf = (UninstallOemInfRoutine)(void *)GetProcAddress(setupApi, "SetupUninstallOEMInfA");
    }
    for (const StringNode *file = context->FileList; file != NULL; file = file->Next) {
        // Every entry is checked again where it is used: only a file with a
        // plain name directly in one of the system's driver folders.
        if (!IsProductFileLocation(context, file->Text))
            continue;
        char lowered[UNINSTALL_TEXT_CHARS];
        CopyText(lowered, sizeof(lowered), file->Text);
        LowerText(lowered);
        if (useOemInfRemoval && strstr(lowered, ".inf") != NULL) {
            const char *name = LastBackslash(file->Text) + 1;
            if (GetFileAttributesA(file->Text) == INVALID_FILE_ATTRIBUTES)
                continue;
            if (uninstallOemInf == NULL || !IsPublishedInfName(name) || !uninstallOemInf(name, 0, NULL))
                ++context->FailedSteps;
            continue;
        }
        if (useOemInfRemoval && strstr(lowered, ".pnf") != NULL)
            continue;
        if (GetFileAttributesA(file->Text) != INVALID_FILE_ATTRIBUTES && !DeleteFileWithAttributes(file->Text))
            ++context->FailedSteps;
    }
    if (setupApi != NULL)
        FreeLibrary(setupApi);
}

static void RemoveExtraFiles(UninstallContext *context)
{
    for (TextList file = context->Product->ExtraFilesToDelete; file != NULL && *file != NULL; ++file) {
        if (!IsProductFileLocation(context, *file))
            continue;
        if (GetFileAttributesA(*file) != INVALID_FILE_ATTRIBUTES && !DeleteFileWithAttributes(*file))
            ++context->FailedSteps;
    }
}

static void RemoveNetComponents(UninstallContext *context, WideTextList ids)
{
    for (; ids != NULL && *ids != NULL; ++ids) {
        HRESULT result = DeinstallNetComponent(*ids, context, &context->RebootNeeded);
        if (result != S_OK) {
            // Not installed (S_FALSE) or skipped by the user is no failure.
            if (FAILED(result))
                ++context->FailedSteps;
            break;
        }
    }
}

LONG PerformUninstall(UninstallContext *context)
{
    context->FailedSteps = 0;
    RemoveDevices(context);
    RemoveKeys(context);
    if (!DeleteRegistryValues(context->ValueList))
        ++context->FailedSteps;
    RemoveFiles(context);
    RemoveExtraFiles(context);
    RemoveInstallFolder(context);
    RemoveNetComponents(context, context->Product->NetComponentIds);
    RemoveNetComponents(context, context->Product->MoreNetComponentIds);
    return context->FailedSteps == 0 ? UNINSTALL_EXIT_SUCCESS : UNINSTALL_EXIT_REMOVAL_INCOMPLETE;
}
