// The USB-stack fixture: a framework device with the recording personality on a scripted
// USB device plugged into the simulated host controller.
#include "usb_stack_fixture.h"

#include <map>

#include "kernel/device_node.h"
#include "kernel/registry_store.h"

namespace tq58::test {

namespace {

// Outcome of one read sent by sendRead: ReadDone writes it and readStatus polls it. The done flag
// marks completion separately, and TearDown also uses it to decide whether the IRP may be freed.
struct ReadState {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};
// Owns the state of each read by its IRP. The completion routine holds a raw pointer to the
// ReadState, so the entry has to stay in the map while the read is outstanding.
std::map<PIRP, std::unique_ptr<ReadState>> g_reads;

// Wakes the sendPnp call that waits on the event. Returning STATUS_MORE_PROCESSING_REQUIRED stops
// completion here, so the IRP stays with the sender, which still reads its status and frees it.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Copies the final status out and keeps the IRP allocated by stopping completion. The IRP pointer
// therefore stays usable as the map key until TearDown frees it.
NTSTATUS ReadDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *state = static_cast<ReadState *>(context);
    state->done = true;
    state->status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The lower filter: its own device object between the framework device and
// the PDO, failing the PnP minors the test chose.
std::map<UCHAR, NTSTATUS> g_failBelow;
// Status each PnP minor carried when it reached the filter, before anything below had handled it.
// A repeated minor overwrites the earlier entry.
std::map<UCHAR, NTSTATUS> g_seenBelow;
ULONG g_overstateIn = 0;

struct FilterExtension {
    PDEVICE_OBJECT lower;
};
// Deleted by the test once the framework device has detached from it.
PDEVICE_OBJECT g_filter = nullptr;

// Runs on the way back up and inflates the length of bulk or interrupt IN transfers, so the
// framework is told of more bytes than were moved: with g_overstateIn at 8, a 64-byte transfer
// reports 72. OUT transfers and other URB functions pass unchanged.
NTSTATUS OverstateInLength(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    // Completion continues past this routine, so the pending mark has to be carried to this stack
    // location by hand.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    auto *urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (NT_SUCCESS(irp->IoStatus.Status) && urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
        (urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0)
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength += g_overstateIn;
    return STATUS_SUCCESS;
}

// Handles an IRP in one of three ways: URB submissions are forwarded with a completion routine
// while overstating is on, PnP minors chosen by the test are completed here with the chosen
// status, and the rest is passed straight down.
NTSTATUS FilterDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_OBJECT lower = static_cast<FilterExtension *>(device->DeviceExtension)->lower;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL && g_overstateIn != 0 &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        // A completion routine is stored in the next stack location, so that location must be a
        // real copy. Skipping instead would overwrite the routine set by the driver above.
        IoCopyCurrentIrpStackLocationToNext(irp);
        // Called on success only. On error or cancel the I/O manager passes over the routine and
        // carries the pending mark up itself.
        IoSetCompletionRoutine(irp, OverstateInLength, nullptr, TRUE, FALSE, FALSE);
        return IoCallDriver(lower, irp);
    }
    if (stack->MajorFunction == IRP_MJ_PNP) {
        // Recorded before the failure lookup, so a minor that is made to fail is seen as well.
        g_seenBelow[stack->MinorFunction] = irp->IoStatus.Status;
        auto failure = g_failBelow.find(stack->MinorFunction);
        if (failure != g_failBelow.end()) {
            // The IRP ends here and never reaches the PDO. The status in the IRP and the return
            // value must agree.
            irp->IoStatus.Status = failure->second;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return failure->second;
        }
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// Must run before the framework's AddDevice, so that the framework device attaches on top of the
// filter and its IRPs pass through FilterDispatch.
void AttachLowerFilter(PDEVICE_OBJECT pdo)
{
    PDRIVER_OBJECT filter = sim::IoObjects::current().createDriverObject(u"tq58filter", "tq58filter");
    for (auto &entry : filter->MajorFunction)
        entry = FilterDispatch;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(filter, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    auto *extension = static_cast<FilterExtension *>(device->DeviceExtension);
    extension->lower = IoAttachDeviceToDeviceStack(device, pdo);
    ASSERT_NE(extension->lower, nullptr);
    // The I/O manager clears this flag only for devices created in DriverEntry. While it is set,
    // no other device can attach above the filter.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    g_filter = device;
}

// Does nothing when the test used no filter. IoDetachDevice takes the device underneath, which is
// why the extension's lower pointer is passed and not the filter itself.
void DeleteLowerFilter()
{
    if (g_filter == nullptr)
        return;
    IoDetachDevice(static_cast<FilterExtension *>(g_filter->DeviceExtension)->lower);
    IoDeleteDevice(g_filter);
    g_filter = nullptr;
}

const PersonalityInterfaceList NoInterfaces = {0, nullptr};
const DriverInfo StackDriverInfo = {DRIVER_INFO_BEGIN_WORD, &NoInterfaces, DRIVER_INFO_END_WORD};

} // namespace

const InterfaceClassOps VendorPlainClass = {
    INTERFACE_CLASS_OPS_BEGIN_WORD,
    0xFF,
    -1,
    -1,
    {RejectClassOperation, PlainCreateClassObject, PlainFindPipes, PlainDestroyClassObject, PlainReportPipes},
    {},
    INTERFACE_CLASS_OPS_END_WORD,
};

// Accepts a setting by its interface class alone, the same 0xFF that VendorPlainClass carries.
NTSTATUS AcceptVendorInterface(DeviceContext *, const InterfaceBinding *, AltSettingNode *setting)
{
    return setting->InterfaceDescriptor->bInterfaceClass == 0xFF ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The filter and read state is file-wide and outlives a fixture object, so it is reset for each
// test. Nothing is plugged in yet: a test can still change the personality, device or failures
// before calling plug().
void UsbStackTest::SetUp()
{
    MachineTest::SetUp();
    g_reads.clear();
    g_failBelow.clear();
    g_seenBelow.clear();
    g_overstateIn = 0;
    g_filter = nullptr;
    // The recording personality with the framework's own PnP handlers and
    // configuration, READ as its only request handler, no power handler and
    // no device interfaces.
    personality_ = RecordingPersonality();
    personality_.Configure = nullptr;
    personality_.PreRemove = nullptr;
    personality_.Create = personality_.Close = personality_.Cleanup = nullptr;
    personality_.DeviceControl = personality_.InternalDeviceControl = nullptr;
    personality_.Write = personality_.QueryInformation = personality_.SetInformation = nullptr;
    personality_.Power = personality_.PowerLegacy = nullptr;
    personality_.SystemControl = personality_.FlushBuffers = nullptr;
    personality_.Pnp = FrameworkPnp;
    personality_.PnpLegacy = FrameworkPnpLegacy;
    personality_.LinkNameTemplate = L"\\DosDevices\\tq58test###";
    personality_.DeviceNameTemplate = L"\\Device\\tq58test###";
    bindings_[0] = InterfaceBinding{&VendorPlainClass, nullptr, nullptr, nullptr, nullptr, {}};
    personality_.InterfaceBindings = bindings_;
    personality_.Information = &StackDriverInfo;
    UsePersonality(&personality_);

    useDevice(DeviceDescriptorBytes(1), {PlainDataConfiguration(1).build()});
}

void UsbStackTest::TearDown()
{
    // Removes the device if the test did not. After a fatal failure the stack may be only half
    // built, so no remove is sent.
    if (fdo_ != nullptr && !destroyed_ && !HasFatalFailure()) {
        sendPnp(IRP_MN_REMOVE_DEVICE);
    }
    // The pool counts mean something only once the framework device is gone, which sendPnp
    // determines after a remove.
    if (destroyed_) {
        DeleteLowerFilter();
        // Everything the framework allocated for the device went with it.
        EXPECT_EQ(machine().pool().usageByTag(FRAMEWORK_POOL_TAG).liveBlocks, 0u) << machine().pool().leakReport();
        EXPECT_EQ(machine().pool().usageByTag(FRAMEWORK_STRING_POOL_TAG).liveBlocks, 0u)
            << machine().pool().leakReport();
    }
    // An IRP that has not completed still belongs to the driver holding it, so only finished reads
    // are freed.
    for (auto &[irp, state] : g_reads)
        if (state->done)
            IoFreeIrp(irp);
    g_reads.clear();
    if (pdo_ != nullptr)
        ObDereferenceObject(pdo_);
    // The registered personality is a member of this fixture, so the pointer is withdrawn before
    // the object goes away.
    UsePersonality(nullptr);
    device_.reset();
    MachineTest::TearDown();
}

void UsbStackTest::useDevice(std::vector<uint8_t> deviceDescriptor, std::vector<std::vector<uint8_t>> configurations)
{
    device_ = std::make_shared<devices::ScriptableDevice>(std::move(deviceDescriptor), std::move(configurations));
}

// Takes effect only if plug() attached the lower filter. The failure stays in force for the rest
// of the test, including the remove sent by TearDown.
void UsbStackTest::failBelow(UCHAR minor, NTSTATUS status)
{
    g_failBelow[minor] = status;
}

void UsbStackTest::overstateInTransfers(ULONG extra)
{
    g_overstateIn = extra;
}

// An empty result means the minor never reached the filter, which differs from arriving with any
// particular status.
std::optional<NTSTATUS> UsbStackTest::statusSeenBelow(UCHAR minor) const
{
    auto seen = g_seenBelow.find(minor);
    return seen == g_seenBelow.end() ? std::nullopt : std::optional<NTSTATUS>(seen->second);
}

// Builds the stack from the bottom up: PDO, device node, registry values, driver entry, optional
// filter, then AddDevice. The registry values are written before any framework code runs.
void UsbStackTest::plug()
{
    port_ = hostController().connect(device_);
    pdo_ = hostController().pdo(port_);
    ASSERT_NE(pdo_, nullptr);
    // The Plug and Play manager keeps a reference on every PDO it knows.
    ObReferenceObject(pdo_);
    // The node and driver key the Plug and Play manager would have made.
    auto &tree = machine().component<sim::DeviceTree>();
    if (tree.findByPdo(pdo_) == nullptr) {
        sim::DeviceNode *node = nullptr;
        ASSERT_EQ(tree.createNode(pdo_, u"USB\\VID_1B3C&PID_0A25\\TEST", nullptr, &node), STATUS_SUCCESS);
        node->driverKeyName = u"{11111111-2222-3333-4444-666666666666}\\0000";
        node->service = u"tq58test";
    }
    // This value is added to those the test chose, so at least one value is always written under
    // the driver key.
    driverValues_.emplace_back(u"StackMarker", 1);
    for (const auto &[name, value] : driverValues_)
        ASSERT_EQ(machine().component<sim::RegistryStore>().writeValue(
                      std::u16string(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\") +
                          tree.findByPdo(pdo_)->driverKeyName,
                      name, REG_DWORD, &value, sizeof(value)),
                  STATUS_SUCCESS);
    driver_ = sim::IoObjects::current().createDriverObject(u"tq58test", "tq58test");
    UNICODE_STRING path;
    static WCHAR text[] = L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tq58test";
    path.Buffer = text;
    // Length leaves out the terminator and MaximumLength includes it: with two-byte characters,
    // L"ab" would give 4 and 6.
    path.Length = sizeof(text) - sizeof(WCHAR);
    path.MaximumLength = sizeof(text);
    ASSERT_EQ(FrameworkDriverEntry(&personality_, driver_, &path), STATUS_SUCCESS);
    if (useLowerFilter_)
        AttachLowerFilter(pdo_);
    ASSERT_EQ(addDevice(), STATUS_SUCCESS);
    // Drops the calls recorded while plugging in, so a test sees only what its own actions cause.
    recorder_.calls.clear();
}

// IoCreateDevice puts new devices at the head of the driver's list, so after a successful call the
// head is the device just made.
NTSTATUS UsbStackTest::addDevice()
{
    NTSTATUS status = driver_->DriverExtension->AddDevice(driver_, pdo_);
    fdo_ = driver_->DeviceObject;
    return status;
}

// Sends a PnP IRP and waits for its end. The fill callback runs after the major and minor codes
// are set and can add parameters.
NTSTATUS UsbStackTest::sendPnp(UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill)
{
    PDEVICE_OBJECT target = fdo_;
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    // PnP IRPs start with this status, so a minor that no driver handles comes back as not
    // supported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    if (fill)
        fill(stack);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(target, irp);
    // The event lives on this stack frame, so the function must not return before the completion
    // routine has signalled it.
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        bool present = false;
        // Looks for fdo_ in the driver's list by comparing pointers only, because the device may
        // already be deleted and must not be dereferenced.
        for (PDEVICE_OBJECT d = driver_->DeviceObject; d != nullptr; d = d->NextDevice)
            present = present || d == fdo_;
        destroyed_ = !present;
    }
    return status;
}

// Sends a zero-length read without waiting. The caller keeps the IRP as a handle for readStatus.
PIRP UsbStackTest::sendRead(NTSTATUS *status)
{
    PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_READ;
    stack->Parameters.Read.Length = 0;
    auto state = std::make_unique<ReadState>();
    IoSetCompletionRoutine(irp, ReadDone, state.get(), TRUE, TRUE, TRUE);
    // Stored before the call because the read may complete inside IoCallDriver. Moving the
    // unique_ptr leaves the state at the address already given to the completion routine.
    g_reads[irp] = std::move(state);
    *status = IoCallDriver(fdo_, irp);
    return irp;
}

NTSTATUS UsbStackTest::readStatus(PIRP irp)
{
    auto found = g_reads.find(irp);
    if (found == g_reads.end())
        return STATUS_INVALID_PARAMETER;
    return found->second->done ? found->second->status : STATUS_PENDING;
}

std::vector<usb::UsbTransferRecord> UsbStackTest::transfers(uint16_t function) const
{
    return const_cast<UsbStackTest *>(this)->hostController().transfers(port_, function);
}

// Lists the wValue of each SET_CONFIGURATION on this port in log order; selecting configuration 1
// and then unconfiguring gives {1, 0}. The request type is checked too, since class requests can
// reuse the number 0x09.
std::vector<uint16_t> UsbStackTest::setConfigurations() const
{
    std::vector<uint16_t> values;
    for (const auto &record : const_cast<UsbStackTest *>(this)->hostController().transferLog())
        if (record.port == port_ && record.control && record.setup.bRequest == 0x09 && record.setup.bmRequestType == 0)
            values.push_back(record.setup.wValue);
    return values;
}

// Positions count from zero in list order. The list is circular, so reaching the head means the
// position is past the end: with two entries, position 2 stops at the head and gives nullptr, as
// does any position in an empty list.
ConfigurationNode *UsbStackTest::configurationAt(ULONG position)
{
    PLIST_ENTRY entry = tree()->Configurations.Flink;
    for (ULONG i = 0; i < position && entry != &tree()->Configurations; ++i)
        entry = entry->Flink;
    return entry == &tree()->Configurations ? nullptr : CONTAINING_RECORD(entry, ConfigurationNode, Link);
}

InterfaceNode *UsbStackTest::interfaceAt(ConfigurationNode *node, ULONG position)
{
    PLIST_ENTRY entry = node->Interfaces.Flink;
    for (ULONG i = 0; i < position && entry != &node->Interfaces; ++i)
        entry = entry->Flink;
    return entry == &node->Interfaces ? nullptr : CONTAINING_RECORD(entry, InterfaceNode, Link);
}

AltSettingNode *UsbStackTest::settingAt(InterfaceNode *node, ULONG position)
{
    PLIST_ENTRY entry = node->AltSettings.Flink;
    for (ULONG i = 0; i < position && entry != &node->AltSettings; ++i)
        entry = entry->Flink;
    return entry == &node->AltSettings ? nullptr : CONTAINING_RECORD(entry, AltSettingNode, Link);
}

PipeNode *UsbStackTest::pipeAt(AltSettingNode *node, ULONG position)
{
    PLIST_ENTRY entry = node->Pipes.Flink;
    for (ULONG i = 0; i < position && entry != &node->Pipes; ++i)
        entry = entry->Flink;
    return entry == &node->Pipes ? nullptr : CONTAINING_RECORD(entry, PipeNode, Link);
}

// Returns the alternate setting numbers in list order, which need not match the positions
// settingAt takes.
std::vector<ULONG> UsbStackTest::settingNumbers(InterfaceNode *node)
{
    std::vector<ULONG> numbers;
    for (PLIST_ENTRY entry = node->AltSettings.Flink; entry != &node->AltSettings; entry = entry->Flink)
        numbers.push_back(CONTAINING_RECORD(entry, AltSettingNode, Link)->AlternateSetting);
    return numbers;
}

} // namespace tq58::test
