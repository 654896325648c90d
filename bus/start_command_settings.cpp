// The start commands' settings: the scenario number and the values of its
// "Scenarios\Scenario_N" subkey, read through the driver-key readers.
#include "bus.h"

// Reads the bus device's scenario settings from its driver key. Each reader first resolves the
// physical device object, which the registry helpers are given, and fails with
// STATUS_INVALID_PARAMETER when there is none. The caller passes the scenario number back in to
// form the path of a value, which is read either as an integer or as a newly allocated block of
// bytes.
static PDEVICE_OBJECT BusPhysicalDevice(PDEVICE_OBJECT BusDevice)
{
    DeviceContext *context = GetDeviceContext(BusDevice);
    return context != NULL ? context->PhysicalDeviceObject : NULL;
}

NTSTATUS ReadBusScenarioNumber(PDEVICE_OBJECT BusDevice, PULONG Scenario)
{
    PDEVICE_OBJECT physical = BusPhysicalDevice(BusDevice);
    if (physical == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The flag, not the number, tells whether a scenario is set.
    BOOLEAN present = FALSE;
    *Scenario = ReadScenarioNumber(physical, &present);
    return present ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// For scenario 2 and the name EnableCR6293 this gives Scenarios\Scenario_2\EnableCR6293. Name is
// emptied first because both callers pass it to FreeCountedString even when formatting fails.
static NTSTATUS FormatScenarioValueName(PUNICODE_STRING Name, ULONG Scenario, PCWSTR ValueName)
{
    Name->Length = 0;
    Name->MaximumLength = 0;
    Name->Buffer = NULL;
    return FormatCountedString(Name, TRUE, L"Scenarios\\Scenario_%u\\%ls", (ULONGLONG)Scenario, ValueName);
}

NTSTATUS ReadScenarioInteger(PDEVICE_OBJECT BusDevice, ULONG Scenario, PCWSTR Name, PULONG Value)
{
    PDEVICE_OBJECT physical = BusPhysicalDevice(BusDevice);
    if (physical == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING name;
    NTSTATUS status = FormatScenarioValueName(&name, Scenario, Name);
    if (NT_SUCCESS(status)) {
        status = QueryDriverKeyInteger(physical, PLUGPLAY_REGKEY_DRIVER, name.Buffer, Value);
    }
    FreeCountedString(&name);
    return status;
}

// On success the caller owns the block in Bytes and frees it with FRAMEWORK_POOL_TAG; on failure
// it gets NULL and a length of 0.
NTSTATUS ReadScenarioBytes(PDEVICE_OBJECT BusDevice, ULONG Scenario, PCWSTR Name, PUCHAR *Bytes, PULONG Length)
{
    *Bytes = NULL;
    *Length = 0;
    PDEVICE_OBJECT physical = BusPhysicalDevice(BusDevice);
    if (physical == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING name;
    NTSTATUS status = FormatScenarioValueName(&name, Scenario, Name);
    ULONG size = 0;
    if (NT_SUCCESS(status)) {
        // Without a buffer, this call only asks for the size to allocate.
        status = QueryDriverKeyBinary(physical, PLUGPLAY_REGKEY_DRIVER, name.Buffer, NULL, 0, &size);
    }
    PUCHAR bytes = NULL;
    if (NT_SUCCESS(status)) {
        bytes = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, FRAMEWORK_POOL_TAG);
        status = bytes != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(bytes, size);
        // A value that grew since its size was asked is refused, not cut.
        status = QueryDriverKeyBinary(physical, PLUGPLAY_REGKEY_DRIVER, name.Buffer, bytes, size, Length);
    }
    if (NT_SUCCESS(status)) {
        *Bytes = bytes;
    } else if (bytes != NULL) {
        ExFreePoolWithTag(bytes, FRAMEWORK_POOL_TAG);
        *Length = 0;
    }
    FreeCountedString(&name);
    return status;
}
