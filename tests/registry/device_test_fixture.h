// A machine with one bus driver's PDO known to the device tree, for the
// tests of device interfaces, device properties and device registry keys.
#pragma once

#include "kernel_api.h"

#include "kernel/device_interfaces.h"
#include "kernel/device_node.h"
#include "kernel/io_objects.h"
#include "kernel/machine.h"
#include "machine_fixture.h"
#include "kernel/object_namespace.h"
#include "kernel/registry_store.h"

#include <gtest/gtest.h>

namespace tq58::test {

// Completes any request at once. The status goes into the IRP and is also returned, and the two
// must agree. The IRP is filled in before IoCompleteRequest because it must not be touched after
// that call.
inline NTSTATUS completeWithSuccess(PDEVICE_OBJECT, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

class DeviceFixture : public ::testing::Test {
protected:
    DeviceFixture()
        : objects(machine.component<sim::IoObjects>()), tree(machine.component<sim::DeviceTree>()),
          registry(machine.component<sim::RegistryStore>())
    {
        busDriver = objects.createDriverObject(u"testbus", "testbus");
        // IRP_MJ_MAXIMUM_FUNCTION is the last valid index, not a count, hence the inclusive bound.
        for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
            busDriver->MajorFunction[i] = completeWithSuccess;
        pdo = makePdo(L"\\Device\\TestPdo-1");
        sim::DeviceNode *created = nullptr;
        EXPECT_EQ(tree.createNode(pdo, u"USB\\VID_1234&PID_5678\\6&1a2b3c&0&1", nullptr, &created), STATUS_SUCCESS);
        node = created;
        node->hardwareIds = {u"USB\\VID_1234&PID_5678&REV_0100", u"USB\\VID_1234&PID_5678"};
        node->compatibleIds = {u"USB\\Class_02&SubClass_02", u"USB\\Class_02"};
        node->driverKeyName = u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0003";
        node->deviceDescription = u"Test Modem";
        node->service = u"tq58mdm";
    }

    ~DeviceFixture() override
    {
        // Each device leaves the tree before it is deleted, and the driver object goes last
        // because the devices belong to it. The list also holds devices that have no node or were
        // already detached by a test, so detachPdo has to accept those.
        for (PDEVICE_OBJECT device : devices) {
            tree.detachPdo(device);
            IoDeleteDevice(device);
        }
        objects.deleteDriverObject(busDriver);
    }

    // Creates a named device but no tree node; a test that needs one calls createNode itself. The
    // destructor deletes the device, so tests must not. Returns null if creation fails.
    PDEVICE_OBJECT makePdo(const wchar_t *name)
    {
        UNICODE_STRING deviceName;
        RtlInitUnicodeString(&deviceName, name);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(objects.createDevice(busDriver, 0, &deviceName, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device),
                  STATUS_SUCCESS);
        if (device) {
            device->Flags &= ~DO_DEVICE_INITIALIZING;
            devices.push_back(device);
        }
        return device;
    }

    // Must stay ahead of the references below: members are initialised in declaration order, and
    // the references are bound to components of this machine.
    sim::Machine machine{tq58::test::testMachineOptions()};
    sim::IoObjects &objects;
    sim::DeviceTree &tree;
    sim::RegistryStore &registry;
    PDRIVER_OBJECT busDriver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    sim::DeviceNode *node = nullptr;
    std::vector<PDEVICE_OBJECT> devices;
};

} // namespace tq58::test
