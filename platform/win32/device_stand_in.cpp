/*
 * Sets up a device that exists only as entries in three machine components: a named device object,
 * a node in the device tree and an enabled interface. The constructor skips the remaining steps
 * once one fails and keeps that step's status. The destructor takes the entries out again,
 * beginning with the interface.
 */
#include "win32/device_stand_in.h"

#include "kernel/device_interfaces.h"
#include "kernel/device_node.h"
#include "kernel/machine.h"
#include "kernel/object_namespace.h"

namespace tq58::sim::win32 {

PresentDeviceStandIn::PresentDeviceStandIn(Machine &machine, const std::u16string &instancePath,
                                           const GUID &interfaceClass)
    : machine_(machine)
{
    // Storage for a device object that no driver ever sees; the platform
    // only uses its address to tell devices apart.
    deviceObject_ = std::make_unique<unsigned char[]>(sizeof(DEVICE_OBJECT));
    pdo_ = reinterpret_cast<PDEVICE_OBJECT>(deviceObject_.get());

    ObjectNamespace &names = machine.component<ObjectNamespace>();
    std::u16string deviceName = u"\\Device\\StandIn-" + DeviceTree::mangledInstancePath(instancePath);
    status_ = names.insertDevice(deviceName, pdo_);
    DeviceNode *node = nullptr;
    if (status_ == STATUS_SUCCESS)
        status_ = machine.component<DeviceTree>().createNode(pdo_, instancePath, nullptr, &node);
    DeviceInterfaces &interfaces = machine.component<DeviceInterfaces>();
    if (status_ == STATUS_SUCCESS)
        status_ = interfaces.registerInterface(pdo_, interfaceClass, u"", link_);
    if (status_ == STATUS_SUCCESS)
        status_ = interfaces.setState(link_, true);
}

PresentDeviceStandIn::~PresentDeviceStandIn()
{
    DeviceInterfaces &interfaces = machine_.component<DeviceInterfaces>();
    interfaces.disableInterfacesOf(pdo_);
    DeviceTree &tree = machine_.component<DeviceTree>();
    tree.detachPdo(pdo_);
    machine_.component<ObjectNamespace>().removeDevice(pdo_);
}

} // namespace tq58::sim::win32
