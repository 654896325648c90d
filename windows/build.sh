#!/usr/bin/env bash
# Builds the Windows images with the mingw-w64 cross toolchain, assembles the
# driver package folder (build-windows/package) and checks the images.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=Release -DTQ58_WERROR=ON >/dev/null
cmake --build build-windows -j"$(nproc)"
ctest --test-dir build-windows --output-on-failure
echo "package: build-windows/package"
ls build-windows/package
