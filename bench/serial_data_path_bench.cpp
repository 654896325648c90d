// The serial port's data path: an application writes the bytes to \\.\COM3
// one write at a time, with two reads of the write size always queued;
// through the I/O manager, the serial tests' driver and its test protocol,
// the hub and the scriptable device in loopback, and back.
#include "data_path.h"
#include "data_path_benchmarks.h"
#include "serial_port_rig.h"

namespace tq58::bench {

void BM_SerialDataPath(benchmark::State &state)
{
    const size_t writeSize = static_cast<size_t>(state.range(0));
    const BusSetting bus = BusSettingOf(state.range(1));
    SerialPortRig rig(bus.packetSize, bus.speed);
    if (!rig.error().empty()) {
        state.SkipWithError(rig.error().c_str());
        return;
    }
    sim::Machine &machine = rig.machine();
    const std::vector<uint8_t> &bytes = DataPathPattern();
    auto link = rig.link();
    uint64_t requests = 0;
    // Steady state: the first reads and writes of the port are behind us.
    std::string error = LoopBack(machine, link, std::span(bytes).first(64 * 1024), writeSize, writeSize, 1, requests);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    rig.hostController().clearTransferLog();
    WallClockThroughput wall;
    SimulationCounters counters(machine);
    const uint64_t allocationsBefore = rig.driverAllocations();
    requests = 0;
    uint64_t bulkTransfers = 0;
    sim::Duration virtualTime{};
    for (auto _ : state) {
        wall.start();
        const sim::Duration start = machine.now();
        error = LoopBack(machine, link, bytes, writeSize, writeSize, 1, requests);
        virtualTime += machine.now() - start;
        wall.stop(bytes.size());
        bulkTransfers += TakeBulkTransfers(rig.hostController());
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    const uint64_t allocations = rig.driverAllocations() - allocationsBefore;
    error = rig.overruns();
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    counters.report(state, bulkTransfers);
    if (requests > 0)
        state.counters["drv allocs/req"] = static_cast<double>(allocations) / static_cast<double>(requests);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    ReportBusThroughput(state, bus, state.iterations() * bytes.size(), virtualTime);
    if (bus.speed == usb::UsbSpeed::Untimed)
        ReportAnchorRatios(state, writeSize, wall.bytesPerSecond());
}

} // namespace tq58::bench
