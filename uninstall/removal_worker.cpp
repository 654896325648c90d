/*
 * Carries out the removal from the lists already gathered in the context: devices, registry keys
 * and values, files, the install folder, then network components. A failing step adds to
 * FailedSteps and the run goes on, so the exit code is decided only at the end. The need for a
 * restart is kept apart from that, in RebootNeeded. Before the NT family, the device step only
 * deletes two files from the inf folder, and the recorded system values are put back while the
 * keys are removed.
 */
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

// The signature of SetupUninstallOEMInfA, which is looked up at run time so that the program also
// starts where setupapi lacks it.
typedef BOOL(WINAPI *UninstallOemInfRoutine)(PCSTR InfFileName, DWORD Flags, PVOID Reserved);

static BOOL DeleteFileWithAttributes(const char *Path)
{
    // DeleteFileA refuses a read-only file. The result here is ignored because the deletion itself
    // shows whether it worked.
    SetFileAttributesA(Path, FILE_ATTRIBUTE_NORMAL);
    return DeleteFileA(Path);
}

static void RemoveDevices(UninstallContext *Context)
{
    if (Context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY) {
        // Removal runs even when a disable failed: the removal asks the
        // device's stack itself, and the records are put back on the way.
        if (!DisableProductDevices(Context)) {
            ++Context->FailedSteps;
        }
        if (!RemoveMatchingDevices(Context)) {
            ++Context->FailedSteps;
        }
        if (!Context->LeaveServiceRegistryKey) {
            Context->RebootNeeded = 1;
        }
        // The deletion stands first in the condition so that it runs even when
        // LeaveServiceRegistryKey is set; the switch only suppresses the restart.
        if (DeleteUsbSerialNumberFlags(Context->VidPidList) && !Context->LeaveServiceRegistryKey) {
            Context->RebootNeeded = 1;
        }
        return;
    }
    char path[MAX_PATH];
    if (JoinText3(path, sizeof(path), Context->WindowsFolder, "\\", "inf\\drvidx.bin")) {
        DeleteFileWithAttributes(path);
    }
    if (JoinText3(path, sizeof(path), Context->WindowsFolder, "\\", "inf\\drvdata.bin")) {
        DeleteFileWithAttributes(path);
    }
    Context->RebootNeeded = 1;
}

static void RemoveKeys(UninstallContext *Context)
{
    for (const StringNode *key = Context->KeyList; key != NULL; key = key->Next) {
        if (Context->WindowsCode < WINDOWS_CODE_FIRST_NT_FAMILY) {
            // This has to come before DeleteRegistryTree, since the record lies below the key.
            // ERROR_FILE_NOT_FOUND is the ordinary case of a key without a record.
            LONG restored = RestoreSystemUpdates(Context, key->Text, RESTORE_FORM_KEY_PATH);
            if (restored != ERROR_SUCCESS && restored != ERROR_FILE_NOT_FOUND) {
                ++Context->FailedSteps;
            }
        }
        if (KeyExists(key->Text) && !DeleteRegistryTree(key->Text)) {
            ++Context->FailedSteps;
        }
    }
}

static void RemoveFiles(UninstallContext *Context)
{
    // In this range of versions an INF is removed through setupapi, not by deleting the file.
    // Outside it, each accepted file is deleted directly.
    BOOL useOemInfRemoval =
        Context->WindowsCode >= WINDOWS_CODE_VISTA_X86 && Context->WindowsCode <= WINDOWS_CODE_7_IA64;
    HMODULE setupApi = NULL;
    UninstallOemInfRoutine uninstallOemInf = NULL;
    if (useOemInfRemoval) {
        setupApi = LoadLibraryA("SETUPAPI.DLL");
        if (setupApi != NULL) {
            uninstallOemInf = (UninstallOemInfRoutine)(void *)GetProcAddress(setupApi, "SetupUninstallOEMInfA");
        }
    }
    for (const StringNode *file = Context->FileList; file != NULL; file = file->Next) {
        // Every entry is checked again where it is used: only a file with a
        // plain name directly in one of the system's driver folders.
        if (!IsProductFileLocation(Context, file->Text)) {
            continue;
        }
        char lowered[UNINSTALL_TEXT_CHARS];
        CopyText(lowered, sizeof(lowered), file->Text);
        LowerText(lowered);
        if (useOemInfRemoval && strstr(lowered, ".inf") != NULL) {
            // Adding 1 relies on the path containing a backslash, so the location check above must
            // stay ahead of this.
            const char *name = LastBackslash(file->Text) + 1;
            if (GetFileAttributesA(file->Text) == INVALID_FILE_ATTRIBUTES) {
                continue;
            }
            // Flags of 0 do not force the removal, so Windows refuses an INF that a device still
            // uses; this is one reason the devices go first. A missing routine or an unsuitable
            // name counts as a failed step too.
            if (uninstallOemInf == NULL || !IsPublishedInfName(name) || !uninstallOemInf(name, 0, NULL)) {
                ++Context->FailedSteps;
            }
            continue;
        }
        if (useOemInfRemoval && strstr(lowered, ".pnf") != NULL) {
            // SetupUninstallOEMInfA takes the precompiled .pnf away together with its INF, so it
            // is neither deleted here nor counted.
            continue;
        }
        if (GetFileAttributesA(file->Text) != INVALID_FILE_ATTRIBUTES && !DeleteFileWithAttributes(file->Text)) {
            ++Context->FailedSteps;
        }
    }
    if (setupApi != NULL) {
        FreeLibrary(setupApi);
    }
}

static void RemoveExtraFiles(UninstallContext *Context)
{
    // The list itself may be null, or it ends at its first null entry.
    for (TextList file = Context->Product->ExtraFilesToDelete; file != NULL && *file != NULL; ++file) {
        if (!IsProductFileLocation(Context, *file)) {
            continue;
        }
        if (GetFileAttributesA(*file) != INVALID_FILE_ATTRIBUTES && !DeleteFileWithAttributes(*file)) {
            ++Context->FailedSteps;
        }
    }
}

static void RemoveNetComponents(UninstallContext *Context, WideTextList Ids)
{
    for (; Ids != NULL && *Ids != NULL; ++Ids) {
        // Only S_OK leads on to the next identifier; any other result ends this list. The second
        // list has its own call and is still tried.
        HRESULT result = DeinstallNetComponent(*Ids, Context, &Context->RebootNeeded);
        if (result != S_OK) {
            // Not installed (S_FALSE) or skipped by the user is no failure.
            if (FAILED(result)) {
                ++Context->FailedSteps;
            }
            break;
        }
    }
}

LONG PerformUninstall(UninstallContext *Context)
{
    // The count covers this run alone, so it is cleared before the first step can add to it.
    Context->FailedSteps = 0;
    RemoveDevices(Context);
    RemoveKeys(Context);
    if (!DeleteRegistryValues(Context->ValueList)) {
        ++Context->FailedSteps;
    }
    RemoveFiles(Context);
    RemoveExtraFiles(Context);
    RemoveInstallFolder(Context);
    RemoveNetComponents(Context, Context->Product->NetComponentIds);
    RemoveNetComponents(Context, Context->Product->MoreNetComponentIds);
    return Context->FailedSteps == 0 ? UNINSTALL_EXIT_SUCCESS : UNINSTALL_EXIT_REMOVAL_INCOMPLETE;
}
