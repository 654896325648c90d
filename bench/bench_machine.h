// What every benchmark shares: a fresh simulated machine per run, and the
// pool allocations per operation as a counter next to the time.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "kernel/machine.h"

namespace tq58::bench {

// Counts the machine's pool allocations from construction to report().
class PoolAllocationCounter {
public:
    explicit PoolAllocationCounter(sim::Machine &machine)
        : machine_(machine), before_(machine.pool().total().allocations)
    {
    }

    // Sets the counter "pool allocs/op" of the benchmark.
    void report(benchmark::State &state) const
    {
        const uint64_t allocations = machine_.pool().total().allocations - before_;
        state.counters["pool allocs/op"] =
            benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    }

private:
    sim::Machine &machine_;
    uint64_t before_;
};

// A machine as the tests get one, but whose trace keeps no events (it still
// hashes every one) and whose reports abort: a benchmark has no test to fail.
inline sim::MachineOptions benchMachineOptions()
{
    sim::MachineOptions options;
    options.traceLimit = 0;
    return options;
}

} // namespace tq58::bench
