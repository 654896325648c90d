// The data-path benchmarks, registered in data_path_bench.cpp in the order
// they must run: the anchors first, then the serial port set against them.
#pragma once

#include <benchmark/benchmark.h>

namespace tq58::bench {

// range(0): the write size (and read size) in bytes.
void BM_PtyDataPath(benchmark::State &state);
// range(0): the write size; range(1): the bus speed in Mbit/s (12 or 480)
// with the bus timing on, 0 for none.
void BM_RawUrbDataPath(benchmark::State &state);
void BM_SerialDataPath(benchmark::State &state);

} // namespace tq58::bench
