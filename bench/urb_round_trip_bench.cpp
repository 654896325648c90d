// A bulk URB through the hub PDO to the scriptable device and back, with no
// latency: the device has a message waiting and the IN transfer takes it.
#include "bench_machine.h"
#include "raw_usb_client.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "kernel_api.h"
#include "scriptable/scriptable_device.h"
#include "usb/host_controller.h"

namespace tq58::bench {
namespace {

namespace desc = devices::descriptors;

// Bit 7 of an endpoint address gives the direction, so 0x81 is endpoint 1 IN and 0x02 is endpoint
// 2 OUT.
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;
// Equal to the bulk endpoints' 64-byte packet size, so each message fills exactly one packet.
constexpr ULONG kMessageBytes = 64;

void BM_BulkUrbRoundTrip(benchmark::State &state)
{
    sim::Machine machine(benchMachineOptions());
    // The interface's endpoint count of 2 has to match the two endpoint descriptors after it; the
    // loop uses only the IN one.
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
    USBD_PIPE_HANDLE in = PipeOf(SelectFirstInterface(machine, pdo, configuration, 2, 4096), kBulkIn);
    if (in == nullptr) {
        state.SkipWithError("the configuration was not selected");
        return;
    }
    const std::vector<uint8_t> message(kMessageBytes, 0x5A);
    uint8_t buffer[kMessageBytes];
    URB urb{};
    PoolAllocationCounter allocations(machine);
    for (auto _ : state) {
        // Queued before the URB is sent, so the IN transfer finds data waiting; this push is part
        // of the measured time.
        device->pushIn(kBulkIn, message);
        // Rebuilt on every pass because a completed URB comes back with its status and actual
        // transfer length written over the request's fields.
        UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), in, buffer,
                                               nullptr, kMessageBytes, USBD_TRANSFER_DIRECTION_IN, nullptr);
        if (!NT_SUCCESS(SubmitUrbAndWait(machine, pdo, &urb))) {
            state.SkipWithError("the bulk transfer failed");
            // SkipWithError does not leave the loop by itself; breaking instead of returning still
            // reaches the disconnect below.
            break;
        }
        // The log of every transfer would otherwise grow with the run.
        controller.clearTransferLog();
    }
    allocations.report(state);
    controller.disconnect(port);
    // Lets the work started by the disconnect finish while the device and machine still exist.
    machine.runUntilIdle();
}
BENCHMARK(BM_BulkUrbRoundTrip);

} // namespace
} // namespace tq58::bench
