#!/usr/bin/env bash
# Builds the benchmark harness (when needed) and runs it: a table on the
# console and the numbers in build/bench-results.json. Arguments go to the
# harness (try --benchmark_filter=PingPong or --benchmark_repetitions=5).
set -euo pipefail
cd "$(dirname "$0")/.."
TQ58_SKIP_WINDOWS=1 scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tq58_bench -j"$(nproc)" >/dev/null
exec build/bench/tq58_bench --benchmark_out=build/bench-results.json --benchmark_out_format=json "$@"
