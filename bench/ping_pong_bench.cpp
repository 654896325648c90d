// One round trip of two synchronization events between two logical threads,
// and the same hand-off between two OS threads as the anchor: what a switch
// of logical thread costs against what the operating system charges.
#include "bench_machine.h"

#include <atomic>
#include <semaphore>
#include <thread>

#include "kernel_api.h"

namespace tq58::bench {
namespace {

void BM_LogicalThreadPingPong(benchmark::State &state)
{
    sim::Machine machine(benchMachineOptions());
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    bool stop = false;
    sim::LogicalThread &partner = machine.spawnThread("partner", [&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            if (stop)
                return;
            KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
        }
    });
    machine.runUntilIdle();
    PoolAllocationCounter allocations(machine);
    for (auto _ : state) {
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    allocations.report(state);
    stop = true;
    KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
    machine.join(partner);
}
BENCHMARK(BM_LogicalThreadPingPong)->UseRealTime();

void BM_OsThreadPingPong(benchmark::State &state)
{
    std::binary_semaphore ping(0), pong(0);
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            ping.acquire();
            if (stop.load())
                return;
            pong.release();
        }
    });
    for (auto _ : state) {
        ping.release();
        pong.acquire();
    }
    state.counters["pool allocs/op"] = 0;
    stop = true;
    ping.release();
    partner.join();
}
BENCHMARK(BM_OsThreadPingPong)->UseRealTime();

} // namespace
} // namespace tq58::bench
