// The Plug and Play manager's kernel routines that drivers import.
#include "kernel/pnp_manager.h"
#include "sim/nt_pnp.h"

using tq58::sim::Machine;
using tq58::sim::PnpManager;

NTKERNELAPI VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    // Only bus relations change in this system; other kinds are answered
    // when the manager asks for them.
    if (DeviceObject == nullptr || Type != BusRelations) return;
    Machine &machine = Machine::current();
    machine.component<PnpManager>().invalidateRelations(DeviceObject);
}

NTKERNELAPI VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject)
{
    if (PhysicalDeviceObject == nullptr) return;
    Machine::current().component<PnpManager>().invalidateState(PhysicalDeviceObject);
}
