// Values of the device's driver key: the DeviceParameterTable, single DWORD
// and string values. Every access opens the key, does its work and closes it.
#include "framework_internal.h"

// Reads, writes and deletes values of a device's registry keys and turns them into plain numbers,
// strings or a block of parameter records. Reads go through QueryFullValue, which checks the
// bounds of the data before ReadRegistryDword or ReadDriverKeyString interprets it.
// ReadParameterRows applies the DWORD reader to a whole table and fills in defaults for missing
// values. Memory handed out comes from pool under FRAMEWORK_POOL_TAG and belongs to the caller.
#define DWORD_QUERY_BUFFER_BYTES 128
#define STRING_QUERY_BUFFER_BYTES 512

// ReadParameterRows writes record i from row i, so moving a row moves its record too. The number
// is the value used when the registry has none: a missing SSIdleDetectionInterval gives 5000,
// while one stored as 0 stays 0.
const DeviceParameterRow DeviceParameterTable[DeviceParameterRowCount] = {
    {L"MCPCOperationalLink", 0, "MCPCOperationalLink"},
    {L"MCPCOperationalMode", 0, "MCPCOperationalMode"},
    {L"MinimumIntPipeInterval", 0, "MinimumIntPipeInterval"},
    {L"EnableCR3329", 0, "EnableCR3329"},
    {L"AllowRemoteWakeup", 0, "AllowRemoteWakeup"},
    {L"EnableSelectiveSuspend", 0, "EnableSelectiveSuspend"},
    {L"SSIdleDetectionInterval", 5000, "SSIdleDetectionInterval"},
    {L"RemovableChildren", 1, "RemovableChildren"},
    {L"EnableCR3840", 0, "EnableCR3840"},
    {L"EnableCR6394", 0, "EnableCR6394"},
    {L"Configuration", 0, "Configuration"},
    {L"TQUSB_DebugLevel", 0, "TQUSB_DebugLevel"},
    {L"DeviceWatchdogIntervalInMsec", 1000, "DeviceWatchdogIntervalInMsec"},
    {L"InitActivityBugCheck", 0, "InitActivityBugCheck"},
};

// Queries one value as KeyValueFullInformation into Buffer and finds its
// data. The data must lie inside what the query wrote.
static NTSTATUS QueryFullValue(HANDLE Key, PCWSTR ValueName, PVOID Buffer, ULONG BufferBytes,
                               PKEY_VALUE_FULL_INFORMATION *Information, PUCHAR *Data)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    ULONG resultLength = 0;
    // A value too large for the buffer comes back as STATUS_BUFFER_OVERFLOW, which NT_SUCCESS
    // rejects, so partial data is not used.
    NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValueFullInformation, Buffer, BufferBytes, &resultLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PKEY_VALUE_FULL_INFORMATION information = (PKEY_VALUE_FULL_INFORMATION)Buffer;
    // The offset is tested first so that the subtraction cannot wrap. With a 128-byte buffer and
    // offset 80, up to 48 bytes pass. A sum would be wrong here: 80 + 0xFFFFFFC0 wraps to 16 and
    // would look fine.
    if (information->DataOffset > BufferBytes || information->DataLength > BufferBytes - information->DataOffset) {
        return STATUS_UNSUCCESSFUL;
    }
    *Information = information;
    *Data = (PUCHAR)Buffer + information->DataOffset;
    return STATUS_SUCCESS;
}

// Accepts REG_DWORD and REG_BINARY. On failure Value is left untouched, and a missing value keeps
// its STATUS_OBJECT_NAME_NOT_FOUND, which ReadParameterRows relies on.
NTSTATUS ReadRegistryDword(HANDLE Key, PCWSTR ValueName, PULONG Value)
{
    // ULONGLONG elements give the structure its alignment. The buffer holds the header, the name
    // and the data: a 28-character name takes 20 + 56 bytes, which leaves room for a DWORD.
    ULONGLONG buffer[DWORD_QUERY_BUFFER_BYTES / sizeof(ULONGLONG)];
    PKEY_VALUE_FULL_INFORMATION information = NULL;
    PUCHAR data = NULL;
    NTSTATUS status = QueryFullValue(Key, ValueName, buffer, sizeof(buffer), &information, &data);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (information->Type == REG_DWORD) {
        // Longer data is accepted and its first four bytes count, lowest first: 88 13 00 00 gives
        // 0x1388, which is 5000.
        if (information->DataLength < sizeof(ULONG)) {
            return STATUS_UNSUCCESSFUL;
        }
        *Value = (ULONG)data[0] | ((ULONG)data[1] << 8) | ((ULONG)data[2] << 16) | ((ULONG)data[3] << 24);
        return STATUS_SUCCESS;
    }
    if (information->Type == REG_BINARY) {
        if (information->DataLength == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        // Short binary data is extended with zeros and long data is cut. The bytes 34 12 give
        // 0x1234, and of six bytes the first four are used.
        ULONG count = information->DataLength < sizeof(ULONG) ? information->DataLength : (ULONG)sizeof(ULONG);
        ULONG value = 0;
        for (ULONG i = 0; i < count; ++i) {
            value |= (ULONG)data[i] << (8 * i);
        }
        *Value = value;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// Fills one record per table row. The block is handed out before the rows are read, so after a
// failed row the caller still owns it, with the later records zeroed. It is NULL only when the
// arguments are bad or the allocation failed.
NTSTATUS ReadParameterRows(DeviceParameterBlock **Block, const DeviceParameterRow *Table, ULONG RowCount, HANDLE Key)
{
    *Block = NULL;
    if (RowCount == 0 || Table == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceParameterBlock *block = (DeviceParameterBlock *)AllocateZeroedPool(
        (SIZE_T)RowCount * sizeof(DeviceParameterRecord), FRAMEWORK_POOL_TAG);
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Block = block;
    for (ULONG row = 0; row < RowCount; ++row) {
        DeviceParameterRecord *record = &block->Rows[row];
        record->Default = Table[row].Default;
        ULONG value = 0;
        NTSTATUS status = ReadRegistryDword(Key, Table[row].Name, &value);
        if (NT_SUCCESS(status)) {
            record->Value = value;
            record->Present = 1;
        } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            // A missing value is not an error: the default is used, and Present 0 tells it from a
            // stored value that happens to be equal.
            record->Value = record->Default;
            record->Present = 0;
        } else {
            // Other errors, such as a value of the wrong type, end the whole read instead of
            // falling back to the default.
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadDeviceParameters(DeviceParameterBlock **Block, const DeviceParameterRow *Table, ULONG RowCount,
                              PDEVICE_OBJECT PhysicalDeviceObject)
{
    *Block = NULL;
    HANDLE key = NULL;
    NTSTATUS status = OpenDriverKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadParameterRows(Block, Table, RowCount, key);
    // Closed whether or not the rows could be read; the block does not depend on the key.
    ZwClose(key);
    return status;
}

// Value is written only on success, so a caller can preset it with a default and ignore a failure.
NTSTATUS ReadDriverKeyDword(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, PCWSTR ValueName, PULONG Value)
{
    HANDLE key = NULL;
    NTSTATUS status = OpenDriverKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadRegistryDword(key, ValueName, Value);
    ZwClose(key);
    return status;
}

// A null Value deletes the registry value instead of writing it. Deleting one that does not exist
// returns STATUS_OBJECT_NAME_NOT_FOUND to the caller.
NTSTATUS WriteDriverKeyDword(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, PCWSTR ValueName, const ULONG *Value)
{
    HANDLE key = NULL;
    NTSTATUS status = OpenDriverKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    if (Value != NULL) {
        ULONG data = *Value;
        status = ZwSetValueKey(key, &name, 0, REG_DWORD, &data, sizeof(data));
    } else {
        status = ZwDeleteValueKey(key, &name);
    }
    ZwClose(key);
    return status;
}

// On success the caller owns the string and frees it with FRAMEWORK_POOL_TAG; on failure Buffer is
// NULL. The header, name and data must fit in 512 bytes together, so a 10-character name leaves at
// most 472 bytes for the text.
NTSTATUS ReadDriverKeyString(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, PCWSTR ValueName, PWSTR *Buffer)
{
    *Buffer = NULL;
    HANDLE key = NULL;
    NTSTATUS status = OpenDriverKey(PhysicalDeviceObject, KeyKind, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONGLONG buffer[STRING_QUERY_BUFFER_BYTES / sizeof(ULONGLONG)];
    PKEY_VALUE_FULL_INFORMATION information = NULL;
    PUCHAR data = NULL;
    status = QueryFullValue(key, ValueName, buffer, sizeof(buffer), &information, &data);
    // The key can go before the result is checked, because the data is already in the local
    // buffer.
    ZwClose(key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Only REG_SZ is taken; REG_EXPAND_SZ and REG_MULTI_SZ are refused.
    if (information->Type != REG_SZ) {
        return STATUS_UNSUCCESSFUL;
    }
    // Rounded up to whole characters so that the terminator always fits.
    SIZE_T dataBytes = (information->DataLength + 1) & ~(SIZE_T)1;
    // The zeroed extra character terminates the string, since registry data need not end in one.
    // Seven bytes of data round up to 8 and get a 10-byte buffer; no data at all gives an empty
    // string.
    PWSTR copy = (PWSTR)AllocateZeroedPool(dataBytes + sizeof(WCHAR), FRAMEWORK_POOL_TAG);
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, data, information->DataLength);
    *Buffer = copy;
    return STATUS_SUCCESS;
}
