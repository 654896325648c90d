// The smaller I/O services drivers use: I/O work items, MDLs, and the power
// routines in their simple form.
#include <cstring>

#include "io_test_support.h"

namespace tq58::test {
namespace {

// Checks work items, MDLs and power requests by calling the kernel routines directly, without an
// application handle. Devices come from the base fixture's addLayer, which gives each one a Layer
// record in its extension and an action for the IRPs it receives. The work item test relies on
// queued work staying queued until the machine is run, while the power test parks an IRP at the
// bottom device and completes it by hand. Callbacks are captureless lambdas, so they report
// through statics, a global pointer or their context argument.
class IoServicesTest : public IoTest {};

// The item must still be queued when the driver deletes its device: in the
// fixed order of seed 0 the workers run only when the test lets them.
class IoWorkItemLifetimeTest : public IoTest {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(0); }
};

TEST_F(IoWorkItemLifetimeTest, WorkItemHoldsItsDeviceUntilTheRoutineHasRun)
{
    static PDEVICE_OBJECT ranWith;
    static KIRQL ranAt;
    // Statics keep their values when the test is repeated in one process, so the marker is reset
    // before each run.
    ranWith = nullptr;
    PDEVICE_OBJECT device = addLayer("C");
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_NE(item, nullptr);
    LONG_PTR before = objects().referenceCount(device);
    // The item is passed as its own context, which is how the routine gets the pointer it has to
    // free.
    IoQueueWorkItem(item, [](PDEVICE_OBJECT d, PVOID context) {
        ranWith = d;
        ranAt = KeGetCurrentIrql();
        IoFreeWorkItem(static_cast<PIO_WORKITEM>(context)); // freeing its own item is allowed
    }, DelayedWorkQueue, item);
    EXPECT_EQ(objects().referenceCount(device), before + 1) << "a queued item holds its device";

    // The driver deletes the device meanwhile: the memory stays for the item.
    layers_.clear();
    // addLayer constructed the record in the extension, so it is destroyed by hand while that
    // memory surely exists. With layers_ emptied first, TearDown does not destroy or delete it
    // again.
    layerOf(device).~Layer();
    IoDeleteDevice(device);
    EXPECT_TRUE(objects().isDevice(device));
    machine().runUntilIdle();
    EXPECT_EQ(ranWith, device);
    EXPECT_EQ(ranAt, PASSIVE_LEVEL);
    EXPECT_FALSE(objects().isDevice(device)) << "the item's reference was the last";
}

TEST_F(IoServicesTest, MdlDescribesTheBufferAndMapsToItsOwnAddress)
{
    alignas(PAGE_SIZE) static uint8_t buffer[3 * PAGE_SIZE];
    // Starts 8 bytes before the end of the first page, so the 16 bytes fall half in one page and
    // half in the next. That is why the expected MDL size includes two page frame numbers.
    uint8_t *start = buffer + PAGE_SIZE - 8; // spans a page boundary
    PIRP irp = IoAllocateIrp(1, FALSE);
    // With the secondary argument FALSE the MDL becomes the IRP's first one. The later call passes
    // TRUE, so its MDL is linked behind this one.
    PMDL mdl = IoAllocateMdl(start, 16, FALSE, FALSE, irp);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(irp->MdlAddress, mdl);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), start);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 16u);
    EXPECT_EQ(mdl->Size, CSHORT(sizeof(MDL) + 2 * sizeof(PFN_NUMBER)));

    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_NE(mdl->MdlFlags & MDL_PAGES_LOCKED, 0);
    auto *mapped = static_cast<uint8_t *>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    EXPECT_EQ(mapped, start);
    EXPECT_NE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
    MmUnlockPages(mdl);
    EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);

    PMDL second = IoAllocateMdl(buffer, 8, TRUE, FALSE, irp);
    EXPECT_EQ(mdl->Next, second) << "a secondary buffer is chained";
    // Fills in the MDL for memory that is always resident, so no lock or separate mapping is
    // needed and the system address is the buffer's own.
    MmBuildMdlForNonPagedPool(second);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(second, NormalPagePriority), buffer);
    // Freeing an IRP does not free its MDLs, so each one is released separately, before the IRP.
    IoFreeMdl(second);
    IoFreeMdl(mdl);
    IoFreeIrp(irp);
}

// A power IRP at the bottom of a two-device stack: the bottom completes it.
struct PowerSeen {
    int callbacks = 0;
    PDEVICE_OBJECT device = nullptr;
    UCHAR minor = 0xff;
    POWER_STATE state{};
    NTSTATUS status = 0;
};
// Lets the completion callback reach the test's local record and compare it with the context it
// was given.
PowerSeen *powerSeen;

TEST_F(IoServicesTest, RequestedPowerIrpGoesToTheTopOfTheStackAndCallsBack)
{
    PowerSeen seen;
    powerSeen = &seen;
    PDEVICE_OBJECT pdo = addLayer("C", nullptr, LayerAction::Hold);
    PDEVICE_OBJECT fdo = addLayer("A", pdo, LayerAction::Forward);
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    PIRP sent = nullptr;
    // The request names the bottom device, but the IRP enters at the top: A forwards it with a
    // completion routine and C holds it.
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d2, [](PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                                                              PVOID context, PIO_STATUS_BLOCK status) {
        ++powerSeen->callbacks;
        powerSeen->device = device;
        powerSeen->minor = minor;
        powerSeen->state = state;
        powerSeen->status = status->Status;
        EXPECT_EQ(context, powerSeen);
    }, &seen, &sent),
              STATUS_PENDING);

    PIRP held = layerOf(pdo).held;
    ASSERT_EQ(held, sent);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(held);
    EXPECT_EQ(stack->MajorFunction, IRP_MJ_POWER);
    EXPECT_EQ(stack->MinorFunction, IRP_MN_SET_POWER);
    EXPECT_EQ(stack->Parameters.Power.Type, DevicePowerState);
    EXPECT_EQ(stack->Parameters.Power.State.DeviceState, PowerDeviceD2);
    EXPECT_EQ(held->IoStatus.Status, STATUS_NOT_SUPPORTED) << "power IRPs start as not supported";
    EXPECT_EQ(seen.callbacks, 0);

    // Must come before completion, while this driver still owns the IRP and its stack location.
    PoStartNextPowerIrp(held);
    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    // Only forwarding layers log, and they do so from their completion routine, so "A" appears
    // once the IRP has travelled back up.
    EXPECT_EQ(loggedLayers(), (std::vector<std::string>{"A"})) << "the function driver saw it on its way";
    EXPECT_EQ(seen.callbacks, 1);
    EXPECT_EQ(seen.device, pdo);
    EXPECT_EQ(seen.minor, IRP_MN_SET_POWER);
    EXPECT_EQ(seen.state.DeviceState, PowerDeviceD2);
    EXPECT_EQ(seen.status, STATUS_SUCCESS);
    EXPECT_EQ(objects().liveIrpCount(), 0u);
    EXPECT_EQ(objects().referenceCount(fdo), 1) << "the top device's reference is dropped";

    // Set, query and wait-wake are the minor codes this routine accepts, so a power sequence
    // request is refused through its second parameter.
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_POWER_SEQUENCE, d2, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER_2);
}

TEST_F(IoServicesTest, SetPowerStateReturnsThePreviousState)
{
    PDEVICE_OBJECT device = addLayer("C");
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    // A new device counts as being in D0, so the first call returns D0 and the second returns the
    // D3 set here.
    EXPECT_EQ(PoSetPowerState(device, DevicePowerState, d3).DeviceState, PowerDeviceD0);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    EXPECT_EQ(PoSetPowerState(device, DevicePowerState, d0).DeviceState, PowerDeviceD3);
    // Changing the device state twice must leave the separately kept system state alone.
    EXPECT_EQ(objects().powerState(device, SystemPowerState).SystemState, PowerSystemWorking);
}

} // namespace
} // namespace tq58::test
