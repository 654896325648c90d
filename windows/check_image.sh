#!/usr/bin/env bash
# Checks one Windows image: PE32+ for x86-64, its subsystem and entry point,
# and that it imports only what it may.
#   check_image.sh driver|gui IMAGE OBJDUMP
set -euo pipefail
kind=$1 image=$2 objdump=$3
fail() { echo "FAIL $(basename "$image"): $*"; exit 1; }

headers=$("$objdump" -p "$image")
"$objdump" -f "$image" | grep -qE 'file format pei?-x86-64' || fail "not a PE image for x86-64"
grep -q 'Magic[[:space:]]*020b' <<<"$headers" || fail "not PE32+"
entry=$(awk '/AddressOfEntryPoint/ {print $2}' <<<"$headers")
[ -n "$entry" ] && [ "$((16#$entry))" -ne 0 ] || fail "no entry point"
imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$headers" | sort -u)

case $kind in
  driver)
    grep -q 'Subsystem[[:space:]]*00000001' <<<"$headers" || fail "subsystem is not native"
    # The entry point must be DriverEntry itself.
    base=$(awk '/ImageBase/ {print $2}' <<<"$headers")
    nm=${objdump%objdump}nm
    driver_entry=$("$nm" "$image" | awk '$3 == "DriverEntry" {print $1}' | head -1)
    [ -n "$driver_entry" ] || fail "no DriverEntry symbol"
    [ "$((16#$driver_entry - 16#$base))" -eq "$((16#$entry))" ] || fail "entry point is not DriverEntry"
    allowed='^(ntoskrnl\.exe|hal\.dll|usbd\.sys|tq58cm\.sys|tq58wh\.sys)$'
    # No C++ runtime: no constructor tables and no thread-local storage.
    if "$objdump" -h "$image" | awk '{print $2}' | grep -qE '^\.(ctors|dtors|tls|CRT)'; then
      fail "carries C++ runtime sections"
    fi
    ;;
  gui)
    grep -q 'Subsystem[[:space:]]*00000002' <<<"$headers" || fail "subsystem is not Windows GUI"
    allowed='^(kernel32|user32|advapi32|setupapi|msvcrt|shell32|ole32|oleaut32|version|comctl32|gdi32|newdev|cfgmgr32)\.dll$'
    "$objdump" -h "$image" | grep -q '\.rsrc' || fail "no resources"
    grep -aq 'requestedExecutionLevel' "$image" || fail "no manifest"
    ;;
  *) fail "unknown kind $kind" ;;
esac

[ -n "$imports" ] || fail "imports nothing"
while read -r dll; do
  grep -qE "$allowed" <<<"$dll" || fail "imports $dll"
done <<<"$imports"
echo "ok $(basename "$image"): $(tr '\n' ' ' <<<"$imports")"
