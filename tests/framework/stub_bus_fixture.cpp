/*
 * Places the driver under test between IRPs sent by hand and a fake bus driver on a simulated
 * machine. A test makes a device with createPdo(), then calls loadDriver() and addDevice() in that
 * order, and sends requests with send() or startIrp(), whose outcomes collect in sent. What the
 * driver passes down arrives in LowerDispatch, which answers it from the settings in lower or
 * parks it until completeLowerPending() or completeWaitWake(). Dispatch and cancel routines get no
 * pointer to the test, so they reach it through current_, which allows one active fixture at a
 * time.
 */
#include "stub_bus_fixture.h"

#include <algorithm>
#include <cstring>

namespace tq58::test {

StubBusTest *StubBusTest::current_ = nullptr;

namespace {

constexpr char16_t kClassKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr char16_t kTestClassGuid[] = u"{11111111-2222-3333-4444-555555555555}";

} // namespace

// A minor of 0xFF is a wildcard that matches each minor code of the major.
size_t LowerBus::count(UCHAR major, UCHAR minor) const
{
    return static_cast<size_t>(std::count_if(received.begin(), received.end(), [&](const Received &r) {
        return r.major == major && (minor == 0xFF || r.minor == minor);
    }));
}

// The references point into machine, which therefore has to stay declared before them in the
// class: members are initialized in declaration order.
StubBusTest::StubBusTest(sim::MachineOptions options)
    : machine(std::move(options)), io(machine.component<sim::IoObjects>()), tree(machine.component<sim::DeviceTree>()),
      registry(machine.component<sim::RegistryStore>()), support(machine.component<sim::SupportDrivers>())
{
    current_ = this;
    busDriver = io.createDriverObject(u"tqtestbus", "tqtestbus");
    for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        busDriver->MajorFunction[major] = LowerDispatch;
    driver = io.createDriverObject(u"tqtest", "tqtest");
    lower.caps.Size = sizeof(DEVICE_CAPABILITIES);
    // Each system state maps to D3 at first, then the working state alone is set to D0.
    for (int s = 0; s < PowerSystemMaximum; ++s)
        lower.caps.DeviceState[s] = PowerDeviceD3;
    lower.caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
}

StubBusTest::~StubBusTest()
{
    // Leaves the pointer alone if another fixture has taken it over since.
    if (current_ == this)
        current_ = nullptr;
}

PDEVICE_OBJECT StubBusTest::createPdo()
{
    PDEVICE_OBJECT pdo = nullptr;
    // The number of earlier devices picks the names: the first is \Device\tqtestpdoA with instance
    // 0000, the second ends in B and 0001. The single digit lasts for ten devices.
    std::u16string name = u"\\Device\\tqtestpdo" + std::u16string(1, char16_t(u'A' + pdos.size()));
    UNICODE_STRING text;
    // The string borrows the buffer of name, so name must outlive the create call. Lengths are in
    // bytes and leave out the terminator.
    text.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t *>(name.c_str()));
    text.Length = USHORT(name.size() * sizeof(WCHAR));
    text.MaximumLength = text.Length;
    EXPECT_EQ(STATUS_SUCCESS, io.createDevice(busDriver, 0, &text, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo));
    // A stack below that needs two locations, so that a short IRP shows.
    pdo->StackSize = 2;
    // Done by hand because this device is not created in a driver's entry routine, after which the
    // I/O manager would clear the flag. A device still marked as initializing refuses attachments.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    sim::DeviceNode *node = nullptr;
    std::u16string index = u"000" + std::u16string(1, char16_t(u'0' + pdos.size()));
    EXPECT_EQ(STATUS_SUCCESS, tree.createNode(pdo, u"TEST\\TQTEST\\" + index, nullptr, &node));
    // driverKeyPath() appends this to the class key, which is how the registry helpers find the
    // device's values.
    node->driverKeyName = std::u16string(kTestClassGuid) + u"\\" + index;
    node->service = u"tqtest";
    pdos.push_back(pdo);
    return pdo;
}

std::u16string StubBusTest::driverKeyPath(PDEVICE_OBJECT pdo) const
{
    // Needs a device that has a node in the tree, as createPdo() gives it.
    return kClassKey + tree.findByPdo(pdo)->driverKeyName;
}

void StubBusTest::setDriverValue(PDEVICE_OBJECT pdo, const std::u16string &name, ULONG type,
                                 const std::vector<uint8_t> &data)
{
    // A failed ASSERT in a helper returns from the helper only; the test body carries on.
    ASSERT_EQ(STATUS_SUCCESS, registry.writeValue(driverKeyPath(pdo), name, type, data.data(), data.size()));
}

void StubBusTest::setDriverDword(PDEVICE_OBJECT pdo, const std::u16string &name, ULONG value)
{
    ASSERT_EQ(STATUS_SUCCESS, registry.writeDword(driverKeyPath(pdo), name, value));
}

void StubBusTest::setDriverString(PDEVICE_OBJECT pdo, const std::u16string &name, const std::u16string &text)
{
    ASSERT_EQ(STATUS_SUCCESS, registry.writeString(driverKeyPath(pdo), name, text));
}

bool StubBusTest::readDriverDword(PDEVICE_OBJECT pdo, const std::u16string &name, ULONG &value) const
{
    sim::RegistryValue stored;
    // An absent value, another type and a wrong length all give false, and value is then left as
    // it was.
    if (!NT_SUCCESS(registry.readValue(driverKeyPath(pdo), name, stored)) || stored.type != REG_DWORD ||
        stored.data.size() != sizeof(ULONG))
        return false;
    memcpy(&value, stored.data.data(), sizeof(ULONG));
    return true;
}

NTSTATUS StubBusTest::loadDriver(const DriverPersonality &p)
{
    // The framework is handed the address of this copy, so the caller's personality may be a
    // temporary. A second call overwrites the copy in place.
    personality = p;
    UsePersonality(&personality);
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\tqtest");
    return FrameworkDriverEntry(&personality, driver, &path);
}

NTSTATUS StubBusTest::addDevice(PDEVICE_OBJECT pdo)
{
    return driver->DriverExtension->AddDevice(driver, pdo);
}

PDEVICE_OBJECT StubBusTest::deviceOn(PDEVICE_OBJECT pdo) const
{
    // Looks only at the device directly above pdo and returns null if that one belongs to another
    // driver.
    PDEVICE_OBJECT above = pdo->AttachedDevice;
    return above != nullptr && above->DriverObject == driver ? above : nullptr;
}

PDEVICE_OBJECT StubBusTest::addAndStart(PDEVICE_OBJECT pdo)
{
    // EXPECT is used because ASSERT cannot return from a function with a result. If no device was
    // attached, START is skipped and the caller gets null.
    EXPECT_EQ(STATUS_SUCCESS, addDevice(pdo));
    PDEVICE_OBJECT device = deviceOn(pdo);
    if (device != nullptr) {
        EXPECT_EQ(STATUS_SUCCESS, sendPnp(device, IRP_MN_START_DEVICE).status);
    }
    return device;
}

SentIrp &StubBusTest::send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                           const std::function<void(PIO_STACK_LOCATION)> &setup, CCHAR stackSize)
{
    SentIrp &record = startIrp(device, major, minor, setup, stackSize);
    // Lets the other logical threads run until nothing is left to do. An IRP that a driver still
    // holds then shows completed as false.
    machine.runUntilIdle();
    return record;
}

SentIrp &StubBusTest::sendControl(PDEVICE_OBJECT device, UCHAR major, ULONG code)
{
    return send(device, major, 0,
                [code](PIO_STACK_LOCATION stack) { stack->Parameters.DeviceIoControl.IoControlCode = code; });
}

SentIrp &StubBusTest::startIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                               const std::function<void(PIO_STACK_LOCATION)> &setup, CCHAR stackSize,
                               bool atDispatchLevel)
{
    // A deque keeps references to its elements valid when more are appended, so callers may hold
    // on to a record while sending further IRPs.
    sent.emplace_back();
    SentIrp &record = sent.back();
    PIRP irp = IoAllocateIrp(stackSize != 0 ? stackSize : device->StackSize, FALSE);
    record.irp = irp;
    // The customary initial status for PnP requests. LowerDispatch leaves it in place for minors
    // it doesn't handle, so it comes back to the test unchanged.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    stack->DeviceObject = device;
    if (setup)
        setup(stack);
    SentIrp *target = &record;
    // The finisher frees the IRP, so after completion record.irp is good for comparing addresses
    // and not for reading. It may run before IoCallDriver returns, in which case completed is set
    // before returned.
    io.setIrpFinisher(irp, [target](PIRP done) {
        target->completed = true;
        target->status = done->IoStatus.Status;
        target->information = done->IoStatus.Information;
        IoFreeIrp(done);
    });
    KIRQL oldIrql = PASSIVE_LEVEL;
    if (atDispatchLevel)
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    record.returned = IoCallDriver(device, irp);
    if (atDispatchLevel)
        KeLowerIrql(oldIrql);
    return record;
}

void StubBusTest::completeLowerPending(NTSTATUS status)
{
    std::vector<PIRP> pending;
    // Empties the list before completing anything: a completion can make the driver send new IRPs
    // down, and those would change the vector during the loop. They stay pending for the next
    // call.
    pending.swap(lower.pending);
    for (PIRP irp : pending) {
        irp->IoStatus.Status = status;
        // The stack location and the IRP must not be touched after completion, so the next power
        // IRP is released first.
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER)
            PoStartNextPowerIrp(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    machine.runUntilIdle();
}

namespace {

VOID CancelHeldWaitWake(PDEVICE_OBJECT, PIRP irp)
{
    // A cancel routine is entered with the cancel spin lock held and must release it, at the IRQL
    // saved in the IRP, before completing the IRP.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    StubBusTest::current_->lower.waitWake = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

} // namespace

NTSTATUS StubBusTest::HoldWaitWake(LowerBus &lower, PIRP irp)
{
    IoMarkIrpPending(irp);
    lower.waitWake = irp;
    IoSetCancelRoutine(irp, CancelHeldWaitWake);
    // The IRP may have been cancelled before the routine was installed, and then nobody would call
    // it. Getting the routine back as non-null means this code owns the IRP and completes it; null
    // means that the cancel routine is already running and will do so.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        lower.waitWake = nullptr;
        irp->IoStatus.Status = STATUS_CANCELLED;
        PoStartNextPowerIrp(irp);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    // The IRP was marked pending, so this is the right answer even when it has just been completed
    // above.
    return STATUS_PENDING;
}

void StubBusTest::completeWaitWake(NTSTATUS status)
{
    PIRP irp = lower.waitWake;
    // Taking back the cancel routine decides who completes the IRP. If it is already gone,
    // cancellation has claimed the IRP and this call does nothing.
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr)
        return;
    lower.waitWake = nullptr;
    irp->IoStatus.Status = status;
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    machine.runUntilIdle();
}

NTSTATUS StubBusTest::LowerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    StubBusTest &test = *current_;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Recorded before any answer, so count() also includes requests that are kept pending.
    test.lower.received.push_back({stack->MajorFunction, stack->MinorFunction, device});
    NTSTATUS status = STATUS_SUCCESS;
    if (stack->MajorFunction == IRP_MJ_PNP) {
        switch (stack->MinorFunction) {
        case IRP_MN_QUERY_CAPABILITIES:
            if (NT_SUCCESS(test.lower.capsStatus)) {
                PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
                // The legacy record is shorter: only what the caller's
                // Size covers is written.
                USHORT size = caps->Size;
                memcpy(caps, &test.lower.caps, std::min<size_t>(size, sizeof(DEVICE_CAPABILITIES)));
                // The copy has overwritten Size with that of the stored record, so the caller's
                // own is put back.
                caps->Size = size;
            }
            status = test.lower.capsStatus;
            break;
        case IRP_MN_START_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        default:
            // A PnP minor that is not handled keeps the status it arrived with.
            status = irp->IoStatus.Status;
            break;
        }
    } else if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
               stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        *static_cast<PULONG>(stack->Parameters.Others.Argument1) = test.lower.portStatus;
        status = test.lower.portStatusResult;
    } else if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL && test.lower.internalControl) {
        status = test.lower.internalControl(irp);
    } else if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_WAIT_WAKE &&
               test.lower.holdWaitWake) {
        // Returns at once, because HoldWaitWake has parked or completed the IRP and the shared
        // completion below must not complete it again. This branch comes before lower.power, so a
        // held wait-wake never reaches that function.
        return HoldWaitWake(test.lower, irp);
    } else if (stack->MajorFunction == IRP_MJ_POWER && test.lower.power) {
        status = test.lower.power(irp);
        if (status == STATUS_PENDING) {
            IoMarkIrpPending(irp);
            test.lower.pending.push_back(irp);
            return STATUS_PENDING;
        }
        PoStartNextPowerIrp(irp);
    } else if (stack->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
    } else if (test.lower.pendRequests) {
        // PnP and power IRPs never get this far, nor do internal controls answered above;
        // pendRequests holds back only the rest.
        IoMarkIrpPending(irp);
        test.lower.pending.push_back(irp);
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the local copy, since the IRP may already be freed by the sender's finisher.
    return status;
}

size_t StubBusTest::frameworkPoolBlocks()
{
    size_t blocks = 0;
    for (ULONG tag : {FRAMEWORK_POOL_TAG, FRAMEWORK_STRING_POOL_TAG, FRAMEWORK_HISTORY_POOL_TAG})
        blocks += machine.pool().usageByTag(tag).liveBlocks;
    return blocks;
}

bool StubBusTest::linkExists(const std::u16string &link)
{
    // An empty target stands for a link that does not exist.
    return !machine.component<sim::ObjectNamespace>().linkTarget(link).empty();
}

std::u16string StubBusTest::deviceName(PDEVICE_OBJECT device)
{
    return machine.component<sim::ObjectNamespace>().deviceName(device);
}

std::vector<sim::DeviceInterfaceRecord> StubBusTest::interfacesOf(PDEVICE_OBJECT pdo)
{
    std::vector<sim::DeviceInterfaceRecord> result;
    for (const sim::DeviceInterfaceRecord &record : machine.component<sim::DeviceInterfaces>().allInterfaces())
        if (record.pdo == pdo)
            result.push_back(record);
    return result;
}

} // namespace tq58::test
