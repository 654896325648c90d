#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/, clang, TQ58_FUZZ=ON) and runs them.
#
#   scripts/fuzz.sh                      each target for its fixed number of
#                                        runs from its seeds (what CI runs)
#   scripts/fuzz.sh --time 600 [TARGET...] [-- LIBFUZZER_OPTION...]
#                                        each named target (all when none) for
#                                        that many seconds, keeping what it
#                                        finds in build-fuzz/fuzz/corpus/TARGET
#
# Any crash, leak or sanitizer report fails the run; the input that caused
# it is left in build-fuzz/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=""
targets=()
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) targets+=("$1"); shift ;;
  esac
done

if [ "${TQ58_SKIP_BUILD:-0}" != 1 ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ58_FUZZ=ON -DTQ58_WERROR=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
  cmake --build build-fuzz -j"$(nproc)"
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
if [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

findings=build-fuzz/fuzz/findings
mkdir -p "$findings"
status=0
# fuzz_targets.txt: name|runs|dictionary|corpus folder...
while IFS='|' read -r name runs dictionary corpus; do
  [ -n "$name" ] || continue
  if [ ${#targets[@]} -gt 0 ] && [[ ! " ${targets[*]} " =~ " $name " ]]; then
    continue
  fi
  read -r -a seeds <<<"${corpus//|/ }"
  options=(-artifact_prefix="$findings/$name-" -print_final_stats=0)
  [ -n "$dictionary" ] && options+=(-dict="$dictionary")
  if [ -n "$seconds" ]; then
    out=build-fuzz/fuzz/corpus/$name
    mkdir -p "$out"
    options+=(-max_total_time="$seconds")
  else
    # A fresh folder for what the run adds, a fixed seed: the same run
    # every time.
    out=$(mktemp -d)
    options+=(-runs="$runs" -seed=1)
  fi
  echo "== fuzz $name"
  start=$(date +%s)
  if ! build-fuzz/fuzz/"$name" "${options[@]}" "${extra[@]}" "$out" "${seeds[@]}" >"$findings/$name.log" 2>&1; then
    echo "FAILED: $name (see $findings/$name.log)"
    tail -n 60 "$findings/$name.log"
    status=1
  else
    echo "   $(grep -Eo 'Done [0-9]+ runs' "$findings/$name.log" | tail -1) in $(($(date +%s) - start)) s"
  fi
  [ -n "$seconds" ] || rm -rf "$out"
done <build-fuzz/fuzz/fuzz_targets.txt
exit $status
