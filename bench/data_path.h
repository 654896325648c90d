// The data-path benchmarks share these: the 1 MiB byte pattern, the
// loop that writes it and reads it back with reads always queued, checking
// every byte, and the wall-clock throughputs of the anchors (a Linux
// pseudo-terminal pair and raw bulk URBs) that the serial port's figures are
// set against in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kernel/machine.h"
#include "kernel/scheduler.h"
#include "usb/host_controller.h"

namespace tq58::bench {

// What one iteration moves, both ways.
inline constexpr size_t kDataPathBytes = 1 << 20;
inline constexpr double kMiB = 1 << 20;

// The pattern: every byte value, in an order that does not repeat within
// the MiB, so that a lost, doubled or misplaced piece shows.
inline const std::vector<uint8_t> &DataPathPattern()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> pattern(kDataPathBytes);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16));
        return pattern;
    }();
    return bytes;
}

// Wall-clock throughput (bytes per second) of the anchors, by write size,
// as measured earlier in this run.
enum class DataPathAnchor { PseudoTerminal, RawUrbs };
inline std::map<std::pair<DataPathAnchor, size_t>, double> &DataPathAnchors()
{
    static std::map<std::pair<DataPathAnchor, size_t>, double> anchors;
    return anchors;
}

// The bus a benchmark runs on, from its second argument: 0 untimed (with
// full-speed packets), 12 full speed, 480 high speed.
struct BusSetting {
    usb::UsbSpeed speed = usb::UsbSpeed::Untimed;
    uint16_t packetSize = 64;
    double ceiling = 0; // bytes per second of bulk payload the bus carries at most
};

inline BusSetting BusSettingOf(int64_t megabitsPerSecond)
{
    switch (megabitsPerSecond) {
    case 12:
        return {usb::UsbSpeed::FullSpeed, 64, 19 * 64 * 1000.0};
    case 480:
        return {usb::UsbSpeed::HighSpeed, 512, 13 * 512 * 8000.0};
    default:
        return {};
    }
}

// With the bus timing on: "virtual MB/s", the bytes looped back per second
// of virtual time, and "bus use", the share of the bus ceiling they took
// (each byte crosses the bus twice, out and back in).
inline void ReportBusThroughput(benchmark::State &state, const BusSetting &bus, uint64_t bytes,
                                sim::Duration virtualTime)
{
    const double seconds = std::chrono::duration<double>(virtualTime).count();
    if (bus.speed == usb::UsbSpeed::Untimed || seconds <= 0)
        return;
    const double rate = static_cast<double>(bytes) / seconds;
    state.counters["virtual MB/s"] = rate / 1e6;
    state.counters["bus use"] = 2 * rate / bus.ceiling;
}

// The bulk transfers in the host controller's log; empties the log, which
// would otherwise grow with the run.
inline uint64_t TakeBulkTransfers(usb::HostController &hc)
{
    uint64_t count = 0;
    for (const auto &entry : hc.transferLog())
        count += entry.ioctl == 0 && entry.urbFunction == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ? 1 : 0;
    hc.clearTransferLog();
    return count;
}

// Measures wall-clock throughput over the iterations of one benchmark.
class WallClockThroughput {
public:
    void start() { begin_ = std::chrono::steady_clock::now(); }
    void stop(size_t bytes)
    {
        elapsed_ += std::chrono::steady_clock::now() - begin_;
        bytes_ += bytes;
    }
    double bytesPerSecond() const
    {
        const double seconds = std::chrono::duration<double>(elapsed_).count();
        return seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
    }

private:
    std::chrono::steady_clock::time_point begin_;
    std::chrono::steady_clock::duration elapsed_{};
    size_t bytes_ = 0;
};

// Sets "x pty" and "x raw URBs": this benchmark's throughput over the
// anchors' at the same write size (left out when an anchor did not run).
inline void ReportAnchorRatios(benchmark::State &state, size_t writeSize, double bytesPerSecond)
{
    const auto &anchors = DataPathAnchors();
    if (auto it = anchors.find({DataPathAnchor::PseudoTerminal, writeSize}); it != anchors.end() && it->second > 0)
        state.counters["x pty"] = bytesPerSecond / it->second;
    if (auto it = anchors.find({DataPathAnchor::RawUrbs, writeSize}); it != anchors.end() && it->second > 0)
        state.counters["x raw URBs"] = bytesPerSecond / it->second;
}

// The scheduler's counts over a stretch of a run and the bulk transfers
// it made, set as counters per MiB moved.
class SimulationCounters {
public:
    explicit SimulationCounters(sim::Machine &machine) : machine_(machine), before_(machine.scheduler().counters()) {}

    void report(benchmark::State &state, uint64_t bulkTransfers) const
    {
        const sim::SchedulerCounters &after = machine_.scheduler().counters();
        const double mebibytes = static_cast<double>(state.iterations()) * kDataPathBytes / kMiB;
        if (mebibytes <= 0)
            return;
        state.counters["bulk/MiB"] = static_cast<double>(bulkTransfers) / mebibytes;
        state.counters["DPCs/MiB"] = static_cast<double>(after.dpcs - before_.dpcs) / mebibytes;
        state.counters["hub calls/MiB"] = static_cast<double>(after.platformCalls - before_.platformCalls) / mebibytes;
        state.counters["switches/MiB"] = static_cast<double>(after.switches - before_.switches) / mebibytes;
    }

private:
    sim::Machine &machine_;
    sim::SchedulerCounters before_;
};

// Writes `bytes` through a link in writes of writeSize (up to writesInFlight
// at once) and reads them back with two reads of readSize always queued,
// comparing every byte read with what was written. A link has
//   Transfer write(std::span<const uint8_t>), Transfer read(size_t length),
// and a Transfer has done(), status(), information() and output(). Returns
// an empty string, or what went wrong. `requests` counts reads and writes.
template <typename Link>
std::string LoopBack(sim::Machine &machine, Link &link, std::span<const uint8_t> bytes, size_t writeSize,
                     size_t readSize, size_t writesInFlight, uint64_t &requests)
{
    using Transfer = typename Link::Transfer;
    struct Pending {
        Transfer transfer;
        size_t length;
    };
    std::deque<Pending> writes, reads;
    size_t written = 0, asked = 0, checked = 0;
    auto topUp = [&] {
        while (writes.size() < writesInFlight && written < bytes.size()) {
            const size_t n = std::min(writeSize, bytes.size() - written);
            writes.push_back({link.write(bytes.subspan(written, n)), n});
            written += n;
            ++requests;
        }
        while (reads.size() < 2 && asked < bytes.size()) {
            const size_t n = std::min(readSize, bytes.size() - asked);
            reads.push_back({link.read(n), n});
            asked += n;
            ++requests;
        }
    };
    topUp();
    while (checked < bytes.size()) {
        auto someDone = [&] {
            return (!writes.empty() && writes.front().transfer->done()) ||
                   (!reads.empty() && reads.front().transfer->done());
        };
        if (!someDone() && !machine.runUntil(someDone, std::chrono::seconds(60)))
            return "stalled after " + std::to_string(checked) + " bytes read back";
        while (!writes.empty() && writes.front().transfer->done()) {
            const Pending &write = writes.front();
            if (write.transfer->status() != STATUS_SUCCESS || write.transfer->information() != write.length)
                return "a write ended with status " + std::to_string(write.transfer->status()) + " after " +
                       std::to_string(write.transfer->information()) + " bytes";
            writes.pop_front();
        }
        while (!reads.empty() && reads.front().transfer->done()) {
            const Pending &read = reads.front();
            const std::vector<uint8_t> &data = read.transfer->output();
            if (read.transfer->status() != STATUS_SUCCESS)
                return "a read ended with status " + std::to_string(read.transfer->status());
            if (data.size() > read.length || checked + data.size() > bytes.size() ||
                std::memcmp(data.data(), bytes.data() + checked, data.size()) != 0)
                return "the bytes read back at " + std::to_string(checked) + " are not those written";
            checked += data.size();
            // A short read leaves its rest to the reads after it.
            asked -= read.length - data.size();
            reads.pop_front();
        }
        topUp();
    }
    return {};
}

} // namespace tq58::bench
