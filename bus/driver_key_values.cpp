// The driver-key readers every scenario read goes through: an integer, a
// byte value or a string, named by a path below the bus device's driver key
// and the value's name after the path's last backslash. The registry is
// outside input: each value's type and length are checked before its data
// is used, and a copy is never larger than the buffer it goes to.
#include "bus.h"

// The header of a partial-information answer, with room for a DWORD.
#define VALUE_HEADER_BYTES (FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG))

// Opens the key that holds the value (the driver key, or the subkey the
// name's path gives) for reading, and points ValueName at the value's own
// name.
static NTSTATUS OpenValueKey(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PHANDLE Key, PUNICODE_STRING ValueName)
{
    *Key = NULL;
    if (DeviceObject == NULL || Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE driverKey = NULL;
    NTSTATUS status = OpenDriverKey(DeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &driverKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PCWSTR lastSeparator = NULL;
    for (PCWSTR at = Name; *at != L'\0'; ++at) {
        if (*at == L'\\') {
            lastSeparator = at;
        }
    }
    RtlInitUnicodeString(ValueName, lastSeparator != NULL ? lastSeparator + 1 : Name);
    if (lastSeparator == NULL) {
        *Key = driverKey;
        return STATUS_SUCCESS;
    }
    UNICODE_STRING path;
    path.Buffer = (PWSTR)Name;
    path.Length = (USHORT)((lastSeparator - Name) * sizeof(WCHAR));
    path.MaximumLength = path.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, driverKey, NULL);
    status = ZwOpenKey(Key, KEY_READ, &attributes);
    ZwClose(driverKey);
    if (!NT_SUCCESS(status)) {
        *Key = NULL;
    }
    return status;
}

// The value's type and data in a new pool block the caller frees: asked
// for its size first, then read whole. A value that grows between the two
// reads is read again at its new size, never written past the block.
static NTSTATUS QueryValue(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PKEY_VALUE_PARTIAL_INFORMATION *Information)
{
    *Information = NULL;
    HANDLE key = NULL;
    UNICODE_STRING valueName;
    NTSTATUS status = OpenValueKey(DeviceObject, Name, &key, &valueName);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG size = VALUE_HEADER_BYTES;
    PKEY_VALUE_PARTIAL_INFORMATION information = NULL;
    for (;;) {
        information =
            (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, size, FRAMEWORK_STRING_POOL_TAG);
        if (information == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        ULONG needed = 0;
        status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, information, size, &needed);
        if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) {
            break;
        }
        ExFreePoolWithTag(information, FRAMEWORK_STRING_POOL_TAG);
        information = NULL;
        if (needed <= size) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        size = needed;
    }
    ZwClose(key);
    if (NT_SUCCESS(status) && information->DataLength > size - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        if (information != NULL) {
            ExFreePoolWithTag(information, FRAMEWORK_STRING_POOL_TAG);
        }
        return status;
    }
    *Information = information;
    return STATUS_SUCCESS;
}

NTSTATUS QueryDriverKeyInteger(PDEVICE_OBJECT DeviceObject, ULONG KeyType, PCWSTR Name, PULONG Value)
{
    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PKEY_VALUE_PARTIAL_INFORMATION information = NULL;
    NTSTATUS status = QueryValue(DeviceObject, Name, &information);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG length = information->DataLength;
    const UCHAR *data = information->Data;
    status = STATUS_UNSUCCESSFUL;
    if ((information->Type == REG_DWORD && length >= sizeof(ULONG)) ||
        (information->Type == REG_BINARY && length >= 1 && length <= sizeof(ULONG))) {
        ULONG count = length < sizeof(ULONG) ? length : (ULONG)sizeof(ULONG);
        ULONG value = 0;
        for (ULONG index = 0; index < count; ++index) {
            value |= (ULONG)data[index] << (8 * index);
        }
        *Value = value;
        status = STATUS_SUCCESS;
    }
    ExFreePoolWithTag(information, FRAMEWORK_STRING_POOL_TAG);
    return status;
}

NTSTATUS QueryDriverKeyBinary(PDEVICE_OBJECT DeviceObject, ULONG KeyType, PCWSTR Name, PUCHAR Buffer, ULONG Capacity,
                              PULONG Length)
{
    if (Length == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Length = 0;
    PKEY_VALUE_PARTIAL_INFORMATION information = NULL;
    NTSTATUS status = QueryValue(DeviceObject, Name, &information);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (information->Type != REG_BINARY || information->DataLength == 0) {
        status = STATUS_UNSUCCESSFUL;
    } else if (Buffer != NULL && information->DataLength > Capacity) {
        // The value grew since its size was asked: nothing is copied.
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        if (Buffer != NULL) {
            RtlCopyMemory(Buffer, information->Data, information->DataLength);
        }
        *Length = information->DataLength;
    }
    ExFreePoolWithTag(information, FRAMEWORK_STRING_POOL_TAG);
    return status;
}

NTSTATUS QueryDriverKeyString(PDEVICE_OBJECT DeviceObject, ULONG KeyType, PCWSTR Name, PWSTR *String)
{
    if (String == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *String = NULL;
    PKEY_VALUE_PARTIAL_INFORMATION information = NULL;
    NTSTATUS status = QueryValue(DeviceObject, Name, &information);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (information->Type != REG_SZ) {
        status = STATUS_UNSUCCESSFUL;
    } else if (information->DataLength == 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        // The whole characters as stored (an odd last byte is no
        // character), and two NULs after them: a value stored without its
        // terminator still ends as a string and as a list does.
        ULONG characters = information->DataLength / sizeof(WCHAR);
        SIZE_T bytes = ((SIZE_T)characters + 2) * sizeof(WCHAR);
        PWSTR copy = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, bytes, FRAMEWORK_POOL_TAG);
        if (copy == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(copy, bytes);
            RtlCopyMemory(copy, information->Data, characters * sizeof(WCHAR));
            *String = copy;
        }
    }
    ExFreePoolWithTag(information, FRAMEWORK_STRING_POOL_TAG);
    return status;
}
