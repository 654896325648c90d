// The machine's event trace: what ran, in order, stamped with virtual time
// and the logical thread. It holds no addresses, so the same seed gives the
// same trace in every run; tests compare traces or their hashes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/machine.h"

namespace tq58::sim {

struct TraceEvent {
    int64_t time = 0; // interrupt time, 100 ns units
    std::string thread;
    std::string text;
};

class Trace {
public:
    explicit Trace(size_t limit);

    // Any subsystem may add its own events. The text is the concatenation of
    // the parts (so hot paths need not build it when it is not kept).
    void record(std::string_view text);
    void record(std::string_view first, std::string_view second, std::string_view third = {});

    const std::vector<TraceEvent> &events() const { return events_; }
    // Covers every event ever recorded, kept or not.
    uint64_t hash() const { return hash_; }
    uint64_t count() const { return count_; }
    // One event per line: "<time> <thread>: <text>".
    std::string text(size_t from = 0) const;

    // What stamps an event: its time and thread, with the hash of the
    // thread's name (nameHash), which the thread keeps rather than hashing
    // its name on every event.
    struct Stamp {
        int64_t time = 0;
        std::string_view thread; // must outlive the call
        uint64_t threadHash = 0;
    };
    static uint64_t nameHash(std::string_view name);

    // Set by the machine: where time and thread come from.
    using StampSource = Stamp (*)(void *context);
    void setStamp(StampSource stamp, void *context)
    {
        stamp_ = stamp;
        stampContext_ = context;
    }

private:
    size_t limit_;
    std::vector<TraceEvent> events_;
    uint64_t hash_ = 1469598103934665603ULL;
    uint64_t count_ = 0;
    StampSource stamp_ = nullptr;
    void *stampContext_ = nullptr;
};

} // namespace tq58::sim
