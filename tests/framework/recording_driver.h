// The framework tests' own driver: one personality whose hooks and handlers
// record each call, by the name of its slot, and answer what the running
// test asks. Both fixtures use it (the stub-bus fixture with every slot
// filled, the USB-stack fixture with the framework's PnP handlers); one test
// at a time (RecordingDriver::current()).
#pragma once

#include "kernel_api.h"
#include "framework_internal.h" // the tests look inside the framework

#include <functional>
#include <string>
#include <vector>

namespace tq58::test {

struct HookCall {
    std::string hook;
    PDEVICE_OBJECT device = nullptr;
    UCHAR major = 0;
    UCHAR minor = 0;
};

// What the personality's routines do, and what they saw.
struct RecordingDriver {
    // Statuses returned by the hooks.
    NTSTATUS driverEntryStatus = STATUS_SUCCESS;
    NTSTATUS driverContextCreatedStatus = STATUS_SUCCESS;
    NTSTATUS deviceAddedStatus = STATUS_SUCCESS;
    NTSTATUS createLinkStatus = STATUS_SUCCESS;
    NTSTATUS startedStatus = STATUS_SUCCESS;
    NTSTATUS stopStatus = STATUS_SUCCESS;
    NTSTATUS configureStatus = STATUS_SUCCESS;
    NTSTATUS queryStatus = STATUS_SUCCESS; // hooks a test installs itself may answer it
    // Run inside the device-added hook (e.g. to set a hold-mask override).
    std::function<void(PDEVICE_OBJECT)> onDeviceAdded;
    // Per-major handlers: complete with handlerStatus, or keep the IRP
    // pending in keptIrps when keepIrps is set. onHandler runs first.
    NTSTATUS handlerStatus = STATUS_SUCCESS;
    bool keepIrps = false;
    std::function<void(PDEVICE_OBJECT, PIRP)> onHandler;
    std::vector<PIRP> keptIrps;

    std::vector<HookCall> calls;
    void record(const char *hook, PDEVICE_OBJECT device = nullptr, PIRP irp = nullptr);
    std::vector<std::string> hookNames() const;
    size_t count(const std::string &hook) const;

    static RecordingDriver &current();
    static RecordingDriver *currentOrNull();
    RecordingDriver();
    ~RecordingDriver();
    RecordingDriver(const RecordingDriver &) = delete;
    RecordingDriver &operator=(const RecordingDriver &) = delete;
};

// The personality with every hook and every handler slot filled (the PNP
// slots hold StubBusPnpHandler, POWER the framework's pass-through handler;
// the handlers record "Handler" with the IRP's major and minor),
// templates "\DosDevices\tqtest###" and "\Device\tqtest###", the
// interface list of TestDriverInfo. Copy it and clear slots to test the
// defaults; TestAddDevice uses the personality registered last with
// UsePersonality.
DriverPersonality RecordingPersonality();
void UsePersonality(const DriverPersonality *personality);
const DriverPersonality *CurrentPersonality();

NTSTATUS TestAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The IRP_MJ_PNP handler for a device with no USB device below (the stub
// bus): START accepts requests and replays held ones; SURPRISE_REMOVAL
// rejects them, deletes the names and fails held ones; REMOVE_DEVICE
// rejects, fails held IRPs, drains, stops, passes the IRP down and destroys
// the device; everything else goes down. The framework's own FrameworkPnp
// is tested on the USB-stack fixture.
NTSTATUS StubBusPnpHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Optional hooks that record their calls ("CreateLink", "DeleteNames").
NTSTATUS TestCreateLinkHook(PDEVICE_OBJECT DeviceObject);
VOID TestDeleteNamesHook(PDEVICE_OBJECT DeviceObject);

// Two interface classes the test driver registers.
extern const GUID TestInterfaceClassA;
extern const GUID TestInterfaceClassB;
extern const PersonalityInterfaceList TestInterfaceList;
extern const DriverInfo TestDriverInfo;

} // namespace tq58::test
