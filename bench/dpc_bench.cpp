// A DPC queued and run: queued at PASSIVE_LEVEL it runs at once, at
// DISPATCH_LEVEL.
#include "bench_machine.h"

#include "kernel_api.h"

namespace tq58::bench {
namespace {

void BM_DpcQueuedAndRun(benchmark::State &state)
{
    sim::Machine machine(benchMachineOptions());
    KDPC dpc;
    int64_t runs = 0;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<int64_t *>(context); }, &runs);
    PoolAllocationCounter allocations(machine);
    for (auto _ : state)
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    allocations.report(state);
    if (runs != static_cast<int64_t>(state.iterations()))
        state.SkipWithError("a DPC did not run");
}
BENCHMARK(BM_DpcQueuedAndRun);

} // namespace
} // namespace tq58::bench
