#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (under the default
# seed and three more, and a brief run of each benchmark), the same suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, a short run of every
# fuzz target from its seeds, and the Windows images with their header and
# import checks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
werror=ON

echo "== simulation build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ58_WERROR=$werror >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# The suites again under other default seeds: every test machine that does
# not fix its own seed takes TQ58_SEED.
for seed in 1 2 3; do
  echo "== simulation build, seed $seed"
  TQ58_SEED=$seed ctest --test-dir build --output-on-failure -j"$jobs"
done

# Each benchmark runs briefly, so that the harness keeps working; the
# figures themselves are scripts/bench.sh's business.
echo "== benchmarks (briefly, no timing checked)"
build/bench/tq58_bench --benchmark_min_time=0.01

echo "== sanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTQ58_SANITIZE=ON -DTQ58_WERROR=$werror >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== fuzz build"
scripts/fuzz.sh

if [ -x windows/build.sh ]; then
  echo "== windows build"
  windows/build.sh
fi
