#!/usr/bin/env bash
# Builds the simulation (when needed) and runs the simulator command:
# boots a simulated machine, plugs the handset in and shows the system working.
# Arguments go to tq58sim (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
TQ58_SKIP_WINDOWS=1 scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tq58sim -j"$(nproc)" >/dev/null
exec build/tools/tq58sim "$@"
