// 1 MiB written and read back in writes of 64 B, 4 KiB and 64 KiB: through
// a pseudo-terminal pair (the anchor), as raw bulk URBs (the simulation's
// floor) and through the serial port; then the raw URBs and the serial port
// again with the bus timing on, at full and at high speed.
#include "data_path_benchmarks.h"

namespace tq58::bench {
namespace {

constexpr int64_t kWriteSizes[] = {64, 4096, 65536};

void writeSizes(benchmark::internal::Benchmark *b, std::initializer_list<int64_t> speeds)
{
    for (int64_t speed : speeds)
        for (int64_t size : kWriteSizes)
            b->Args({size, speed});
    b->ArgNames({"write", "Mbit/s"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PtyDataPath)
    ->Arg(kWriteSizes[0])
    ->Arg(kWriteSizes[1])
    ->Arg(kWriteSizes[2])
    ->ArgName("write")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawUrbDataPath)->Apply([](benchmark::internal::Benchmark *b) { writeSizes(b, {0}); });
BENCHMARK(BM_SerialDataPath)->Apply([](benchmark::internal::Benchmark *b) { writeSizes(b, {0}); });
BENCHMARK(BM_RawUrbDataPath)->Name("BM_RawUrbDataPathOnTheBus")->Apply([](benchmark::internal::Benchmark *b) {
    writeSizes(b, {12, 480});
});
BENCHMARK(BM_SerialDataPath)->Name("BM_SerialDataPathOnTheBus")->Apply([](benchmark::internal::Benchmark *b) {
    writeSizes(b, {12, 480});
});

} // namespace
} // namespace tq58::bench
