// The system fixes the bus device's driver key can ask for at AddDevice: a
// minimum TCP receive window or a fixed TCP window size, and Media Center's
// use of the telephony line switched off for the machine and for every user.
// Each change goes through the SystemUpdateRecord, so the uninstaller can
// put the earlier value back.
#include "bus.h"

#define USER_KEY_INFORMATION_BYTES 512

static ULONG ReadFixSetting(DeviceContext *Context, PCWSTR Name)
{
    ULONG value = 0;
    if (!NT_SUCCESS(ReadDriverKeyDword(Context->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Name, &value))) {
        return 0;
    }
    return value;
}

static OsVersionCode BusOsVersion(DeviceContext *Context)
{
    return Context->Driver != NULL ? Context->Driver->OsVersion : 0;
}

NTSTATUS ApplyTcpWindowSizeFix(PDEVICE_OBJECT BusDevice)
{
    DeviceContext *context = GetDeviceContext(BusDevice);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG minimum = ReadFixSetting(context, L"TQ_TCPWindowSizeFix_MinValue");
    if (minimum == 0) {
        return STATUS_SUCCESS;
    }
    PCWSTR keyPath = NULL;
    PCWSTR valueName = NULL;
    ULONG type = REG_DWORD;
    OsVersionCode version = BusOsVersion(context);
    if (version == OS_VERSION_MSTCP_TEXT || version == OS_VERSION_MSTCP_DWORD) {
        keyPath = MSTCP_KEY;
        valueName = L"DefaultRcvWindow";
        type = version == OS_VERSION_MSTCP_TEXT ? REG_SZ : REG_DWORD;
    } else if (version >= OS_VERSION_TCPIP_FIRST && version <= OS_VERSION_TCPIP_LAST) {
        keyPath = TCPIP_PARAMETERS_KEY;
        valueName = L"GlobalMaxTcpWindowSize";
    } else {
        return STATUS_SUCCESS;
    }
    ULONG current = 0;
    NTSTATUS status = QueryAbsoluteInteger(BusDevice, keyPath, valueName, &current);
    if (current < minimum) {
        return UpdateSystemValue(BusDevice, keyPath, valueName, type, minimum);
    }
    return NT_SUCCESS(status) ? status : STATUS_SUCCESS;
}

static NTSTATUS ApplyTcpWindowSizeOverride(PDEVICE_OBJECT BusDevice, DeviceContext *Context)
{
    ULONG windowSize = ReadFixSetting(Context, L"TQ_TcpWindowSize_Override");
    OsVersionCode version = BusOsVersion(Context);
    if (windowSize == 0 || version < OS_VERSION_TCPIP_FIRST || version > OS_VERSION_TCPIP_LAST) {
        return STATUS_SUCCESS;
    }
    return UpdateSystemValue(BusDevice, TCPIP_PARAMETERS_KEY, L"TcpWindowSize", REG_DWORD, windowSize);
}

// Sets EnableTelephonyNotifications in one user key's Media Center key,
// which must exist already: a hive without it (a service account's, the
// default user's, a classes hive) never had Media Center run in it and gets
// nothing.
static NTSTATUS UpdateUserMediaCenter(PDEVICE_OBJECT BusDevice, const KEY_BASIC_INFORMATION *Information)
{
    UNICODE_STRING path = {0, 0, NULL};
    NTSTATUS status = FormatCountedString(
        &path, TRUE, L"%lb\\%lb\\%ls", USER_HIVES_KEY, (ULONGLONG)(sizeof(USER_HIVES_KEY) / sizeof(WCHAR) - 1),
        Information->Name, (ULONGLONG)(Information->NameLength / sizeof(WCHAR)), USER_MEDIA_CENTER_SUBKEY);
    if (NT_SUCCESS(status)) {
        status = RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, path.Buffer);
    }
    if (NT_SUCCESS(status)) {
        status = UpdateSystemValue(BusDevice, path.Buffer, L"EnableTelephonyNotifications", REG_DWORD, 0);
    }
    FreeCountedString(&path);
    return status;
}

NTSTATUS ApplyUserMediaCenterFix(PDEVICE_OBJECT BusDevice)
{
    PKEY_BASIC_INFORMATION information = (PKEY_BASIC_INFORMATION)ExAllocatePoolWithTag(
        NonPagedPool, USER_KEY_INFORMATION_BYTES, FRAMEWORK_STRING_POOL_TAG);
    if (information == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING usersName;
    RtlInitUnicodeString(&usersName, USER_HIVES_KEY);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &usersName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE users = NULL;
    NTSTATUS status = ZwOpenKey(&users, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(information, FRAMEWORK_STRING_POOL_TAG);
        return status;
    }
    ULONG updated = 0;
    for (ULONG index = 0;; index++) {
        RtlZeroMemory(information, USER_KEY_INFORMATION_BYTES);
        ULONG resultLength = 0;
        status =
            ZwEnumerateKey(users, index, KeyBasicInformation, information, USER_KEY_INFORMATION_BYTES, &resultLength);
        if (status == STATUS_BUFFER_OVERFLOW) {
            // A name too long for the buffer makes a path too long for the
            // record: that key is passed over, the others still get the fix.
            continue;
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (information->NameLength > USER_KEY_INFORMATION_BYTES - FIELD_OFFSET(KEY_BASIC_INFORMATION, Name)) {
            continue;
        }
        if (NT_SUCCESS(UpdateUserMediaCenter(BusDevice, information))) {
            updated++;
        }
    }
    ZwClose(users);
    ExFreePoolWithTag(information, FRAMEWORK_STRING_POOL_TAG);
    return updated != 0 ? STATUS_SUCCESS : status;
}

NTSTATUS ApplyMediaCenterFix(PDEVICE_OBJECT BusDevice)
{
    DeviceContext *context = GetDeviceContext(BusDevice);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG flags = ReadFixSetting(context, L"TQ_MCECIDFix");
    if (flags == 0) {
        return STATUS_SUCCESS;
    }
    // Media Center must be there; what its key holds does not matter.
    NTSTATUS status = RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, (PWSTR)MEDIA_CENTER_KEY);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((flags & MCE_FIX_PER_USER) != 0) {
        status = ApplyUserMediaCenterFix(BusDevice);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if ((flags & MCE_FIX_MACHINE) != 0) {
        return UpdateSystemValue(BusDevice, MEDIA_CENTER_SERVICE_KEY, L"UseTelephony", REG_DWORD, 0);
    }
    return status;
}

NTSTATUS ApplySystemFixes(PDEVICE_OBJECT BusDevice)
{
    DeviceContext *context = GetDeviceContext(BusDevice);
    BusExtension *bus = GetBusExtension(BusDevice);
    if (context == NULL || bus == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Nothing here fails the device: a fix that cannot be made is left out.
    ApplyTcpWindowSizeFix(BusDevice);
    ApplyTcpWindowSizeOverride(BusDevice, context);
    ApplyMediaCenterFix(BusDevice);
    return CloseSystemUpdateRecord(bus);
}
