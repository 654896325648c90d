// The tq58cm port-manager routines: each call is recorded and answered with
// the result the test set.
#include "kernel_api.h"

#include "kernel/machine.h"
#include "support/support_settings.h"

using tq58::sim::Machine;
using tq58::sim::SupportDrivers;

TQ58_SUPPORT_API PVOID NTAPI TQCM_AddSerialDevice(PDEVICE_OBJECT PortDeviceObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    return Machine::current().component<SupportDrivers>().addSerialDevice(PortDeviceObject, PhysicalDeviceObject);
}

TQ58_SUPPORT_API NTSTATUS NTAPI TQCM_RemoveSerialDevice(PVOID Handle)
{
    return Machine::current().component<SupportDrivers>().removeSerialDevice(Handle);
}

TQ58_SUPPORT_API NTSTATUS NTAPI TQCM_ReestablishSerialConnection(PVOID Handle)
{
    return Machine::current().component<SupportDrivers>().reestablishSerialConnection(Handle);
}
