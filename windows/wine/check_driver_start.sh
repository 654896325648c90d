#!/usr/bin/env bash
# Loads every driver image under Wine, an implementation of the NT kernel that
# nobody here wrote, and starts it as a kernel service: a bad import, a
# relocation fault or a DriverEntry that fails on a real loader shows up here
# and nowhere in the simulation. See docs/windows-images.md.
#
#   check_driver_start.sh [--self-test] WORK_DIR STANDIN_DIR PROBE STUB_LIST OBJDUMP NM IMAGE...
#
# First the probe driver (PROBE) reports what the stand-in routine finders
# answer, with none and with some of them refused. Then each image starts with the stand-in support drivers (STANDIN_DIR) answering
# version codes 1 and 7, once with every routine finder refusing, and is
# stopped again; then a failing version query must make its start fail with
# the status the query returned. The routines an image imports that Wine only
# stubs must be those STUB_LIST names for it.
#
# --self-test runs the check with a version query that always fails
# (TQ58_WINE_FORCED_VERSION_STATUS) and passes only when the check fails the
# first start, as it must.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# The status the stand-ins return when a start must fail: one no kernel
# routine here returns on its own (STATUS_REVISION_MISMATCH).
failing_status=c0000059

if [ "${1:-}" = --self-test ]; then
  shift
  set +e
  output=$(TQ58_WINE_FORCED_VERSION_STATUS=$failing_status "$0" "$@" 2>&1)
  status=$?
  set -e
  image=$(basename "${*: -1}")
  if [ "$status" -eq 1 ] && grep -q "^FAIL $image: DriverEntry failed with $failing_status" <<<"$output"; then
    echo "ok: the check fails when DriverEntry fails"
    exit 0
  fi
  echo "$output"
  echo "FAIL: the check did not fail on a DriverEntry that failed (exit $status)"
  exit 1
fi

# Nothing here may wait for an answer.
exec </dev/null

work_dir=$1 standin_dir=$2 probe=$3 stub_list=$4 objdump=$5 nm=$6
shift 6
images=()
for image in "$@"; do images+=("$(readlink -f "$image")"); done
standin_dir=$(readlink -f "$standin_dir") probe=$(readlink -f "$probe") stub_list=$(readlink -f "$stub_list")
[ ${#images[@]} -gt 0 ] || { echo "FAIL: no driver images given"; exit 1; }

# A failure shows the end of the Wine log while Wine runs the drivers.
show_log=1
fail() {
  echo "FAIL $*"
  if [ "$show_log" = 1 ]; then
    echo "--- last lines of the Wine log"
    tail -n 25 "$log"
  fi
  exit 1
}

# The prefix, with the errors of Wine's kernel, loader and service manager
# in its log.
wine_debug=-all,err+ntoskrnl,err+module,err+sc,err+service,err+virtual
. "$here/wine_prefix.sh"
system32=$WINEPREFIX/drive_c/windows/system32
drivers=$system32/drivers
cp "$standin_dir/tq58cm.sys" "$standin_dir/tq58wh.sys" "$drivers/" || fail "the stand-in support drivers are missing"

# Wine's module of an imported name, as the loader finds it.
wine_module() {
  local name=${1,,}
  for candidate in "$system32/$name" "$drivers/$name"; do
    [ -f "$candidate" ] && { echo "$candidate"; return; }
  done
}

# "module routine" for each import of an image.
imports_of() {
  "$objdump" -p "$1" | awk '
    /DLL Name:/ { module = tolower($3); next }
    /^The Export Tables|^PE File Base Relocations/ { module = "" }
    module != "" && $1 ~ /^[0-9a-f]+$/ && NF == 3 { print module, $3 }'
}

# The routines an image imports that Wine only stubs: winebuild gives each
# routine its spec file names as a stub an entry point __wine_stub_<name>,
# which raises an exception when it is called.
declare -A wine_exports wine_stubs
read_wine_module() {
  local module=$1 path
  path=$(wine_module "$module")
  [ -n "$path" ] || return 1
  wine_exports[$module]=$("$objdump" -p "$path" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] \([A-Za-z_0-9@]*\)$/\1/p')
  wine_stubs[$module]=$("$nm" --defined-only "$path" | sed -n 's/^.* T __wine_stub_\(.*\)$/\1/p')
  [ -n "${wine_stubs[$module]}" ] || fail "Wine's $module names no stubs: cannot tell its stubs from its routines"
}

check_stub_imports() {
  local image=$1 base
  base=$(basename "$image")
  local found=() module routine
  while read -r module routine; do
    case $module in tq58cm.sys|tq58wh.sys) continue ;; esac
    [ -n "${wine_exports[$module]+set}" ] || read_wine_module "$module" ||
      fail "$base: imports from $module, which Wine lacks"
    grep -qx "$routine" <<<"${wine_exports[$module]}" ||
      fail "$base: imports $module!$routine, which Wine does not export"
    if grep -qx "$routine" <<<"${wine_stubs[$module]}"; then
      found+=("$module $routine")
    fi
  done < <(imports_of "$image")
  local expected actual
  expected=$(awk -v image="$base" '!/^#/ && $1 == image {print tolower($2), $3}' "$stub_list" | sort)
  actual=$(printf '%s\n' "${found[@]}" | sed '/^$/d' | sort)
  local new stale
  new=$(comm -13 <(echo "$expected") <(echo "$actual") | sed '/^$/d')
  stale=$(comm -23 <(echo "$expected") <(echo "$actual") | sed '/^$/d')
  if [ -n "$new" ]; then
    fail "$base: imports routines Wine only stubs, so no run here calls them; list them in $stub_list:
$(sed 's/^/  /' <<<"$new")"
  fi
  if [ -n "$stale" ]; then
    fail "$base: $stub_list lists routines that are no longer stubbed imports:
$(sed 's/^/  /' <<<"$stale")"
  fi
  [ -n "$actual" ] && echo "note $base: Wine only stubs $(awk '{printf "%s%s!%s", (NR > 1 ? " " : ""), $1, $2}' <<<"$actual")"
  return 0
}

show_log=0
for image in "${images[@]}"; do
  check_stub_imports "$image"
done
show_log=1

# What the stand-ins answer: VersionCode STATUS [REFUSED...].
parameters_key='HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services'
all_routines=(PoCallDriver PoStartNextPowerIrp PoRequestPowerIrp PoSetPowerState IoOpenDeviceRegistryKey
              IoRegisterDeviceInterface IoSetDeviceInterfaceState IoGetAttachedDeviceReference)
choose_answers() {
  local code=$1 status=$2
  shift 2
  local refused=""
  if [ $# -gt 0 ]; then
    # REG_MULTI_SZ as the bytes a REGEDIT4 file spells in hex.
    refused=$(printf '%s\0' "$@" | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $/,00/; s/ /,/g')
  fi
  {
    echo "REGEDIT4"
    for support in tq58cm tq58wh; do
      echo
      echo "[$parameters_key\\$support\\Parameters]"
      echo "\"VersionCode\"=dword:$(printf '%08x' "$code")"
      echo "\"VersionStatus\"=dword:$status"
      if [ -n "$refused" ]; then
        echo "\"RefusedRoutines\"=hex(7):$refused"
      else
        echo "\"RefusedRoutines\"=-"
      fi
    done
  } >"$WINEPREFIX/drive_c/answers.reg"
  wine_tool reg import 'C:\answers.reg' >>"$log" 2>&1 || fail "reg import: the stand-ins' answers were not written"
}

service_state() {
  # sc ends its lines as Windows does. An answer without a state goes to the
  # log, which a failure shows.
  local answer state
  answer=$(wine_tool sc query "$1" 2>>"$log" | tr -d '\r') || true
  state=$(awk '/STATE/ {print $4}' <<<"$answer")
  [ -n "$state" ] || echo "sc query $1: $answer" >>"$log"
  echo "$state"
}

# Starts a service; the start must succeed, or, given a status, fail with the
# status DriverEntry returned.
start_service() {
  local name=$1 base=$1.sys want=${2:-}
  local before
  before=$(wc -l <"$log")
  if wine_tool sc start "$name" >>"$log" 2>&1; then
    [ -z "$want" ] || fail "$base: started although the version query failed with $want"
    [ "$(service_state "$name")" = RUNNING ] || fail "$base: started but is not running"
    return
  fi
  local entry_status
  entry_status=$(tail -n +"$((before + 1))" "$log" |
                 sed -n "s/.*failed to create driver .*Services\\\\\\\\$name\": \\([0-9a-f]*\\)\$/\\1/p" | tail -1)
  if [ -z "$entry_status" ]; then
    fail "$base: the start failed before DriverEntry returned"
  fi
  [ -n "$want" ] || fail "$base: DriverEntry failed with $entry_status"
  [ "$entry_status" = "$want" ] || fail "$base: DriverEntry failed with $entry_status, not $want"
}

stop_service() {
  local name=$1
  wine_tool sc stop "$name" >>"$log" 2>&1 || fail "$name.sys: the stop was refused"
  for _ in $(seq 100); do
    [ "$(service_state "$name")" = STOPPED ] && return
    sleep 0.05
  done
  fail "$name.sys: did not stop"
}

create_service() {
  local image=$1 name
  name=$(basename "$image" .sys)
  cp "$image" "$drivers/" || fail "$name.sys: the image is missing"
  local code=0 state
  wine_tool sc create "$name" type= kernel start= demand binPath= "C:\\windows\\system32\\drivers\\$name.sys" \
    >>"$log" 2>&1 || code=$?
  [ "$code" = 0 ] || fail "$name.sys: the service was not created (sc create: exit code $code)"
  state=$(service_state "$name")
  [ "$state" = STOPPED ] || fail "$name.sys: the new service is ${state:-not known to sc query}, not STOPPED"
}

# The probe's DriverEntry fails with e0000000 plus a bit for each finder that
# found the kernel's routine, in the order of all_routines; the finders of
# routines that Wine's kernel lacks find nothing.
probe_status() {
  local mask=0 bit=0 routine refused=" $* "
  for routine in "${all_routines[@]}"; do
    if [[ $refused != *" $routine "* ]] &&
       grep -qx "$routine" <<<"${wine_exports[ntoskrnl.exe]}"$'\n'"${wine_exports[hal.dll]}"; then
      mask=$((mask | 1 << bit))
    fi
    bit=$((bit + 1))
  done
  printf 'e%07x' "$mask"
}
for module in ntoskrnl.exe hal.dll; do
  [ -n "${wine_exports[$module]+set}" ] || read_wine_module "$module" || fail "Wine lacks $module"
done
probe_name=$(basename "$probe" .sys)
create_service "$probe"
choose_answers 7 00000000
start_service "$probe_name" "$(probe_status)"
choose_answers 7 00000000 PoCallDriver IoGetAttachedDeviceReference
start_service "$probe_name" "$(probe_status PoCallDriver IoGetAttachedDeviceReference)"
echo "ok: the stand-in routine finders find the kernel's routines, or refuse those the check names"

entry_status=${TQ58_WINE_FORCED_VERSION_STATUS:-00000000}
for image in "${images[@]}"; do
  name=$(basename "$image" .sys)
  create_service "$image"
  choose_answers 1 "$entry_status"
  start_service "$name"
  stop_service "$name"
  choose_answers 7 "$entry_status" "${all_routines[@]}"
  start_service "$name"
  stop_service "$name"
  choose_answers 7 "$failing_status"
  start_service "$name" "$failing_status"
  echo "ok $name.sys: DriverEntry succeeds under Wine for version codes 1 and 7 and fails with the version query"
done

[ -z "$(outside_links)" ] || fail "the prefix links outside itself: $(outside_links | tr '\n' ' ')"
