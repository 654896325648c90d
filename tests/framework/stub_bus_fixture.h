// The stub-bus fixture: a fresh simulated machine with
// a lower "bus" driver of the test's own that owns the physical device
// objects, the test driver's driver object, and helpers to send IRPs and
// to set values in a device's driver key.
#pragma once

#include <gtest/gtest.h>

#include "kernel_api.h"
#include "framework_internal.h" // the tests look inside the framework
#include "kernel/machine.h"
#include "kernel/device_node.h"
#include "kernel/device_interfaces.h"
#include "kernel/io_objects.h"
#include "kernel/object_namespace.h"
#include "kernel/registry_store.h"
#include "machine_fixture.h"
#include "support/support_settings.h"
#include "recording_driver.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tq58::test {

// An IRP the test sent, with how it ended.
struct SentIrp {
    PIRP irp = nullptr;
    NTSTATUS returned = STATUS_PENDING;
    bool completed = false;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
};

// The device below the test driver: answers QUERY_CAPABILITIES from caps,
// keeps other requests pending when pendRequests is set, and completes the
// rest with success.
struct LowerBus {
    DEVICE_CAPABILITIES caps{};
    NTSTATUS capsStatus = STATUS_SUCCESS;
    bool pendRequests = false;
    // Answer to IOCTL_INTERNAL_USB_GET_PORT_STATUS, and its status.
    ULONG portStatus = 0x3;
    NTSTATUS portStatusResult = STATUS_SUCCESS;
    std::vector<PIRP> pending;
    // Answers INTERNAL_DEVICE_CONTROL requests other than the port status
    // when set (the status completes the IRP).
    std::function<NTSTATUS(PIRP)> internalControl;
    // Answers power IRPs when set: a status completes the IRP (after
    // PoStartNextPowerIrp), STATUS_PENDING keeps it in pending.
    std::function<NTSTATUS(PIRP)> power;
    // Keeps IRP_MN_WAIT_WAKE in waitWake, cancellable, until completed.
    bool holdWaitWake = false;
    PIRP waitWake = nullptr;
    struct Received {
        UCHAR major;
        UCHAR minor;
        PDEVICE_OBJECT device;
    };
    std::vector<Received> received;
    size_t count(UCHAR major, UCHAR minor = 0xFF) const;
};

class StubBusTest : public ::testing::Test {
public:
    explicit StubBusTest(sim::MachineOptions options = testMachineOptions());
    ~StubBusTest() override;

    // A physical device object of the lower bus with its device node and
    // (empty) driver key.
    PDEVICE_OBJECT createPdo();
    std::u16string driverKeyPath(PDEVICE_OBJECT pdo) const;
    void setDriverValue(PDEVICE_OBJECT pdo, const std::u16string &name, ULONG type, const std::vector<uint8_t> &data);
    void setDriverDword(PDEVICE_OBJECT pdo, const std::u16string &name, ULONG value);
    void setDriverString(PDEVICE_OBJECT pdo, const std::u16string &name, const std::u16string &text);
    bool readDriverDword(PDEVICE_OBJECT pdo, const std::u16string &name, ULONG &value) const;

    // Loads the test driver with personality (kept by the fixture).
    NTSTATUS loadDriver(const DriverPersonality &personality);
    // AddDevice through the driver extension, as the PnP manager calls it.
    NTSTATUS addDevice(PDEVICE_OBJECT pdo);
    // The framework device attached on pdo (null when none).
    PDEVICE_OBJECT deviceOn(PDEVICE_OBJECT pdo) const;
    DeviceContext *contextOn(PDEVICE_OBJECT pdo) const { return GetDeviceContext(deviceOn(pdo)); }
    // AddDevice then START_DEVICE.
    PDEVICE_OBJECT addAndStart(PDEVICE_OBJECT pdo);

    // Sends an IRP of stackSize locations (0: the device's stack size) to device.
    SentIrp &send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0,
                  const std::function<void(PIO_STACK_LOCATION)> &setup = {}, CCHAR stackSize = 0);
    SentIrp &sendPnp(PDEVICE_OBJECT device, UCHAR minor) { return send(device, IRP_MJ_PNP, minor); }
    // The same without letting other threads run afterwards (usable from any
    // logical thread), optionally sent at DISPATCH_LEVEL.
    SentIrp &startIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0,
                      const std::function<void(PIO_STACK_LOCATION)> &setup = {}, CCHAR stackSize = 0,
                      bool atDispatchLevel = false);
    // A CREATE, or a DEVICE_CONTROL / INTERNAL_DEVICE_CONTROL with a code.
    SentIrp &sendControl(PDEVICE_OBJECT device, UCHAR major, ULONG code);
    // Completes the IRPs the lower bus holds, with status.
    void completeLowerPending(NTSTATUS status = STATUS_SUCCESS);

    // Live blocks of the framework's pool tags and of device-interface links.
    size_t frameworkPoolBlocks();
    bool linkExists(const std::u16string &link);
    std::u16string deviceName(PDEVICE_OBJECT device);
    std::vector<sim::DeviceInterfaceRecord> interfacesOf(PDEVICE_OBJECT pdo);

    sim::Machine machine;
    sim::IoObjects &io;
    sim::DeviceTree &tree;
    sim::RegistryStore &registry;
    sim::SupportDrivers &support;
    PDRIVER_OBJECT busDriver = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    LowerBus lower;
    RecordingDriver recorder;
    DriverPersonality personality{};
    std::deque<SentIrp> sent;
    std::vector<PDEVICE_OBJECT> pdos;

    static StubBusTest *current_;
    static NTSTATUS LowerDispatch(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS HoldWaitWake(LowerBus &lower, PIRP irp);
    // Completes the wait-wake the lower bus holds.
    void completeWaitWake(NTSTATUS status);
};

} // namespace tq58::test
