/*
 * Finds the product's device nodes through SetupAPI and disables or removes them. CollectNtDevices
 * and RemoveMatchingDevices walk all device classes and apply the same hardware ID match, the
 * first to gather driver keys and INF files into the context, the second to restore records and
 * remove devices. DisableProductDevices selects by the product's interface class instead. Both
 * steps that change devices carry on after a failure, report it in their result, and set
 * RebootNeeded when SetupAPI asks for a restart.
 */
#include "device_work.h"

#include "device_list.h"
#include "inf_files.h"
#include "registry_removal.h"
#include "string_list.h"
#include "text_utilities.h"
#include "vid_pid.h"

#define DRIVER_KEY_CHARS 1024

BOOL MatchHardwareId(const char *HardwareId, const StringNode *VidPidList, const StringNode *HardwareIdList)
{
    for (const StringNode *entry = VidPidList; entry != NULL; entry = entry->Next) {
        ULONG vendor = 0, product = 0;
        BOOL hasProduct = FALSE;
        // An empty or malformed entry would give "vid_" or worse, which
        // matches the devices of every maker.
        if (!ReadVidPidEntry(entry->Text, &vendor, &product, &hasProduct)) {
            continue;
        }
        char pattern[32];
        CopyText(pattern, sizeof(pattern), "vid_");
        AppendText(pattern, sizeof(pattern), entry->Text);
        if (hasProduct) {
            // The whole entry was appended above, so the text is cut right after the vendor digits
            // before the product part is added, giving "vid_", vendor, "&pid_", product. An entry
            // without a product keeps the vendor alone and matches any product of that vendor.
            pattern[sizeof("vid_") - 1 + VID_PID_DIGITS] = '\0';
            AppendText(pattern, sizeof(pattern), "&pid_");
            AppendText(pattern, sizeof(pattern), entry->Text + VID_PID_PRODUCT_AT);
        }
        if (ContainsIgnoringCase(HardwareId, pattern)) {
            return TRUE;
        }
    }
    for (const StringNode *entry = HardwareIdList; entry != NULL; entry = entry->Next) {
        // An empty substring is contained in any text and would match every device.
        if (entry->Text[0] != '\0' && ContainsIgnoringCase(HardwareId, entry->Text)) {
            return TRUE;
        }
    }
    return FALSE;
}

// Reads device `Index` of the set into `Device`; false at the end.
static BOOL EnumerateDevice(HDEVINFO Set, DWORD Index, SP_DEVINFO_DATA *Device)
{
    memset(Device, 0, sizeof(*Device));
    // SetupAPI refuses the structure unless cbSize is set before the call.
    Device->cbSize = sizeof(*Device);
    return SetupDiEnumDeviceInfo(Set, Index, Device);
}

BOOL GetDeviceHardwareId(HDEVINFO Set, PSP_DEVINFO_DATA Device, char *Buffer)
{
    DWORD required = 0;
    // The property is a list of strings, each ended by a NUL, so code that reads Buffer as one
    // string sees only the first ID.
    if (SetupDiGetDeviceRegistryPropertyA(Set, Device, SPDRP_HARDWAREID, NULL, (PBYTE)Buffer, HARDWARE_ID_CHARS,
                                          &required)) {
        Buffer[HARDWARE_ID_CHARS - 1] = '\0';
        return TRUE;
    }
    Buffer[0] = '\0';
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= HARDWARE_ID_CHARS) {
        return FALSE;
    }
    // What a short buffer holds is not defined: read the whole list into one
    // large enough and keep its first 1023 characters.
    char *whole = (char *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, required + 1);
    if (whole == NULL) {
        return FALSE;
    }
    BOOL read = SetupDiGetDeviceRegistryPropertyA(Set, Device, SPDRP_HARDWAREID, NULL, (PBYTE)whole, required, NULL);
    if (read) {
        // required is above 1024 on this path, so 1023 bytes can be copied without reading past
        // the block; a list of 1500 bytes is cut to its first 1023.
        memcpy(Buffer, whole, HARDWARE_ID_CHARS - 1);
        Buffer[HARDWARE_ID_CHARS - 1] = '\0';
    }
    HeapFree(GetProcessHeap(), 0, whole);
    return read;
}

BOOL GetDeviceDriverKey(HDEVINFO Set, PSP_DEVINFO_DATA Device, char *Buffer)
{
    if (!SetupDiGetDeviceRegistryPropertyA(Set, Device, SPDRP_DRIVER, NULL, (PBYTE)Buffer, DRIVER_KEY_CHARS, NULL)) {
        Buffer[0] = '\0';
        return FALSE;
    }
    Buffer[DRIVER_KEY_CHARS - 1] = '\0';
    return TRUE;
}

void CollectNtDevices(UninstallContext *Context)
{
    // Without DIGCF_PRESENT the set also holds devices that are installed but not plugged in now.
    HDEVINFO set = SetupDiGetClassDevsA(NULL, NULL, NULL, DIGCF_ALLCLASSES);
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA device;
        for (DWORD index = 0; EnumerateDevice(set, index, &device); ++index) {
            char hardwareId[HARDWARE_ID_CHARS];
            char driverKey[DRIVER_KEY_CHARS];
            // The cheaper tests come first, and a matching device that has no driver key adds
            // nothing to the list.
            if (GetDeviceHardwareId(set, &device, hardwareId) &&
                MatchHardwareId(hardwareId, Context->VidPidList, Context->HardwareIdList) &&
                GetDeviceDriverKey(set, &device, driverKey)) {
                PushStringNode(&Context->NtDriverKeyList, driverKey);
            }
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    if (Context->NtDriverKeyList != NULL) {
        CollectDriverKeyInfs(Context->NtDriverKeyList, Context->WindowsFolder, Context->Product->ProductGuid,
                             &Context->FileList);
    }
    // The scan also runs when devices matched: packages of the product that
    // no device used (a function driver's, with only the bus device seen)
    // are found only by it.
    char infFolder[MAX_PATH];
    if (JoinText3(infFolder, sizeof(infFolder), Context->WindowsFolder, "\\", "inf")) {
        ScanInfDirectory(Context->VidPidList, Context->HardwareIdList, infFolder, Context->WindowsCode,
                         &Context->FileList, Context->SkipInfValidation);
    }
}

// To be called after the class installer has run for the device, since that is when the restart
// flags are set. RebootNeeded is only ever raised here, so a later device that needs no restart
// does not cancel an earlier request.
static void NoteRestartRequest(UninstallContext *Context, HDEVINFO Set, PSP_DEVINFO_DATA Device)
{
    SP_DEVINSTALL_PARAMS_A params;
    memset(&params, 0, sizeof(params));
    params.cbSize = sizeof(params);
    if (SetupDiGetDeviceInstallParamsA(Set, Device, &params) &&
        (params.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0) {
        Context->RebootNeeded = 1;
    }
}

BOOL DisableProductDevices(UninstallContext *Context)
{
    GUID productClass;
    if (!ParseGuidString(Context->Product->ProductGuid, &productClass)) {
        return FALSE;
    }
    // Only present devices that expose the product's interface are taken; when there are none, the
    // loop does not run and the result is true.
    HDEVINFO set = SetupDiGetClassDevsA(&productClass, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    ULONG failures = 0;
    SP_DEVINFO_DATA device;
    for (DWORD index = 0; EnumerateDevice(set, index, &device); ++index) {
        SP_PROPCHANGE_PARAMS params;
        memset(&params, 0, sizeof(params));
        // cbSize covers the header alone, while the call below passes the size of the whole
        // structure.
        params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
        params.StateChange = DICS_DISABLE;
        params.Scope = DICS_FLAG_GLOBAL;
        params.HwProfile = 0;
        // The parameters must be stored for this device first, because the class installer reads
        // them from the set. InstallFunction in the header has to name the same function as the
        // call that follows.
        if (SetupDiSetClassInstallParamsA(set, &device, &params.ClassInstallHeader, sizeof(params)) &&
            SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device)) {
            NoteRestartRequest(Context, set, &device);
        } else {
            ++failures;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return failures == 0;
}

BOOL RemoveMatchingDevices(UninstallContext *Context)
{
    // Devices that are not plugged in are included, so their nodes are removed too.
    HDEVINFO set = SetupDiGetClassDevsA(NULL, NULL, NULL, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    ULONG failures = 0;
    SP_DEVINFO_DATA device;
    for (DWORD index = 0; EnumerateDevice(set, index, &device); ++index) {
        char hardwareId[HARDWARE_ID_CHARS];
        if (!GetDeviceHardwareId(set, &device, hardwareId) ||
            !MatchHardwareId(hardwareId, Context->VidPidList, Context->HardwareIdList)) {
            continue;
        }
        char driverKey[DRIVER_KEY_CHARS];
        // The driver key is read and its record restored before the removal, which takes the
        // device's registry data with it. A device without a driver key goes straight to removal,
        // and a failed restore is counted but does not stop the removal.
        if (GetDeviceDriverKey(set, &device, driverKey)) {
            LONG restored = RestoreSystemUpdates(Context, driverKey, RESTORE_FORM_DRIVER_KEY);
            // A device without a record is the ordinary case; one whose
            // record could not be put back keeps the run from success.
            if (restored != ERROR_SUCCESS && restored != ERROR_FILE_NOT_FOUND) {
                ++failures;
            }
        }
        if (SetupDiCallClassInstaller(DIF_REMOVE, set, &device)) {
            NoteRestartRequest(Context, set, &device);
        } else {
            ++failures;
        }
    }
    // The set is released whatever happened in the loop, and a failure to release it also makes
    // the result false.
    BOOL destroyed = SetupDiDestroyDeviceInfoList(set);
    return failures == 0 && destroyed;
}
