#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
# Only packages that are missing are installed, so a prepared machine pays
# nothing.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev googletest
          g++-mingw-w64-x86-64 mingw-w64-x86-64-dev binutils-mingw-w64-x86-64)
if [ "${TQ58_SKIP_WINDOWS:-0}" = 1 ]; then
  packages=(cmake ninja-build g++ libgtest-dev libgmock-dev googletest)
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
