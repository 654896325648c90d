// The start commands' settings: the scenario number and the values of its
// "Scenarios\Scenario_N" subkey under the bus device's driver key, read
// with every access opening the keys and closing them again.
#include "bus.h"

static NTSTATUS OpenDriverSubkey(PDEVICE_OBJECT BusDevice, PCWSTR Path, HANDLE *Key)
{
    *Key = NULL;
    DeviceContext *context = GetDeviceContext(BusDevice);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE driverKey = NULL;
    NTSTATUS status = OpenDriverKey(context->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &driverKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, Path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, driverKey, NULL);
    status = ZwOpenKey(Key, KEY_READ, &attributes);
    ZwClose(driverKey);
    if (!NT_SUCCESS(status)) {
        *Key = NULL;
    }
    return status;
}

static NTSTATUS OpenScenarioKey(PDEVICE_OBJECT BusDevice, ULONG Scenario, HANDLE *Key)
{
    *Key = NULL;
    UNICODE_STRING path = {0, 0, NULL};
    NTSTATUS status = FormatCountedString(&path, TRUE, L"Scenarios\\Scenario_%u", (ULONGLONG)Scenario);
    if (NT_SUCCESS(status)) {
        status = OpenDriverSubkey(BusDevice, path.Buffer, Key);
    }
    FreeCountedString(&path);
    return status;
}

NTSTATUS ReadBusScenarioNumber(PDEVICE_OBJECT BusDevice, PULONG Scenario)
{
    HANDLE key = NULL;
    NTSTATUS status = OpenDriverSubkey(BusDevice, L"Scenarios", &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadRegistryDword(key, L"Scenario", Scenario);
    ZwClose(key);
    return status;
}

NTSTATUS ReadScenarioInteger(PDEVICE_OBJECT BusDevice, ULONG Scenario, PCWSTR Name, PULONG Value)
{
    HANDLE key = NULL;
    NTSTATUS status = OpenScenarioKey(BusDevice, Scenario, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadRegistryDword(key, Name, Value);
    ZwClose(key);
    return status;
}

// The value is read whole in one query into a buffer sized by the query
// before: a value that grew in between is refused rather than cut.
static NTSTATUS ReadBinaryValue(HANDLE Key, PCWSTR Name, PUCHAR *Bytes, PULONG Length)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    ULONG size = 0;
    NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, NULL, 0, &size);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    if (size < FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)) {
        return STATUS_UNSUCCESSFUL;
    }
    PKEY_VALUE_PARTIAL_INFORMATION information =
        (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, size, FRAMEWORK_POOL_TAG);
    if (information == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, information, size, &size);
    if (NT_SUCCESS(status) && (information->Type != REG_BINARY || information->DataLength == 0 ||
                               information->DataLength > size - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data))) {
        status = STATUS_UNSUCCESSFUL;
    }
    PUCHAR bytes = NULL;
    if (NT_SUCCESS(status)) {
        bytes = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, information->DataLength, FRAMEWORK_POOL_TAG);
        if (bytes == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(bytes, information->Data, information->DataLength);
        *Bytes = bytes;
        *Length = information->DataLength;
    } else if (status == STATUS_BUFFER_OVERFLOW) {
        status = STATUS_UNSUCCESSFUL;
    }
    ExFreePoolWithTag(information, FRAMEWORK_POOL_TAG);
    return status;
}

NTSTATUS ReadScenarioBytes(PDEVICE_OBJECT BusDevice, ULONG Scenario, PCWSTR Name, PUCHAR *Bytes, PULONG Length)
{
    *Bytes = NULL;
    *Length = 0;
    HANDLE key = NULL;
    NTSTATUS status = OpenScenarioKey(BusDevice, Scenario, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadBinaryValue(key, Name, Bytes, Length);
    ZwClose(key);
    return status;
}
