// An IRP sent down a stack of three devices: the upper two forward it with a
// completion routine, the bottom one completes it; the sender's completion
// routine takes it back and frees it.
#include "bench_machine.h"

#include "kernel/io_objects.h"
#include "kernel_api.h"

namespace tq58::bench {
namespace {

// Gives three devices the same dispatch routine, so a device's role comes from its extension
// alone: a null lower completes the IRP, any other value forwards it. The benchmark sends one IRP
// per iteration, and completion climbs back within the same IoCallDriver up to the sender's
// routine, which counts it.
struct Layer {
    PDEVICE_OBJECT lower = nullptr;   // null at the bottom
};

NTSTATUS passOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    // layerDispatch returns the lower driver's status unchanged, so a pending mark from below has
    // to be repeated in this layer's own stack location.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;   // completion goes on up
}

NTSTATUS layerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto *layer = static_cast<Layer *>(device->DeviceExtension);
    if (layer->lower == nullptr) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    // The completion routine is stored in the next location, so the parameters are copied there;
    // skipping the current location instead would overwrite the routine set by the caller above.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, passOnCompletion, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(layer->lower, irp);
}

NTSTATUS takeBack(PDEVICE_OBJECT, PIRP, PVOID context)
{
    ++*static_cast<int64_t *>(context);
    // Stops completion here, which leaves the IRP with the sender for IoFreeIrp.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void BM_IrpThroughThreeDeviceStack(benchmark::State &state)
{
    sim::Machine machine(benchMachineOptions());
    sim::IoObjects &io = machine.component<sim::IoObjects>();
    PDRIVER_OBJECT driver = io.createDriverObject(u"tq58bench", "tq58bench");
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        driver->MajorFunction[major] = layerDispatch;
    PDEVICE_OBJECT stack[3] = {};   // bottom first
    for (int i = 0; i < 3; ++i) {
        io.createDevice(driver, sizeof(Layer), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &stack[i]);
        auto *layer = new (stack[i]->DeviceExtension) Layer{};
        // Attaching also raises StackSize, from 1 at the bottom to 3 at the top, the number of
        // locations each IRP is allocated with.
        if (i > 0)
            layer->lower = IoAttachDeviceToDeviceStack(stack[i], stack[i - 1]);
        stack[i]->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    PDEVICE_OBJECT top = stack[2];
    int64_t completed = 0;
    PoolAllocationCounter allocations(machine);
    for (auto _ : state) {
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoSetCompletionRoutine(irp, takeBack, &completed, TRUE, TRUE, TRUE);
        benchmark::DoNotOptimize(IoCallDriver(top, irp));
        IoFreeIrp(irp);
    }
    allocations.report(state);
    if (completed != static_cast<int64_t>(state.iterations()))
        state.SkipWithError("an IRP did not come back");
    // Top first: each upper device is detached from the one below before it is deleted.
    for (int i = 2; i >= 0; --i) {
        if (i > 0)
            IoDetachDevice(stack[i - 1]);
        IoDeleteDevice(stack[i]);
    }
    io.checkDriverUnload(driver);
    io.deleteDriverObject(driver);
}
BENCHMARK(BM_IrpThroughThreeDeviceStack);

} // namespace
} // namespace tq58::bench
