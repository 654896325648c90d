#!/usr/bin/env bash
# Every routine the kernel-mode framework library calls must come from an
# import library of ntoskrnl.exe, HAL.dll, USBD.SYS or a support driver:
# nothing from a C or C++ runtime.
#   check_kernel_imports.sh LIBRARY NM SUPPORT_IMPORT_LIBS...
set -euo pipefail
library=$1 nm=$2; shift 2
libdir=/usr/x86_64-w64-mingw32/lib
provided=$( { for lib in "$libdir/libntoskrnl.a" "$libdir/libhal.a" "$libdir/libusbd.a" "$@"; do
                "$nm" --defined-only "$lib" 2>/dev/null; done
              "$nm" --defined-only "$library"; } | awk 'NF >= 3 {print $3}' | sed 's/^__imp_//' | sort -u)
missing=$("$nm" --undefined-only "$library" | awk 'NF >= 2 {print $2}' | sed 's/^__imp_//' | sort -u | comm -23 - <(echo "$provided"))
if [ -n "$missing" ]; then
  echo "FAIL: the framework calls routines no kernel image exports:"
  echo "$missing"
  exit 1
fi
echo "ok: the framework imports only kernel routines"
