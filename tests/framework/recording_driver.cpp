/*
 * Supplies a driver for framework tests whose hooks note their calls and return statuses chosen by
 * the test. The hooks are plain functions with no link to a test object, so they find the living
 * RecordingDriver through a file-level pointer that its constructor sets and its destructor
 * clears. A test creates the recorder, keeps a table from RecordingPersonality, passes it to
 * UsePersonality before TestAddDevice runs, and reads the recorded calls afterwards. A small PnP
 * handler carries devices through start and removal with the framework's own helpers.
 */
#include "recording_driver.h"

#include <algorithm>

namespace tq58::test {

namespace {

// Not owned, and null while no recorder exists. record() accepts that, but hooks that fetch a
// status through current() need a living recorder.
RecordingDriver *g_current = nullptr;
// Not owned. TestAddDevice passes this very pointer on, so the table must outlive the devices made
// with it.
const DriverPersonality *g_personality = nullptr;

void record(const char *hook, PDEVICE_OBJECT device = nullptr, PIRP irp = nullptr)
{
    RecordingDriver *driver = RecordingDriver::currentOrNull();
    if (driver != nullptr)
        driver->record(hook, device, irp);
}

NTSTATUS DriverContextCreated(DriverContext *)
{
    record("DriverContextCreated");
    return RecordingDriver::current().driverContextCreatedStatus;
}
VOID DriverContextDestroyed(DriverContext *)
{
    record("DriverContextDestroyed");
}
NTSTATUS DeviceAdded(PDEVICE_OBJECT dev)
{
    record("DeviceAdded", dev);
    // The callback runs before the status is read, so it can still change deviceAddedStatus for
    // this same call.
    if (RecordingDriver::current().onDeviceAdded)
        RecordingDriver::current().onDeviceAdded(dev);
    return RecordingDriver::current().deviceAddedStatus;
}
VOID DeviceRemoved(PDEVICE_OBJECT dev)
{
    record("DeviceRemoved", dev);
}
NTSTATUS DeviceStarted(PDEVICE_OBJECT dev)
{
    record("DeviceStarted", dev);
    return RecordingDriver::current().startedStatus;
}
NTSTATUS DeviceStop(PDEVICE_OBJECT dev)
{
    record("DeviceStop", dev);
    return RecordingDriver::current().stopStatus;
}
// The flag is turned into two different names, so a test can check the outcome from hookNames()
// alone.
VOID RemoveQueryOutcome(PDEVICE_OBJECT dev, UCHAR accepted)
{
    record(accepted ? "RemoveQueryAccepted" : "RemoveQueryCancelled", dev);
}
VOID StopQueryOutcome(PDEVICE_OBJECT dev, UCHAR accepted)
{
    record(accepted ? "StopQueryAccepted" : "StopQueryCancelled", dev);
}
VOID SurpriseRemoval(PDEVICE_OBJECT dev)
{
    record("SurpriseRemoval", dev);
    DeleteDeviceNames(GetDeviceContext(dev));
}
VOID PreRemove(PDEVICE_OBJECT dev)
{
    record("PreRemove", dev);
}
NTSTATUS CreateLink(PDEVICE_OBJECT dev)
{
    record("CreateLink", dev);
    return RecordingDriver::current().createLinkStatus;
}
VOID DeleteNames(PDEVICE_OBJECT dev)
{
    record("DeleteNames", dev);
}
NTSTATUS Configure(PDEVICE_OBJECT dev)
{
    record("Configure", dev);
    return RecordingDriver::current().configureStatus;
}

// Serves many request types, and either completes the IRP with the chosen status or keeps it for
// the test. onHandler runs first and may still set keepIrps or handlerStatus for this IRP, but
// must not complete it, because the code below goes on using it.
NTSTATUS Handler(PDEVICE_OBJECT dev, PIRP irp)
{
    record("Handler", dev, irp);
    RecordingDriver &driver = RecordingDriver::current();
    if (driver.onHandler)
        driver.onHandler(dev, irp);
    if (driver.keepIrps) {
        // The kernel requires the pending mark whenever STATUS_PENDING is returned. The test must
        // complete the kept IRPs itself.
        IoMarkIrpPending(irp);
        driver.keptIrps.push_back(irp);
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = driver.handlerStatus;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returned from the recorder, since the IRP may no longer exist once it has been completed.
    return driver.handlerStatus;
}

// The lower driver gets the same stack location and no completion routine is set, so the IRP must
// not be touched after this call.
NTSTATUS PassDown(DeviceContext *context, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(context->LowerDeviceObject, irp);
}

} // namespace

const GUID TestInterfaceClassA = {0x6bafc5d1, 0xedf0, 0x417e, {0x8e, 0x85, 0xea, 0x89, 0xd1, 0x7f, 0x14, 0xcb}};
const GUID TestInterfaceClassB = {0x2430a4ac, 0x857d, 0x4a0e, {0x86, 0x50, 0x6d, 0x08, 0x80, 0xe1, 0x53, 0x88}};
static const GUID *const kTestClasses[] = {&TestInterfaceClassA, &TestInterfaceClassB};
// The 2 must match the number of entries in kTestClasses.
const PersonalityInterfaceList TestInterfaceList = {2, kTestClasses};
const DriverInfo TestDriverInfo = {DRIVER_INFO_BEGIN_WORD, &TestInterfaceList, DRIVER_INFO_END_WORD};

RecordingDriver::RecordingDriver()
{
    g_current = this;
}
RecordingDriver::~RecordingDriver()
{
    // If a newer recorder has taken over, destroying the older one must not disconnect it.
    if (g_current == this)
        g_current = nullptr;
}
RecordingDriver &RecordingDriver::current()
{
    return *g_current;
}
RecordingDriver *RecordingDriver::currentOrNull()
{
    return g_current;
}

// Copies the function codes at once, because the IRP may be completed and gone when the test
// looks. The device pointer can outlive its device, so it is fit for comparison only.
void RecordingDriver::record(const char *hook, PDEVICE_OBJECT device, PIRP irp)
{
    HookCall call;
    call.hook = hook;
    call.device = device;
    if (irp != nullptr) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        call.major = stack->MajorFunction;
        call.minor = stack->MinorFunction;
    }
    calls.push_back(call);
}

std::vector<std::string> RecordingDriver::hookNames() const
{
    std::vector<std::string> names;
    for (const HookCall &call : calls)
        names.push_back(call.hook);
    return names;
}

size_t RecordingDriver::count(const std::string &hook) const
{
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const HookCall &call) { return call.hook == hook; }));
}

void UsePersonality(const DriverPersonality *personality)
{
    g_personality = personality;
}
const DriverPersonality *CurrentPersonality()
{
    return g_personality;
}

NTSTATUS TestAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    return FrameworkAddDevice(g_personality, DriverObject, PhysicalDeviceObject);
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    record("DriverEntry");
    RecordingDriver *driver = RecordingDriver::currentOrNull();
    // Loading also succeeds without a recorder.
    return driver != nullptr ? driver->driverEntryStatus : STATUS_SUCCESS;
}

// Takes over start, surprise removal and removal, and passes other PnP requests down unchanged.
// Start is completed right here and does not reach the lower driver.
NTSTATUS StubBusPnpHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    record("Pnp", DeviceObject, Irp);
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        context->PnpState = PNP_STATE_STARTED;
        context->NotStarted = 0;
        // Set before the held IRPs are released, so that they meet a device that accepts requests.
        // The removal cases set IO_STATE_REJECT first for the opposite effect.
        context->IoState = IO_STATE_ACCEPT;
        ReleaseHeldIrps(DeviceObject);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    case IRP_MN_SURPRISE_REMOVAL:
        context->IoState = IO_STATE_REJECT;
        context->PnpState = PNP_STATE_SURPRISE_REMOVED;
        context->UsbRequestsRefused = 1;
        DeleteDeviceNames(context);
        ReleaseHeldIrps(DeviceObject);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, Irp);
    case IRP_MN_REMOVE_DEVICE: {
        // Keeps the I/O count up while held IRPs are released. It has to be given back before
        // WaitForIoDrain, which would otherwise wait for this reference too.
        AcquireIoReference(context);
        context->IoState = IO_STATE_REJECT;
        context->PnpState = PNP_STATE_REMOVING;
        ReleaseHeldIrps(DeviceObject);
        ReleaseIoReference(context);
        WaitForIoDrain(context);
        NTSTATUS status = StopAndPassDown(DeviceObject, Irp);
        context->PnpState = PNP_STATE_REMOVED;
        // Comes last because the context goes with the device; the status was saved in a local
        // beforehand.
        DestroyDevice(DeviceObject);
        return status;
    }
    default:
        return PassDown(context, Irp);
    }
}

// Starts from an empty table, so slots not set here, such as those for creating links and deleting
// names, stay unused until a test fills them.
DriverPersonality RecordingPersonality()
{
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
    p.RemoveQueryOutcome = RemoveQueryOutcome;
    p.StopQueryOutcome = StopQueryOutcome;
    p.SurpriseRemoval = SurpriseRemoval;
    p.Configure = Configure;
    p.LinkNameTemplate = L"\\DosDevices\\tqtest###";
    p.DeviceNameTemplate = L"\\Device\\tqtest###";
    p.DeviceType = FILE_DEVICE_UNKNOWN;
    // Several slots share Handler, so a test tells the requests apart by the major code in the
    // recorded call.
    p.Create = Handler;
    p.Close = Handler;
    p.Cleanup = Handler;
    p.DeviceControl = Handler;
    p.InternalDeviceControl = Handler;
    p.PnpLegacy = StubBusPnpHandler;
    p.Read = Handler;
    p.Write = Handler;
    p.QueryInformation = Handler;
    p.SetInformation = Handler;
    // Power requests go to the framework's real handlers, unlike PnP, which the small handler
    // above serves.
    p.PowerLegacy = FrameworkPowerLegacy;
    p.Power = FrameworkPower;
    p.Pnp = StubBusPnpHandler;
    p.SystemControl = Handler;
    p.FlushBuffers = Handler;
    p.Information = &TestDriverInfo;
    p.EndWord = PERSONALITY_END_WORD;
    return p;
}

// Hooks a test can put into the optional slots.
NTSTATUS TestCreateLinkHook(PDEVICE_OBJECT dev)
{
    return CreateLink(dev);
}
VOID TestDeleteNamesHook(PDEVICE_OBJECT dev)
{
    DeleteNames(dev);
}

} // namespace tq58::test
