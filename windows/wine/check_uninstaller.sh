#!/usr/bin/env bash
# Runs the cross-built TQ58Uninstall.exe under Wine for the switch scenarios of
# uninstaller_scenarios.txt, which the simulation runs too
# (tests/uninstall/wine_scenarios_test.cpp): each must end with the exit code
# listed, and the removal on the installed layout (uninstaller_layout.reg and
# the files listed) must leave the system as the list says. See
# docs/windows-images.md for where Wine differs from Windows.
#
#   check_uninstaller.sh WORK_DIR UNINSTALLER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# Nothing here may wait for an answer: only runs that show nothing are listed.
exec </dev/null

work_dir=$1
uninstaller=$(readlink -f "$2")
scenarios=$here/uninstaller_scenarios.txt
[ -f "$uninstaller" ] || { echo "FAIL: no uninstaller at $2"; exit 1; }

fail() {
  echo "FAIL $*"
  echo "--- last lines of the Wine log"
  tail -n 25 "$log"
  exit 1
}

# The log keeps the loader's errors, which a failure shows.
wine_debug=-all,err+module,err+virtual
. "$here/wine_prefix.sh"

# Wine reports NT 6.2 to a program whose manifest names no later system, as
# Windows 8.1 and later do; the scenarios are those of Windows 7, which
# Wine then reports as it is.
wine_tool reg add 'HKCU\Software\Wine' /v Version /d win7 /f >>"$log" 2>&1 || fail "reg add: the Windows version was not set"
# Every Windows has its RunOnce key; a fresh Wine prefix may not.
wine_tool reg add 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce' /f >>"$log" 2>&1 ||
  fail "reg add: no RunOnce key"

program_dir='C:\Program Files\TQ\Orvo K5'
# The prefix's file of a C: path. Wine finds names without regard to case;
# the Linux folders below it keep one spelling, which this follows.
unix_path() {
  local path=${1#C:\\} result=$WINEPREFIX/drive_c part found
  local IFS='\\'
  for part in $path; do
    found=$(find "$result" -mindepth 1 -maxdepth 1 -iname "$part" -print -quit 2>/dev/null)
    result=${found:-$result/$part}
  done
  echo "$result"
}
mkdir -p "$(unix_path "$program_dir")"
cp "$uninstaller" "$(unix_path "$program_dir")/TQ58Uninstall.exe"
cp "$here/uninstaller_layout.reg" "$WINEPREFIX/drive_c/layout.reg"

session_manager='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager'
lay_out_installation() {
  wine_tool reg import 'C:\layout.reg' >>"$log" 2>&1 || fail "reg import: the installed layout was not written"
  local path
  while read -r path; do
    mkdir -p "$(dirname "$(unix_path "$path")")"
    echo "laid out by the check" >"$(unix_path "$path")"
  done < <(sed -n 's/^file //p' "$scenarios" | tr -d '\r')
  wine_tool reg delete "$session_manager" /v PendingFileRenameOperations /f >>"$log" 2>&1 || true
}

# A key or value is missing only when reg says so: a query that did not run
# must not pass for a removal.
registry_has() {
  local answer code=0
  answer=$(wine_tool reg query "$@" 2>&1) || code=$?
  [ "$code" = 0 ] && return 0
  if [ "$code" = 1 ] && grep -q "Unable to find" <<<"$answer"; then
    return 1
  fi
  echo "$answer" >>"$log"
  fail "reg query $*: no answer (exit code $code)"
}
key_exists() { registry_has "$1"; }
value_exists() { registry_has "$1" /v "$2"; }
pending_deletions() {
  wine_tool reg query "$session_manager" /v PendingFileRenameOperations 2>/dev/null | tr -d '\r' |
    sed -n 's/.*REG_MULTI_SZ[[:space:]]*//p' | sed 's/\\0/\n/g' | sed -n 's/^\\??\\//p'
}

check_removal_state() {
  local kind what name line
  local pending
  pending=$(pending_deletions)
  while read -r line; do
    case $line in
      "gone key "*) key_exists "${line#gone key }" && fail "removal: the key ${line#gone key } is still there" ;;
      "gone value "*|"kept value "*)
        what=${line#* value } name=${what##* } what=${what% *}
        if [ "${line%% *}" = gone ]; then
          value_exists "$what" "$name" && fail "removal: the value $what\\$name is still there"
        else
          value_exists "$what" "$name" || fail "removal: the value $what\\$name is gone"
        fi ;;
      "gone file "*) [ ! -e "$(unix_path "${line#gone file }")" ] || fail "removal: ${line#gone file } is still there" ;;
      "kept file "*) [ -e "$(unix_path "${line#kept file }")" ] || fail "removal: ${line#kept file } is gone" ;;
      "pending "*) grep -qixF "${line#pending }" <<<"$pending" ||
                   fail "removal: ${line#pending } is not to be deleted at the restart (pending: $pending)" ;;
    esac
  done < <(grep -E '^(gone|kept|pending) ' "$scenarios" | tr -d '\r')
}

runs=0
while read -r kind rest; do
  case $kind in
    run) layout=${rest%% *} rest=${rest#* } ;;
    removal) layout=installed ;;
    *) continue ;;
  esac
  expected=${rest%% *} switches=${rest#* }
  [ "$layout" = installed ] && lay_out_installation
  set +e
  # shellcheck disable=SC2086 # the switches are words
  (cd "$(unix_path "$program_dir")" && wine "$program_dir\\TQ58Uninstall.exe" $switches >>"$log" 2>&1)
  code=$?
  set -e
  [ "$code" = "$expected" ] || fail "TQ58Uninstall.exe $switches ($layout): exit code $code, the simulation gives $expected"
  [ "$kind" = removal ] && check_removal_state
  runs=$((runs + 1))
done < <(grep -E '^(run|removal) ' "$scenarios" | tr -d '\r')
[ "$runs" -gt 0 ] || fail "no scenario in $scenarios"
echo "ok: TQ58Uninstall.exe gave the simulation's exit code in $runs scenarios under Wine"
