// The SystemUpdateRecord: the two subkeys of the bus device's driver key
// that keep every system value the bus driver changes, with the value it
// replaced, and the write of one system value through them. The uninstaller
// puts the earlier values back from the record, so a change is recorded
// before it is made, and a change the record could not undo is not made.
#include "bus.h"

// The longest entry this driver writes is ten UTF-16 digits.
#define RECORD_ENTRY_DATA_BYTES 64
#define DECIMAL_TEXT_CHARS 12
#define DECIMAL_DIGITS_MAXIMUM 10
#define DECIMAL_BASE 10

// One entry of a record subkey as it stood before an update, put back when
// the update fails.
struct RecordEntrySnapshot {
    UCHAR Present;
    ULONG Type;
    ULONG Length;
    UCHAR Data[RECORD_ENTRY_DATA_BYTES];
};

// The data of one record entry or system value in the form of its type:
// a REG_DWORD's four bytes, or a REG_SZ's decimal digits without a
// terminating zero.
struct IntegerData {
    ULONG Dword;
    WCHAR Digits[DECIMAL_TEXT_CHARS];
    PVOID Data;
    ULONG Length;
};

static BOOLEAN IsNotFound(NTSTATUS Status)
{
    return Status == STATUS_OBJECT_NAME_NOT_FOUND || Status == STATUS_OBJECT_PATH_NOT_FOUND;
}

// A REG_SZ holding a plain unsigned decimal number that fits 32 bits, with
// or without terminating zeros. Anything else is no number this driver
// could record and put back.
static NTSTATUS IntegerFromDecimalText(const WCHAR *Text, ULONG Length, PULONG Value)
{
    ULONG count = Length / sizeof(WCHAR);
    while (count > 0 && Text[count - 1] == L'\0') {
        count--;
    }
    if (count == 0 || count > DECIMAL_DIGITS_MAXIMUM) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONGLONG value = 0;
    for (ULONG index = 0; index < count; index++) {
        if (Text[index] < L'0' || Text[index] > L'9') {
            return STATUS_UNSUCCESSFUL;
        }
        value = value * DECIMAL_BASE + (ULONGLONG)(Text[index] - L'0');
    }
    if (value > MAXULONG) {
        return STATUS_UNSUCCESSFUL;
    }
    *Value = (ULONG)value;
    return STATUS_SUCCESS;
}

// The number a registry value holds: a REG_DWORD's first four bytes, a
// REG_BINARY's first bytes (up to four) little-endian, or a REG_SZ's
// decimal text. Other types and sizes hold none.
static NTSTATUS IntegerFromValueData(ULONG Type, const VOID *Data, ULONG Length, PULONG Value)
{
    const UCHAR *bytes = (const UCHAR *)Data;
    if (Data == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Type == REG_DWORD && Length >= sizeof(ULONG)) {
        *Value = (ULONG)bytes[0] | ((ULONG)bytes[1] << 8) | ((ULONG)bytes[2] << 16) | ((ULONG)bytes[3] << 24);
        return STATUS_SUCCESS;
    }
    if (Type == REG_BINARY && Length >= 1) {
        ULONG count = Length < sizeof(ULONG) ? Length : (ULONG)sizeof(ULONG);
        ULONG value = 0;
        for (ULONG index = 0; index < count; index++) {
            value |= (ULONG)bytes[index] << (8 * index);
        }
        *Value = value;
        return STATUS_SUCCESS;
    }
    if (Type == REG_SZ) {
        return IntegerFromDecimalText((const WCHAR *)Data, Length, Value);
    }
    return STATUS_UNSUCCESSFUL;
}

static NTSTATUS NTAPI QueryIntegerRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                          PVOID Context, PVOID EntryContext)
{
    ULONG value = 0;
    NTSTATUS status = IntegerFromValueData(ValueType, ValueData, ValueLength, &value);
    if (NT_SUCCESS(status)) {
        *(PULONG)EntryContext = value;
    }
    return status;
}

NTSTATUS QueryAbsoluteInteger(PDEVICE_OBJECT BusDevice, PCWSTR KeyPath, PCWSTR ValueName, PULONG Value)
{
    if (KeyPath == NULL || ValueName == NULL || Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Not expanded: an expandable or multi-string value is no number, and is
    // refused as itself.
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    table[0].QueryRoutine = QueryIntegerRoutine;
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = (PWSTR)ValueName;
    table[0].EntryContext = Value;
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, KeyPath, table, BusDevice, NULL);
}

static NTSTATUS CreateRecordSubkey(HANDLE DriverKey, PCWSTR Name, HANDLE *Key)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, DriverKey, NULL);
    return ZwCreateKey(Key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
}

NTSTATUS OpenSystemUpdateRecord(PDEVICE_OBJECT BusDevice)
{
    DeviceContext *context = GetDeviceContext(BusDevice);
    BusExtension *bus = GetBusExtension(BusDevice);
    if (context == NULL || bus == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE driverKey = NULL;
    NTSTATUS status =
        OpenDriverKey(context->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_CREATE_SUB_KEY, &driverKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (bus->OriginalValuesKey == NULL) {
        status = CreateRecordSubkey(driverKey, SYSTEM_UPDATES_ORIGINAL_VALUES, &bus->OriginalValuesKey);
        if (!NT_SUCCESS(status)) {
            bus->OriginalValuesKey = NULL;
        }
    }
    if (NT_SUCCESS(status) && bus->NewValuesKey == NULL) {
        status = CreateRecordSubkey(driverKey, SYSTEM_UPDATES_NEW_VALUES, &bus->NewValuesKey);
        if (!NT_SUCCESS(status)) {
            bus->NewValuesKey = NULL;
        }
    }
    ZwClose(driverKey);
    return status;
}

NTSTATUS CloseSystemUpdateRecord(BusExtension *Bus)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (Bus->OriginalValuesKey != NULL) {
        status = ZwClose(Bus->OriginalValuesKey);
        Bus->OriginalValuesKey = NULL;
    }
    if (Bus->NewValuesKey != NULL) {
        status = ZwClose(Bus->NewValuesKey);
        Bus->NewValuesKey = NULL;
    }
    return status;
}

static NTSTATUS FormIntegerData(ULONG Type, ULONG Value, IntegerData *Form)
{
    if (Type == REG_DWORD) {
        Form->Dword = Value;
        Form->Data = &Form->Dword;
        Form->Length = sizeof(Form->Dword);
        return STATUS_SUCCESS;
    }
    UNICODE_STRING digits;
    digits.Buffer = Form->Digits;
    digits.Length = 0;
    digits.MaximumLength = sizeof(Form->Digits);
    NTSTATUS status = RtlIntegerToUnicodeString(Value, DECIMAL_BASE, &digits);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Form->Data = Form->Digits;
    Form->Length = digits.Length;
    return STATUS_SUCCESS;
}

static NTSTATUS TakeRecordSnapshot(HANDLE Key, PUNICODE_STRING Name, RecordEntrySnapshot *Snapshot)
{
    ULONGLONG buffer[(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + RECORD_ENTRY_DATA_BYTES) / sizeof(ULONGLONG) + 1];
    ULONG resultLength = 0;
    RtlZeroMemory(Snapshot, sizeof(*Snapshot));
    NTSTATUS status = ZwQueryValueKey(Key, Name, KeyValuePartialInformation, buffer, sizeof(buffer), &resultLength);
    if (IsNotFound(status)) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        // An entry longer than any this driver writes is none of its own.
        return status == STATUS_BUFFER_OVERFLOW ? STATUS_UNSUCCESSFUL : status;
    }
    PKEY_VALUE_PARTIAL_INFORMATION information = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
    if (information->DataLength > sizeof(Snapshot->Data)) {
        return STATUS_UNSUCCESSFUL;
    }
    Snapshot->Present = 1;
    Snapshot->Type = information->Type;
    Snapshot->Length = information->DataLength;
    RtlCopyMemory(Snapshot->Data, information->Data, information->DataLength);
    return STATUS_SUCCESS;
}

static VOID PutBackRecordSnapshot(HANDLE Key, PUNICODE_STRING Name, RecordEntrySnapshot *Snapshot)
{
    if (Snapshot->Present) {
        ZwSetValueKey(Key, Name, 0, Snapshot->Type, Snapshot->Data, Snapshot->Length);
    } else {
        ZwDeleteValueKey(Key, Name);
    }
}

static NTSTATUS WriteRecordEntry(HANDLE Key, PUNICODE_STRING Name, ULONG Type, ULONG Value)
{
    IntegerData form;
    NTSTATUS status = FormIntegerData(Type, Value, &form);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return ZwSetValueKey(Key, Name, 0, Type, form.Data, form.Length);
}

static NTSTATUS DeleteRecordEntry(HANDLE Key, PUNICODE_STRING Name)
{
    NTSTATUS status = ZwDeleteValueKey(Key, Name);
    return IsNotFound(status) ? STATUS_SUCCESS : status;
}

// Records the change of the value named Name from the live value (none when
// Exists is false) to Value. The earlier value recorded stays the one the
// driver first replaced while the live value is still the driver's own last
// write; otherwise the live value is somebody else's and becomes the one to
// put back.
static NTSTATUS RecordSystemUpdate(BusExtension *Bus, PUNICODE_STRING Name, ULONG Type, ULONG Value, BOOLEAN Exists,
                                   ULONG Current, const RecordEntrySnapshot *NewBefore)
{
    ULONG recorded = 0;
    BOOLEAN ownLastWrite =
        Exists && NewBefore->Present &&
        NT_SUCCESS(IntegerFromValueData(NewBefore->Type, NewBefore->Data, NewBefore->Length, &recorded)) &&
        recorded == Current;
    NTSTATUS status = STATUS_SUCCESS;
    if (!ownLastWrite) {
        status = Exists ? WriteRecordEntry(Bus->OriginalValuesKey, Name, Type, Current)
                        : DeleteRecordEntry(Bus->OriginalValuesKey, Name);
    }
    if (NT_SUCCESS(status)) {
        status = WriteRecordEntry(Bus->NewValuesKey, Name, Type, Value);
    }
    return status;
}

static NTSTATUS WriteSystemValue(PCWSTR KeyPath, PCWSTR ValueName, ULONG Type, ULONG Value)
{
    IntegerData form;
    NTSTATUS status = FormIntegerData(Type, Value, &form);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, KeyPath, ValueName, Type, form.Data, form.Length);
}

static NTSTATUS FormRecordName(PUNICODE_STRING Name, PCWSTR KeyPath, PCWSTR ValueName)
{
    Name->Buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, SYSTEM_UPDATE_NAME_BYTES, FRAMEWORK_STRING_POOL_TAG);
    if (Name->Buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Name->Length = 0;
    Name->MaximumLength = SYSTEM_UPDATE_NAME_BYTES;
    NTSTATUS status = RtlAppendUnicodeToString(Name, KeyPath);
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeToString(Name, L"\\");
    }
    if (NT_SUCCESS(status)) {
        status = RtlAppendUnicodeToString(Name, ValueName);
    }
    return status;
}

NTSTATUS UpdateSystemValue(PDEVICE_OBJECT BusDevice, PCWSTR KeyPath, PCWSTR ValueName, ULONG Type, ULONG Value)
{
    BusExtension *bus = GetBusExtension(BusDevice);
    if (bus == NULL || KeyPath == NULL || ValueName == NULL || (Type != REG_DWORD && Type != REG_SZ)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (bus->OriginalValuesKey == NULL || bus->NewValuesKey == NULL) {
        status = OpenSystemUpdateRecord(BusDevice);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    ULONG current = 0;
    status = QueryAbsoluteInteger(BusDevice, KeyPath, ValueName, &current);
    BOOLEAN exists = NT_SUCCESS(status);
    if (exists && current == Value) {
        return STATUS_SUCCESS;
    }
    if (!exists && !IsNotFound(status)) {
        // A value that holds no number the record could put back is left
        // alone.
        return status;
    }

    UNICODE_STRING name;
    status = FormRecordName(&name, KeyPath, ValueName);
    RecordEntrySnapshot newBefore;
    RecordEntrySnapshot originalBefore;
    BOOLEAN snapshotsTaken = FALSE;
    if (NT_SUCCESS(status)) {
        status = TakeRecordSnapshot(bus->NewValuesKey, &name, &newBefore);
    }
    if (NT_SUCCESS(status)) {
        status = TakeRecordSnapshot(bus->OriginalValuesKey, &name, &originalBefore);
        snapshotsTaken = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status)) {
        status = RecordSystemUpdate(bus, &name, Type, Value, exists, current, &newBefore);
    }
    if (NT_SUCCESS(status)) {
        status = WriteSystemValue(KeyPath, ValueName, Type, Value);
    }
    if (!NT_SUCCESS(status) && snapshotsTaken) {
        PutBackRecordSnapshot(bus->NewValuesKey, &name, &newBefore);
        PutBackRecordSnapshot(bus->OriginalValuesKey, &name, &originalBefore);
    }
    if (name.Buffer != NULL) {
        ExFreePoolWithTag(name.Buffer, FRAMEWORK_STRING_POOL_TAG);
    }
    return status;
}
