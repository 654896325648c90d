#include "device_work.h"

#include "device_list.h"
#include "inf_files.h"
#include "registry_removal.h"
#include "string_list.h"
#include "text_utilities.h"
#include "vid_pid.h"

#define DRIVER_KEY_CHARS 1024

BOOL MatchHardwareId(const char *hardwareId, const StringNode *vidPidList, const StringNode *hardwareIdList)
{
    for (const StringNode *entry = vidPidList; entry != NULL; entry = entry->Next) {
        ULONG vendor = 0, product = 0;
        BOOL hasProduct = FALSE;
        // An empty or malformed entry would give "vid_" or worse, which
        // matches the devices of every maker.
        if (!ReadVidPidEntry(entry->Text, &vendor, &product, &hasProduct))
            continue;
        char pattern[32];
        CopyText(pattern, sizeof(pattern), "vid_");
        AppendText(pattern, sizeof(pattern), entry->Text);
        if (hasProduct) {
            pattern[8] = '\0';
            AppendText(pattern, sizeof(pattern), "&pid_");
            AppendText(pattern, sizeof(pattern), entry->Text + 5);
        }
        if (ContainsIgnoringCase(hardwareId, pattern))
            return TRUE;
    }
    for (const StringNode *entry = hardwareIdList; entry != NULL; entry = entry->Next) {
        if (entry->Text[0] != '\0' && ContainsIgnoringCase(hardwareId, entry->Text))
            return TRUE;
    }
    return FALSE;
}

BOOL GetDeviceHardwareId(HDEVINFO set, PSP_DEVINFO_DATA device, char *buffer)
{
    DWORD required = 0;
    if (SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, NULL, (PBYTE)buffer, HARDWARE_ID_CHARS,
                                          &required)) {
        buffer[HARDWARE_ID_CHARS - 1] = '\0';
        return TRUE;
    }
    buffer[0] = '\0';
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= HARDWARE_ID_CHARS)
        return FALSE;
    // What a short buffer holds is not defined: read the whole list into one
    // large enough and keep its first 1023 characters.
    char *whole = (char *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, required + 1);
    if (whole == NULL)
        return FALSE;
    BOOL read = SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, NULL, (PBYTE)whole, required, NULL);
    if (read) {
        memcpy(buffer, whole, HARDWARE_ID_CHARS - 1);
        buffer[HARDWARE_ID_CHARS - 1] = '\0';
    }
    HeapFree(GetProcessHeap(), 0, whole);
    return read;
}

BOOL GetDeviceDriverKey(HDEVINFO set, PSP_DEVINFO_DATA device, char *buffer)
{
    if (!SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_DRIVER, NULL, (PBYTE)buffer, DRIVER_KEY_CHARS, NULL)) {
        buffer[0] = '\0';
        return FALSE;
    }
    buffer[DRIVER_KEY_CHARS - 1] = '\0';
    return TRUE;
}

void CollectNtDevices(UninstallContext *context)
{
    HDEVINFO set = SetupDiGetClassDevsA(NULL, NULL, NULL, DIGCF_ALLCLASSES);
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA device;
        for (DWORD index = 0;; ++index) {
            memset(&device, 0, sizeof(device));
            device.cbSize = sizeof(device);
            if (!SetupDiEnumDeviceInfo(set, index, &device))
                break;
            char hardwareId[HARDWARE_ID_CHARS];
            char driverKey[DRIVER_KEY_CHARS];
            if (GetDeviceHardwareId(set, &device, hardwareId) &&
                MatchHardwareId(hardwareId, context->VidPidList, context->HardwareIdList) &&
                GetDeviceDriverKey(set, &device, driverKey))
                PushStringNode(&context->NtDriverKeyList, driverKey);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    if (context->NtDriverKeyList != NULL)
        CollectDriverKeyInfs(context->NtDriverKeyList, context->WindowsFolder, context->Product->ProductGuid,
                             &context->FileList);
    // The scan also runs when devices matched: packages of the product that
    // no device used (a function driver's, with only the bus device seen)
    // are found only by it.
    char infFolder[MAX_PATH];
    if (JoinText3(infFolder, sizeof(infFolder), context->WindowsFolder, "\\", "inf"))
        ScanInfDirectory(context->VidPidList, context->HardwareIdList, infFolder, context->WindowsCode,
                         &context->FileList, context->SkipInfValidation);
}

static void NoteRestartRequest(UninstallContext *context, HDEVINFO set, PSP_DEVINFO_DATA device)
{
    SP_DEVINSTALL_PARAMS_A params;
    memset(&params, 0, sizeof(params));
    params.cbSize = sizeof(params);
    if (SetupDiGetDeviceInstallParamsA(set, device, &params) &&
        (params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0)
        context->RebootNeeded = 1;
}

BOOL DisableProductDevices(UninstallContext *context)
{
    GUID productClass;
    if (!ParseGuidString(context->Product->ProductGuid, &productClass))
        return FALSE;
    HDEVINFO set = SetupDiGetClassDevsA(&productClass, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return FALSE;
    ULONG failures = 0;
    SP_DEVINFO_DATA device;
    for (DWORD index = 0;; ++index) {
        memset(&device, 0, sizeof(device));
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set, index, &device))
            break;
        SP_PROPCHANGE_PARAMS params;
        memset(&params, 0, sizeof(params));
        params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
        params.StateChange = DICS_DISABLE;
        params.Scope = DICS_FLAG_GLOBAL;
        params.HwProfile = 0;
        if (SetupDiSetClassInstallParamsA(set, &device, &params.ClassInstallHeader, sizeof(params)) &&
            SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device))
            NoteRestartRequest(context, set, &device);
        else
            ++failures;
    }
    SetupDiDestroyDeviceInfoList(set);
    return failures == 0;
}

BOOL RemoveMatchingDevices(UninstallContext *context)
{
    HDEVINFO set = SetupDiGetClassDevsA(NULL, NULL, NULL, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE)
        return FALSE;
    ULONG failures = 0;
    SP_DEVINFO_DATA device;
    for (DWORD index = 0;; ++index) {
        memset(&device, 0, sizeof(device));
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set, index, &device))
            break;
        char hardwareId[HARDWARE_ID_CHARS];
        if (!GetDeviceHardwareId(set, &device, hardwareId) ||
            !MatchHardwareId(hardwareId, context->VidPidList, context->HardwareIdList))
            continue;
        char driverKey[DRIVER_KEY_CHARS];
        if (GetDeviceDriverKey(set, &device, driverKey)) {
            LONG restored = RestoreSystemUpdates(context, driverKey, RESTORE_FORM_DRIVER_KEY);
            // A device without a record is the ordinary case; one whose
            // record could not be put back keeps the run from success.
            if (restored != ERROR_SUCCESS && restored != ERROR_FILE_NOT_FOUND)
                ++failures;
        }
        if (SetupDiCallClassInstaller(DIF_REMOVE, set, &device))
            NoteRestartRequest(context, set, &device);
        else
            ++failures;
    }
    BOOL destroyed = SetupDiDestroyDeviceInfoList(set);
    return failures == 0 && destroyed;
}
