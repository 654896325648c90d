// The simulation's own floor: the same bytes sent as raw bulk URBs to the
// hub PDO of the echo device, with no driver stack above it;
// two OUT and two IN transfers always out, as a driver that keeps its pipes
// busy would have them.
#include <memory>

#include "bench_machine.h"
#include "data_path.h"
#include "data_path_benchmarks.h"
#include "echo_device.h"
#include "raw_usb_client.h"

namespace tq58::bench {

namespace {

// Loops the byte pattern through the echo device, each write or read being one heap-allocated
// transfer that submits its URB on construction. LoopBack drives the link: it polls done(), which
// the completion routine sets, then checks and drops the transfer and queues more. An untimed run
// leaves its throughput in DataPathAnchors, where the serial benchmark looks it up, so this one
// has to run first.
constexpr uint8_t kBulkIn = EchoDevice::kBulkIn;
constexpr uint8_t kBulkOut = EchoDevice::kBulkOut;

// One bulk transfer on an IRP of its own.
class UrbTransfer {
public:
    UrbTransfer(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, std::vector<uint8_t> buffer, bool in)
        : irp_(IoAllocateIrp(pdo->StackSize, FALSE)), buffer_(std::move(buffer)), in_(in)
    {
        // Points at the member buffer_, since the constructor's parameter has been moved from.
        // With USBD_SHORT_TRANSFER_OK an IN transfer that brings fewer bytes than asked still
        // succeeds.
        UsbBuildInterruptOrBulkTransferRequest(
            &urb_, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer_.data(), nullptr,
            static_cast<ULONG>(buffer_.size()),
            in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT, nullptr);
        SendUrb(pdo, irp_, &urb_, completion_);
    }
    ~UrbTransfer() { IoFreeIrp(irp_); }
    // The submitted request holds the addresses of urb_ and completion_, so the object must stay
    // where it was built; the link hands it out by unique_ptr, which can move without it.
    UrbTransfer(const UrbTransfer &) = delete;
    UrbTransfer &operator=(const UrbTransfer &) = delete;

    bool done() const { return completion_.done; }
    NTSTATUS status() const { return completion_.status; }
    // On completion the URB's length field holds the bytes actually moved, which LoopBack compares
    // with the length of the write.
    ULONG_PTR information() const { return urb_.UrbBulkOrInterruptTransfer.TransferBufferLength; }
    const std::vector<uint8_t> &output()
    {
        // Meaningful once done: a 4096-byte read that brought 1000 bytes shrinks to 1000, and
        // LoopBack asks for the other 3096 again.
        if (in_)
            buffer_.resize(urb_.UrbBulkOrInterruptTransfer.TransferBufferLength);
        return buffer_;
    }

private:
    PIRP irp_;
    URB urb_{};
    std::vector<uint8_t> buffer_;
    bool in_;
    UrbCompletion completion_;
};

struct RawUrbLink {
    using Transfer = std::unique_ptr<UrbTransfer>;
    PDEVICE_OBJECT pdo;
    USBD_PIPE_HANDLE in, out;
    Transfer write(std::span<const uint8_t> bytes)
    {
        return std::make_unique<UrbTransfer>(pdo, out, std::vector<uint8_t>(bytes.begin(), bytes.end()), false);
    }
    Transfer read(size_t length) { return std::make_unique<UrbTransfer>(pdo, in, std::vector<uint8_t>(length), true); }
};

} // namespace

void BM_RawUrbDataPath(benchmark::State &state)
{
    const size_t writeSize = static_cast<size_t>(state.range(0));
    const BusSetting bus = BusSettingOf(state.range(1));
    sim::Machine machine(benchMachineOptions());
    std::vector<uint8_t> configuration = EchoDevice::configurationOf(bus.packetSize);
    auto device = std::make_shared<EchoDevice>(0x7E57, bus.packetSize);
    auto &hc = machine.component<usb::HostController>();
    const uint32_t port = hc.connect(device);
    hc.setBusTiming(port, bus.speed);
    PDEVICE_OBJECT pdo = hc.pdo(port);
    machine.runUntilIdle();
    const auto pipes = SelectFirstInterface(machine, pdo, configuration, 2, static_cast<ULONG>(kDataPathBytes));
    RawUrbLink link{pdo, PipeOf(pipes, kBulkIn), PipeOf(pipes, kBulkOut)};
    // A failed selection gives an empty pipe list, for which PipeOf returns null.
    if (link.in == nullptr || link.out == nullptr) {
        state.SkipWithError("the configuration was not selected");
        return;
    }
    const std::vector<uint8_t> &bytes = DataPathPattern();
    WallClockThroughput wall;
    SimulationCounters counters(machine);
    hc.clearTransferLog();
    uint64_t requests = 0, bulkTransfers = 0;
    sim::Duration virtualTime{};
    for (auto _ : state) {
        wall.start();
        const sim::Duration start = machine.now();
        // Up to two writes are in flight; at 64 bytes each, the MiB takes 16384 of them.
        const std::string error = LoopBack(machine, link, bytes, writeSize, writeSize, 2, requests);
        virtualTime += machine.now() - start;
        wall.stop(bytes.size());
        bulkTransfers += TakeBulkTransfers(hc);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    counters.report(state, bulkTransfers);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    ReportBusThroughput(state, bus, state.iterations() * bytes.size(), virtualTime);
    // The key has no bus speed in it, so a timed run would overwrite the untimed figure for the
    // same write size.
    if (bus.speed == usb::UsbSpeed::Untimed)
        DataPathAnchors()[{DataPathAnchor::RawUrbs, writeSize}] = wall.bytesPerSecond();
    hc.disconnect(port);
    machine.runUntilIdle();
}

} // namespace tq58::bench
