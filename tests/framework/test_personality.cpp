/*
 * Supplies the driver side of the framework's tests: hooks and dispatch handlers that log each
 * call in the live TestDriver and answer with the results a test has set there.
 * FullTestPersonality gathers them into one table, and UsePersonality makes a table the one that
 * TestAddDevice hands to the framework. Two process-wide pointers connect the parts, so one
 * TestDriver and one personality are current at a time, and both must outlive the driver calls
 * that use them. Plug and play requests run through a small state machine that opens, refuses and
 * finally destroys the device.
 */
#include "test_personality.h"

#include <algorithm>

namespace tq58::test {

namespace {

TestDriver *g_current = nullptr;
const DriverPersonality *g_personality = nullptr;

// Logs a call in the order of arrival and drops it when no TestDriver is alive. The IRP's codes
// are copied from its current location, so this must run before the IRP is completed or passed on.
void record(const char *hook, PDEVICE_OBJECT device = nullptr, PIRP irp = nullptr)
{
    TestDriver *driver = TestDriver::currentOrNull();
    if (driver == nullptr)
        return;
    HookCall call;
    call.hook = hook;
    call.device = device;
    if (irp != nullptr) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        call.major = stack->MajorFunction;
        call.minor = stack->MinorFunction;
    }
    driver->calls.push_back(call);
}

NTSTATUS DriverContextCreated(DriverContext *) { record("DriverContextCreated"); return TestDriver::current().driverContextCreatedStatus; }
VOID DriverContextDestroyed(DriverContext *) { record("DriverContextDestroyed"); }
NTSTATUS DeviceAdded(PDEVICE_OBJECT dev)
{
    record("DeviceAdded", dev);
    // The callback runs before the status is read, so it can still change what this hook returns.
    if (TestDriver::current().onDeviceAdded)
        TestDriver::current().onDeviceAdded(dev);
    return TestDriver::current().deviceAddedStatus;
}
VOID DeviceRemoved(PDEVICE_OBJECT dev) { record("DeviceRemoved", dev); }
NTSTATUS DeviceStarted(PDEVICE_OBJECT dev) { record("DeviceStarted", dev); return STATUS_SUCCESS; }
NTSTATUS DeviceStop(PDEVICE_OBJECT dev) { record("DeviceStop", dev); return STATUS_SUCCESS; }
VOID PreRemove(PDEVICE_OBJECT dev) { record("PreRemove", dev); }
NTSTATUS CreateLink(PDEVICE_OBJECT dev) { record("CreateLink", dev); return TestDriver::current().createLinkStatus; }
VOID DeleteNames(PDEVICE_OBJECT dev) { record("DeleteNames", dev); }
NTSTATUS Configure(PDEVICE_OBJECT dev) { record("Configure", dev); return STATUS_SUCCESS; }

// Stands behind most dispatch slots. It needs a live TestDriver, because current() dereferences
// the pointer that record() merely tests.
NTSTATUS Handler(PDEVICE_OBJECT dev, PIRP irp)
{
    record("Handler", dev, irp);
    TestDriver &driver = TestDriver::current();
    // Runs first, so a test can decide here whether this very IRP is kept and which status it
    // gets.
    if (driver.onHandler)
        driver.onHandler(dev, irp);
    if (driver.keepIrps) {
        // A kept IRP is marked pending before STATUS_PENDING is returned, as the I/O manager
        // requires. Completing it is then up to the test, through keptIrps.
        IoMarkIrpPending(irp);
        driver.keptIrps.push_back(irp);
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = driver.handlerStatus;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Read from the driver and not from the IRP, which may already be freed once it has been
    // completed.
    return driver.handlerStatus;
}

NTSTATUS PassDown(DeviceContext *context, PIRP irp)
{
    // The lower driver reuses this driver's location, so no completion routine can be attached.
    // That suits requests that need no work afterwards.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(context->LowerDeviceObject, irp);
}

} // namespace

const GUID TestInterfaceClassA = {0x6bafc5d1, 0xedf0, 0x417e, {0x8e, 0x85, 0xea, 0x89, 0xd1, 0x7f, 0x14, 0xcb}};
const GUID TestInterfaceClassB = {0x2430a4ac, 0x857d, 0x4a0e, {0x86, 0x50, 0x6d, 0x08, 0x80, 0xe1, 0x53, 0x88}};
static const GUID *const kTestClasses[] = {&TestInterfaceClassA, &TestInterfaceClassB};
// The count must equal the number of entries in kTestClasses.
const PersonalityInterfaceList TestInterfaceList = {2, kTestClasses};
const DriverInfo TestDriverInfo = {DRIVER_INFO_BEGIN_WORD, &TestInterfaceList, DRIVER_INFO_END_WORD};

TestDriver::TestDriver() { g_current = this; }
TestDriver::~TestDriver()
{
    // A later TestDriver may have taken over the pointer. Destroying the older one must not clear
    // it.
    if (g_current == this)
        g_current = nullptr;
}
TestDriver &TestDriver::current() { return *g_current; }
TestDriver *TestDriver::currentOrNull() { return g_current; }

std::vector<std::string> TestDriver::hookNames() const
{
    std::vector<std::string> names;
    for (const HookCall &call : calls)
        names.push_back(call.hook);
    return names;
}

size_t TestDriver::count(const std::string &hook) const
{
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const HookCall &call) { return call.hook == hook; }));
}

// Keeps the pointer without copying the table, so the caller's personality has to stay alive.
void UsePersonality(const DriverPersonality *personality) { g_personality = personality; }
const DriverPersonality *CurrentPersonality() { return g_personality; }

NTSTATUS TestAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    return FrameworkAddDevice(g_personality, DriverObject, PhysicalDeviceObject);
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    record("DriverEntry");
    TestDriver *driver = TestDriver::currentOrNull();
    // Works without a TestDriver as well and then succeeds.
    return driver != nullptr ? driver->driverEntryStatus : STATUS_SUCCESS;
}

NTSTATUS TestPnpHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    record("Pnp", DeviceObject, Irp);
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        context->PnpState = PNP_STATE_STARTED;
        context->NotStarted = 0;
        // The device is opened before the held IRPs are released, so that they meet a device that
        // accepts them. The start itself is completed here and does not reach the lower driver.
        context->IoState = IO_STATE_ACCEPT;
        ReleaseHeldIrps(DeviceObject);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    case IRP_MN_SURPRISE_REMOVAL:
        // Refusal is set before the held IRPs are released, so they are turned away instead of
        // being started on a device that is gone.
        context->IoState = IO_STATE_REJECT;
        context->PnpState = PNP_STATE_SURPRISE_REMOVED;
        context->UsbRequestsRefused = 1;
        DeleteDeviceNames(context);
        ReleaseHeldIrps(DeviceObject);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, Irp);
    case IRP_MN_REMOVE_DEVICE: {
        // This reference keeps the count up while the held IRPs are let go. It is dropped again
        // before the wait, which would otherwise wait for it.
        AcquireIoReference(context);
        context->IoState = IO_STATE_REJECT;
        context->PnpState = PNP_STATE_REMOVING;
        ReleaseHeldIrps(DeviceObject);
        ReleaseIoReference(context);
        WaitForIoDrain(context);
        NTSTATUS status = StopAndPassDown(DeviceObject, Irp);
        // The last write to the context, since DestroyDevice takes the device away. The status is
        // held in a local variable for the same reason.
        context->PnpState = PNP_STATE_REMOVED;
        DestroyDevice(DeviceObject);
        return status;
    }
    default:
        return PassDown(context, Irp);
    }
}

DriverPersonality FullTestPersonality()
{
    // Slots not assigned below stay null. The begin and end words frame the table.
    DriverPersonality p{};
    p.BeginWord = PERSONALITY_BEGIN_WORD;
    p.DriverEntry = TestDriverEntry;
    p.AddDevice = TestAddDevice;
    p.DriverContextCreated = DriverContextCreated;
    p.DriverContextDestroyed = DriverContextDestroyed;
    p.DeviceAdded = DeviceAdded;
    p.DeviceRemoved = DeviceRemoved;
    p.DeviceStarted = DeviceStarted;
    p.DeviceStop = DeviceStop;
    p.PreRemove = PreRemove;
    p.Configure = Configure;
    p.LinkNameTemplate = L"\\DosDevices\\tqtest###";
    p.DeviceNameTemplate = L"\\Device\\tqtest###";
    p.DeviceType = FILE_DEVICE_UNKNOWN;
    p.Create = Handler;
    p.Close = Handler;
    p.Cleanup = Handler;
    p.DeviceControl = Handler;
    p.InternalDeviceControl = Handler;
    p.PnpLegacy = TestPnpHandler;
    p.Read = Handler;
    p.Write = Handler;
    p.QueryInformation = Handler;
    p.SetInformation = Handler;
    p.PowerLegacy = FrameworkPowerLegacy;
    p.Power = FrameworkPower;
    p.Pnp = TestPnpHandler;
    p.SystemControl = Handler;
    p.FlushBuffers = Handler;
    p.Information = &TestDriverInfo;
    p.EndWord = PERSONALITY_END_WORD;
    return p;
}

// Hooks a test can put into the optional slots.
NTSTATUS TestCreateLinkHook(PDEVICE_OBJECT dev) { return CreateLink(dev); }
VOID TestDeleteNamesHook(PDEVICE_OBJECT dev) { DeleteNames(dev); }

} // namespace tq58::test
