#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine, or
# only the packages named on the command line. Only packages that are missing
# are installed, so a prepared machine pays nothing.
#   install-deps.sh [PACKAGE...]
set -euo pipefail

# Wine (wine, and wine64 for the 64-bit loader) starts the driver images in
# the Windows build's checks.
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev googletest libbenchmark-dev libboost-dev
          g++-mingw-w64-x86-64 mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 wine wine64)
if [ "${TQ58_SKIP_WINDOWS:-0}" = 1 ]; then
  packages=(cmake ninja-build g++ libgtest-dev libgmock-dev googletest libbenchmark-dev libboost-dev)
fi
# The fuzz build: clang with libFuzzer and the sanitizer runtimes, and the
# symbolizer for readable reports.
packages+=(clang-14 libclang-rt-14-dev llvm-14)
if [ $# -gt 0 ]; then
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
