// The tq58wh routines (also exported by tq58cm for the serial drivers): the
// system version code, the older-system test and the kernel routine finders.
#include "kernel_api.h"

#include "kernel/machine.h"
#include "support/support_settings.h"

// A kernel routine the platform does not (yet) define resolves to null, and
// its finder then reports it missing.
#pragma weak PoCallDriver
#pragma weak PoStartNextPowerIrp
#pragma weak PoRequestPowerIrp
#pragma weak PoSetPowerState
#pragma weak IoOpenDeviceRegistryKey
#pragma weak IoRegisterDeviceInterface
#pragma weak IoSetDeviceInterfaceState
#pragma weak IoGetAttachedDeviceReference

using tq58::sim::Machine;
using tq58::sim::SupportDrivers;
using tq58::sim::SupportRoutine;

namespace {

// Looked up afresh on each call and not kept in a static, since the current machine can change
// between calls.
SupportDrivers &support() { return Machine::current().component<SupportDrivers>(); }

// Adapts a typed routine pointer to the untyped SupportDrivers::find, which records the call and
// picks the status. The caller's slot is written only on success, so a failed finder leaves the
// old value there.
template <class Routine> NTSTATUS findRoutine(SupportRoutine finder, Routine kernelRoutine, Routine *slot)
{
    // Starts as null so that a success status from a find that stored nothing gives the caller a
    // null pointer, not an undefined one.
    void *found = nullptr;
    // A null slot is passed on as null, not as &found: find then still records the call but
    // returns STATUS_INVALID_PARAMETER, which keeps the write below from being reached.
    NTSTATUS status = support().find(finder, reinterpret_cast<void *>(kernelRoutine), slot ? &found : nullptr);
    if (NT_SUCCESS(status))
        *slot = reinterpret_cast<Routine>(found);
    return status;
}

} // namespace

TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_QuerySystemVersion(PLONG OsVersionCode)
{
    return support().querySystemVersion(OsVersionCode);
}

TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_QuerySystem98Gold(VOID) { return support().querySystem98Gold(); }

TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindPoCallDriver(TQWH_PO_CALL_DRIVER *Routine)
{
    // Naming the template argument converts the routine's address to the slot's type, so a
    // signature that differs from the typedef fails to compile.
    return findRoutine<TQWH_PO_CALL_DRIVER>(SupportRoutine::FindPoCallDriver, &PoCallDriver, Routine);
}

TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindPoStartNextPowerIrp(TQWH_PO_START_NEXT_POWER_IRP *Routine)
{
    return findRoutine<TQWH_PO_START_NEXT_POWER_IRP>(SupportRoutine::FindPoStartNextPowerIrp, &PoStartNextPowerIrp,
                                                     Routine);
}

TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindPoRequestPowerIrp(TQWH_PO_REQUEST_POWER_IRP *Routine)
{
    return findRoutine<TQWH_PO_REQUEST_POWER_IRP>(SupportRoutine::FindPoRequestPowerIrp, &PoRequestPowerIrp,
                                                  Routine);
}

TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindPoSetPowerState(TQWH_PO_SET_POWER_STATE *Routine)
{
    // The enumerator must match the routine: it selects the entry of missing_ to test and is what
    // routineCalls() reports.
    return findRoutine<TQWH_PO_SET_POWER_STATE>(SupportRoutine::FindPoSetPowerState, &PoSetPowerState, Routine);
}

TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindIoOpenDeviceRegistryKey(TQWH_IO_OPEN_DEVICE_REGISTRY_KEY *Routine)
{
    return findRoutine<TQWH_IO_OPEN_DEVICE_REGISTRY_KEY>(SupportRoutine::FindIoOpenDeviceRegistryKey,
                                                         &IoOpenDeviceRegistryKey, Routine);
}

TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindIoRegisterDeviceInterface(TQWH_IO_REGISTER_DEVICE_INTERFACE *Routine)
{
    return findRoutine<TQWH_IO_REGISTER_DEVICE_INTERFACE>(SupportRoutine::FindIoRegisterDeviceInterface,
                                                          &IoRegisterDeviceInterface, Routine);
}

TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindIoSetDeviceInterfaceState(TQWH_IO_SET_DEVICE_INTERFACE_STATE *Routine)
{
    return findRoutine<TQWH_IO_SET_DEVICE_INTERFACE_STATE>(SupportRoutine::FindIoSetDeviceInterfaceState,
                                                           &IoSetDeviceInterfaceState, Routine);
}

TQ58_SUPPORT_API NTSTATUS NTAPI
TQWH_FindIoGetAttachedDeviceReference(TQWH_IO_GET_ATTACHED_DEVICE_REFERENCE *Routine)
{
    // This is the last finder, index 7, still below kSupportFinderCount. A finder added after the
    // two Query members would fall outside missing_ and could not be made to fail.
    return findRoutine<TQWH_IO_GET_ATTACHED_DEVICE_REFERENCE>(SupportRoutine::FindIoGetAttachedDeviceReference,
                                                              &IoGetAttachedDeviceReference, Routine);
}
