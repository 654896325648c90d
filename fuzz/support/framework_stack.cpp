/*
 * Builds one driver stack on a simulated machine, sends PnP requests to its top device and tears
 * it down again. The constructor prepares everything the driver entry and AddDevice look at, then
 * runs both; sendPnp carries a request through the stack synchronously, and the destructor undoes
 * the setup in turn and compares pool usage with the counts taken at the beginning. The small
 * personality lives in one file-wide variable that each construction overwrites, so stacks that
 * use it should live one after another.
 */
#include "framework_stack.h"

#include "fuzz_machine.h"
#include "kernel/device_node.h"
#include "kernel/io_objects.h"
#include "kernel/registry_store.h"
#include "support/support_settings.h"
#include "usb/host_controller.h"

#include "configuration.h"
#include "pnp.h"

namespace tq58::fuzz {

namespace {

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
NTSTATUS Accept(PDEVICE_OBJECT)
{
    return STATUS_SUCCESS;
}
NTSTATUS AcceptDriver(DriverContext *)
{
    return STATUS_SUCCESS;
}
VOID Ignore(PDEVICE_OBJECT) {}
VOID IgnoreDriver(DriverContext *) {}
VOID IgnoreOutcome(PDEVICE_OBJECT, UCHAR) {}
VOID DeleteNamesOnSurpriseRemoval(PDEVICE_OBJECT device)
{
    DeleteDeviceNames(GetDeviceContext(device));
}

// The status is returned from the parameter and not read back from the IRP, because the IRP no
// longer belongs to this driver once IoCompleteRequest has been called.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
NTSTATUS AcceptFileRequest(PDEVICE_OBJECT, PIRP irp)
{
    return CompleteWith(irp, STATUS_SUCCESS);
}
// Skipping the stack location hands the lower driver the same parameters this device received. No
// completion routine can be set after the skip, so the lower driver's status is returned
// untouched, STATUS_PENDING included.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(GetDeviceContext(device)->LowerDeviceObject, irp);
}
// Every major but PNP: a driver that held its PnP requests would wait for
// the CANCEL_STOP it holds.
NTSTATUS HoldEveryMajor(PDEVICE_OBJECT device)
{
    // IRP_MJ_PNP is 0x1B, so this clears bit 27 of the mask and keeps the rest of HOLD_MASK_ALL.
    GetDeviceContext(device)->HoldMaskOverride = HOLD_MASK_ALL & ~(1u << IRP_MJ_PNP);
    return STATUS_SUCCESS;
}

// The classes a handset's configuration offers: its data interfaces (CDC
// data, vendor) bind through the framework's plain interface class.
constexpr InterfaceClassOps PlainClassFor(ULONG interfaceClass)
{
    return {INTERFACE_CLASS_OPS_BEGIN_WORD,
            interfaceClass,
            -1,
            -1,
            {RejectClassOperation, PlainCreateClassObject, PlainFindPipes, PlainDestroyClassObject, PlainReportPipes},
            {},
            INTERFACE_CLASS_OPS_END_WORD};
}
const InterfaceClassOps DataClass = PlainClassFor(0x0A);
const InterfaceClassOps VendorClass = PlainClassFor(0xFF);
// The table carries no count; the entry with a null class ends it and has to stay last.
const InterfaceBinding Bindings[] = {
    {&DataClass, nullptr, nullptr, nullptr, nullptr, {}},
    {&VendorClass, nullptr, nullptr, nullptr, nullptr, {}},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};
const PersonalityInterfaceList NoInterfaces = {0, nullptr};
const DriverInfo Information = {DRIVER_INFO_BEGIN_WORD, &NoInterfaces, DRIVER_INFO_END_WORD};

// The value-initialised structure leaves each callback that is not assigned here null. Create,
// Close, Cleanup and DeviceControl are filled in only when their setting asks for them.
DriverPersonality MakePersonality(const StackSettings &settings)
{
    DriverPersonality p{};
    p.BeginWord = PERSONALITY_BEGIN_WORD;
    p.EndWord = PERSONALITY_END_WORD;
    p.AddDevice = AddDevice;
    p.DriverContextCreated = AcceptDriver;
    p.DriverContextDestroyed = IgnoreDriver;
    p.DeviceAdded = Accept;
    p.DeviceRemoved = Ignore;
    p.DeviceStarted = Accept;
    p.DeviceStop = Accept;
    p.RemoveQueryOutcome = IgnoreOutcome;
    p.StopQueryOutcome = IgnoreOutcome;
    p.SurpriseRemoval = DeleteNamesOnSurpriseRemoval;
    p.LinkNameTemplate = L"\\DosDevices\\tq58fuzz###";
    p.DeviceNameTemplate = L"\\Device\\tq58fuzz###";
    p.InterfaceBindings = Bindings;
    p.DeviceType = FILE_DEVICE_UNKNOWN;
    p.Pnp = FrameworkPnp;
    p.PnpLegacy = FrameworkPnpLegacy;
    p.Information = &Information;
    if (settings.acceptCreate) {
        p.Create = AcceptFileRequest;
        p.Close = AcceptFileRequest;
        p.Cleanup = AcceptFileRequest;
    }
    if (settings.deviceControlHandler) {
        p.DeviceControl = PassDown;
    }
    if (settings.holdEveryMajor) {
        // This replaces the Accept assigned above, so it has to come after it. Both return
        // STATUS_SUCCESS; only the mask differs.
        p.DeviceAdded = HoldEveryMajor;
    }
    return p;
}

// The framework keeps a pointer to its driver's personality.
DriverPersonality g_personality;

// Declared ahead of MakePersonality, which stores its address, and defined here because it needs
// g_personality, which is declared after that function.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    return FrameworkAddDevice(&g_personality, driver, pdo);
}

// STATUS_MORE_PROCESSING_REQUIRED stops the completion here, so the IRP stays valid for sendPnp,
// which reads its final status and frees it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The class key ends in a backslash and the driver key is relative to it. The device node gets
// only the relative part, while registry writes need the two joined.
const std::u16string kClassKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
const std::u16string kDriverKey = u"{11111111-2222-3333-4444-666666666666}\\0000";

} // namespace

FrameworkStack::FrameworkStack(sim::Machine &machine, std::shared_ptr<devices::ScriptableDevice> device,
                               const StackSettings &settings)
    : machine_(machine), device_(std::move(device))
{
    // Counted before the driver runs, so that whatever it allocates shows up as a difference in
    // the destructor.
    frameworkBlocksBefore_ = machine_.pool().usageByTag(FRAMEWORK_POOL_TAG).liveBlocks;
    stringBlocksBefore_ = machine_.pool().usageByTag(FRAMEWORK_STRING_POOL_TAG).liveBlocks;
    // The personality and the version code must both be set before FrameworkDriverEntry runs
    // below.
    g_personality = MakePersonality(settings);
    machine_.component<sim::SupportDrivers>().settings.osVersionCode = settings.osVersionCode;

    auto &hostController = machine_.component<usb::HostController>();
    port_ = hostController.connect(device_);
    pdo_ = hostController.pdo(port_);
    if (pdo_ == nullptr)
        crash("the hub made no PDO for the device");
    // The Plug and Play manager keeps a reference on every PDO it knows,
    // and has made the device's node and driver key.
    ObReferenceObject(pdo_);
    auto &tree = machine_.component<sim::DeviceTree>();
    sim::DeviceNode *node = nullptr;
    if (tree.createNode(pdo_, u"USB\\VID_1B3C&PID_0A25\\FUZZ", nullptr, &node) != STATUS_SUCCESS)
        crash("no device node for the PDO");
    // The values are written under this same key name, and before the driver entry runs, so they
    // are in place for the driver's first look at its parameters.
    node->driverKeyName = kDriverKey;
    node->service = u"tq58fuzz";
    auto &registry = machine_.component<sim::RegistryStore>();
    for (const auto &[name, value] : settings.driverValues)
        registry.writeValue(kClassKey + kDriverKey, name, REG_DWORD, &value, sizeof(value));

    driver_ = sim::IoObjects::current().createDriverObject(u"tq58fuzz", "tq58fuzz");
    static WCHAR servicePath[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tq58fuzz";
    UNICODE_STRING path;
    path.Buffer = servicePath;
    // UNICODE_STRING lengths are in bytes, and Length leaves out the terminator: the path has 60
    // characters of 2 bytes, so Length is 120 and MaximumLength 122.
    path.Length = sizeof(servicePath) - sizeof(WCHAR);
    path.MaximumLength = sizeof(servicePath);
    addStatus_ =
        FrameworkDriverEntry(settings.personality != nullptr ? settings.personality : &g_personality, driver_, &path);
    // addStatus_ keeps the driver entry's failure if there is one, and otherwise takes AddDevice's
    // result. A new device object goes to the head of the driver's list, which is why DeviceObject
    // is the one just added. After a failure fdo_ stays null, and sendPnp and remove do nothing to
    // the stack.
    if (NT_SUCCESS(addStatus_)) {
        addStatus_ = driver_->DriverExtension->AddDevice(driver_, pdo_);
        fdo_ = NT_SUCCESS(addStatus_) ? driver_->DeviceObject : nullptr;
    }
}

// The device goes first, while the driver can still handle its removal, then the driver is
// unloaded and the device unplugged.
FrameworkStack::~FrameworkStack()
{
    remove();
    if (driver_ != nullptr && driver_->DriverUnload != nullptr)
        driver_->DriverUnload(driver_);
    machine_.component<usb::HostController>().disconnect(port_);
    // Lets outstanding work run out before the PDO reference is dropped and the pool is counted; a
    // block still waiting to be freed by such work would otherwise count as left behind.
    machine_.runUntilIdle();
    // Pairs with the ObReferenceObject in the constructor.
    ObDereferenceObject(pdo_);
    expectPoolTagBalance(machine_, FRAMEWORK_POOL_TAG, frameworkBlocksBefore_, "framework records");
    expectPoolTagBalance(machine_, FRAMEWORK_STRING_POOL_TAG, stringBlocksBefore_, "framework strings");
}

NTSTATUS FrameworkStack::sendPnp(UCHAR minor)
{
    if (fdo_ == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
    // A PnP request starts out as STATUS_NOT_SUPPORTED, so one that no driver handles comes back
    // with that status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The three TRUE values call SignalDone on success, error and cancel alike. The event is on
    // this function's stack, so the function must not return before the IRP has completed.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(fdo_, irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // IoCallDriver may have returned STATUS_PENDING, so the final status is taken from the IRP.
    // fdo_ is not touched from here on, as a REMOVE_DEVICE may have deleted it.
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// Clearing fdo_ at the end makes a second call return at once, so the destructor can call this
// after a target already has.
void FrameworkStack::remove()
{
    if (fdo_ == nullptr)
        return;
    sendPnp(IRP_MN_REMOVE_DEVICE);
    // Looks for the old pointer in the driver's device list. It is only compared, never
    // dereferenced, since the object should be gone by now.
    for (PDEVICE_OBJECT d = driver_->DeviceObject; d != nullptr; d = d->NextDevice)
        if (d == fdo_)
            crash("REMOVE_DEVICE left the framework's device object");
    fdo_ = nullptr;
}

} // namespace tq58::fuzz
