// A bulk URB through the hub PDO to the scriptable device and back, with no
// latency: the device has a message waiting and the IN transfer takes it.
#include "bench_machine.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "kernel_api.h"
#include "scriptable/scriptable_device.h"
#include "usb/host_controller.h"

namespace tq58::bench {
namespace {

namespace desc = devices::descriptors;

constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;
constexpr ULONG kMessageBytes = 64;

struct Completion {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};

NTSTATUS recordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *completion = static_cast<Completion *>(context);
    completion->done = true;
    completion->status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one URB to the PDO and lets the machine run until it is back.
NTSTATUS submitAndWait(sim::Machine &machine, PDEVICE_OBJECT pdo, PURB urb)
{
    Completion completion;
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, recordCompletion, &completion, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, irp);
    if (!completion.done)
        machine.runUntil([&] { return completion.done; }, std::chrono::seconds(1));
    IoFreeIrp(irp);
    return completion.done ? completion.status : STATUS_IO_TIMEOUT;
}

// Selects the device's one configuration; returns the bulk IN pipe.
USBD_PIPE_HANDLE selectConfiguration(sim::Machine &machine, PDEVICE_OBJECT pdo, std::vector<uint8_t> &configuration)
{
    auto *descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    const size_t size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 2);
    // Never smaller than a URB, so that the union reads in bounds.
    std::vector<uint64_t> storage(std::max(size, sizeof(URB)) / 8 + 1, 0);
    auto *urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), descriptor);
    PUSBD_INTERFACE_INFORMATION interface = &urb->UrbSelectConfiguration.Interface;
    interface->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(2));
    interface->InterfaceNumber = 0;
    interface->AlternateSetting = 0;
    for (unsigned i = 0; i < 2; ++i)
        interface->Pipes[i].MaximumTransferSize = 4096;
    if (!NT_SUCCESS(submitAndWait(machine, pdo, urb)))
        return nullptr;
    for (unsigned i = 0; i < interface->NumberOfPipes; ++i)
        if (interface->Pipes[i].EndpointAddress == kBulkIn)
            return interface->Pipes[i].PipeHandle;
    return nullptr;
}

void BM_BulkUrbRoundTrip(benchmark::State &state)
{
    sim::Machine machine(benchMachineOptions());
    std::vector<uint8_t> configuration =
        desc::configuration(1, {desc::interface(0, 0, 2, 0xFF), desc::endpoint(kBulkIn, USB_ENDPOINT_TYPE_BULK, 64),
                                desc::endpoint(kBulkOut, USB_ENDPOINT_TYPE_BULK, 64)});
    auto device = std::make_shared<devices::ScriptableDevice>(desc::device(0x1B3C, 0x7E57, 0x0100),
                                                              std::vector<std::vector<uint8_t>>{configuration});
    auto &controller = machine.component<usb::HostController>();
    controller.setLatency(sim::Duration(0));
    const uint32_t port = controller.connect(device);
    PDEVICE_OBJECT pdo = controller.pdo(port);
    machine.runUntilIdle();
    USBD_PIPE_HANDLE in = selectConfiguration(machine, pdo, configuration);
    if (in == nullptr) {
        state.SkipWithError("the configuration was not selected");
        return;
    }
    const std::vector<uint8_t> message(kMessageBytes, 0x5A);
    uint8_t buffer[kMessageBytes];
    URB urb{};
    PoolAllocationCounter allocations(machine);
    for (auto _ : state) {
        device->pushIn(kBulkIn, message);
        UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), in, buffer,
                                               nullptr, kMessageBytes, USBD_TRANSFER_DIRECTION_IN, nullptr);
        if (!NT_SUCCESS(submitAndWait(machine, pdo, &urb))) {
            state.SkipWithError("the bulk transfer failed");
            break;
        }
        // The log of every transfer would otherwise grow with the run.
        controller.clearTransferLog();
    }
    allocations.report(state);
    controller.disconnect(port);
    machine.runUntilIdle();
}
BENCHMARK(BM_BulkUrbRoundTrip);

} // namespace
} // namespace tq58::bench
