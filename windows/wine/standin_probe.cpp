// A driver that tries the stand-in support driver's routine finders in its
// DriverEntry, so that the Wine check sees what they answer. Built for that
// check only and never packaged.
//
// DriverEntry always fails, with PROBE_STATUS_BASE plus a bit for each finder
// that found the kernel's own routine (in the order of FinderBit), plus
// PROBE_INCONSISTENT when a finder's status and stored address disagree: Wine
// reports that status as the one DriverEntry returned.
#include "kernel_api.h"

namespace {

// A customer-defined error status, which no kernel routine returns.
const NTSTATUS PROBE_STATUS_BASE = (NTSTATUS)0xE0000000;
const ULONG PROBE_INCONSISTENT = 0x100;

enum FinderBit {
    FIND_PO_CALL_DRIVER,
    FIND_PO_START_NEXT_POWER_IRP,
    FIND_PO_REQUEST_POWER_IRP,
    FIND_PO_SET_POWER_STATE,
    FIND_IO_OPEN_DEVICE_REGISTRY_KEY,
    FIND_IO_REGISTER_DEVICE_INTERFACE,
    FIND_IO_SET_DEVICE_INTERFACE_STATE,
    FIND_IO_GET_ATTACHED_DEVICE_REFERENCE,
};

// A found routine must be the kernel's own; a refused one must leave the
// caller's variable as it was.
template <class Routine> ULONG ProbeFinder(NTSTATUS(NTAPI *Finder)(Routine *), PCWSTR KernelName, FinderBit Bit)
{
    Routine routine = NULL;
    NTSTATUS status = Finder(&routine);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, KernelName);
    PVOID kernelRoutine = MmGetSystemRoutineAddress(&name);
    if (NT_SUCCESS(status)) {
        return routine != NULL && (PVOID)routine == kernelRoutine ? 1u << Bit : PROBE_INCONSISTENT;
    }
    return routine == NULL ? 0 : PROBE_INCONSISTENT;
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    ULONG found = 0;
    found |= ProbeFinder(TQWH_FindPoCallDriver, L"PoCallDriver", FIND_PO_CALL_DRIVER);
    found |= ProbeFinder(TQWH_FindPoStartNextPowerIrp, L"PoStartNextPowerIrp", FIND_PO_START_NEXT_POWER_IRP);
    found |= ProbeFinder(TQWH_FindPoRequestPowerIrp, L"PoRequestPowerIrp", FIND_PO_REQUEST_POWER_IRP);
    found |= ProbeFinder(TQWH_FindPoSetPowerState, L"PoSetPowerState", FIND_PO_SET_POWER_STATE);
    found |=
        ProbeFinder(TQWH_FindIoOpenDeviceRegistryKey, L"IoOpenDeviceRegistryKey", FIND_IO_OPEN_DEVICE_REGISTRY_KEY);
    found |= ProbeFinder(TQWH_FindIoRegisterDeviceInterface, L"IoRegisterDeviceInterface",
                         FIND_IO_REGISTER_DEVICE_INTERFACE);
    found |= ProbeFinder(TQWH_FindIoSetDeviceInterfaceState, L"IoSetDeviceInterfaceState",
                         FIND_IO_SET_DEVICE_INTERFACE_STATE);
    found |= ProbeFinder(TQWH_FindIoGetAttachedDeviceReference, L"IoGetAttachedDeviceReference",
                         FIND_IO_GET_ATTACHED_DEVICE_REFERENCE);
    return PROBE_STATUS_BASE | (NTSTATUS)found;
}
