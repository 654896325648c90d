// A stand-in for the outside support drivers tq58cm.sys and tq58wh.sys, for
// loading the driver images under Wine only; it is never packaged. One source
// builds both images: TQ58_STANDIN_SERVICE names the one being built, and its
// .def file (windows/def) decides what it exports.
//
// What it answers is chosen by the check, in the values of
// HKLM\System\CurrentControlSet\Services\<service>\Parameters, read at every
// call (the image is loaded as an import, so it gets no registry path):
//   VersionCode      REG_DWORD     the code TQWH_QuerySystemVersion stores;
//                                  without it the query fails
//   VersionStatus    REG_DWORD     the status the query returns (default 0)
//   System98Gold     REG_DWORD     nonzero: TQWH_QuerySystem98Gold succeeds
//   RefusedRoutines  REG_MULTI_SZ  kernel routines whose finders fail
// A finder not refused looks its routine up in the running kernel and fails
// when the kernel lacks it.
#include "windows/kernel_windows.h"

#ifndef TQ58_STANDIN_SERVICE
#error "TQ58_STANDIN_SERVICE must name the support driver being built"
#endif

namespace {

// A narrow literal next to a wide one joins it as wide.
#define STANDIN_STRING_(text) #text
#define STANDIN_STRING(text) STANDIN_STRING_(text)
const WCHAR ParametersPath[] =
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" STANDIN_STRING(TQ58_STANDIN_SERVICE) "\\Parameters";

// Room for a short list of routine names.
const ULONG ValueBufferBytes = 1024;

struct ValueBuffer {
    KEY_VALUE_PARTIAL_INFORMATION Information;
    UCHAR Room[ValueBufferBytes];
};

// Reads one value of the Parameters key into Buffer; fails when the key or the
// value is missing or the value is not of Type.
NTSTATUS ReadParameter(PCWSTR Name, ULONG Type, ValueBuffer *Buffer)
{
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, ParametersPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, Name);
    ULONG length = 0;
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, Buffer, sizeof(*Buffer), &length);
    ZwClose(key);
    if (NT_SUCCESS(status) && Buffer->Information.Type != Type) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    }
    return status;
}

NTSTATUS ReadDword(PCWSTR Name, ULONG *Value)
{
    ValueBuffer buffer;
    NTSTATUS status = ReadParameter(Name, REG_DWORD, &buffer);
    if (NT_SUCCESS(status)) {
        if (buffer.Information.DataLength != sizeof(ULONG)) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        RtlCopyMemory(Value, buffer.Information.Data, sizeof(ULONG));
    }
    return status;
}

bool SameName(PCWSTR Left, PCWSTR Right)
{
    while (*Left != 0 && *Left == *Right) {
        ++Left;
        ++Right;
    }
    return *Left == *Right;
}

bool IsRefused(PCWSTR Routine)
{
    ValueBuffer buffer;
    if (!NT_SUCCESS(ReadParameter(L"RefusedRoutines", REG_MULTI_SZ, &buffer))) {
        return false;
    }
    // Terminate the list within the buffer whatever the value holds.
    ULONG characters = buffer.Information.DataLength / sizeof(WCHAR);
    ULONG room = (sizeof(buffer) - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)) / sizeof(WCHAR);
    if (characters > room - 2) {
        characters = room - 2;
    }
    PWCHAR names = (PWCHAR)buffer.Information.Data;
    names[characters] = 0;
    names[characters + 1] = 0;
    for (PWCHAR name = names; *name != 0;) {
        if (SameName(name, Routine)) {
            return true;
        }
        while (*name != 0) {
            ++name;
        }
        ++name;
    }
    return false;
}

NTSTATUS FindRoutine(PCWSTR Routine, PVOID *Slot)
{
    if (IsRefused(Routine)) {
        return STATUS_PROCEDURE_NOT_FOUND;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Routine);
    PVOID address = MmGetSystemRoutineAddress(&name);
    if (address == NULL) {
        return STATUS_PROCEDURE_NOT_FOUND;
    }
    *Slot = address;
    return STATUS_SUCCESS;
}

} // namespace

// The routine-pointer types are the callers' business: a finder only stores
// an address.
extern "C" {

NTSTATUS NTAPI TQWH_QuerySystemVersion(PLONG OsVersionCode)
{
    ULONG code = 0;
    NTSTATUS status = ReadDword(L"VersionCode", &code);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG answer = STATUS_SUCCESS;
    ReadDword(L"VersionStatus", &answer);
    if (NT_SUCCESS((NTSTATUS)answer)) {
        *OsVersionCode = (LONG)code;
    }
    return (NTSTATUS)answer;
}

NTSTATUS NTAPI TQWH_QuerySystem98Gold(VOID)
{
    ULONG gold = 0;
    ReadDword(L"System98Gold", &gold);
    return gold != 0 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// Each finder looks up the kernel routine of its own name.
#define STANDIN_FINDER(Name)                                                                                           \
    NTSTATUS NTAPI TQWH_Find##Name(PVOID *Routine)                                                                     \
    {                                                                                                                  \
        return FindRoutine(L"" #Name, Routine);                                                                        \
    }
STANDIN_FINDER(PoCallDriver)
STANDIN_FINDER(PoStartNextPowerIrp)
STANDIN_FINDER(PoRequestPowerIrp)
STANDIN_FINDER(PoSetPowerState)
STANDIN_FINDER(IoOpenDeviceRegistryKey)
STANDIN_FINDER(IoRegisterDeviceInterface)
STANDIN_FINDER(IoSetDeviceInterfaceState)
STANDIN_FINDER(IoGetAttachedDeviceReference)

// The port manager keeps no registrations here: the drivers never reach a
// started port under Wine.
PVOID NTAPI TQCM_AddSerialDevice(PDEVICE_OBJECT, PDEVICE_OBJECT)
{
    return NULL;
}
NTSTATUS NTAPI TQCM_RemoveSerialDevice(PVOID)
{
    return STATUS_SUCCESS;
}
NTSTATUS NTAPI TQCM_ReestablishSerialConnection(PVOID)
{
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}

} // extern "C"
