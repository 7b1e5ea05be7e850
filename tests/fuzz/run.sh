#!/usr/bin/env bash
# `make fuzz`: runs every libFuzzer target of a fuzz build for a set time, a few at once.
#   tests/fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET PARALLEL [TARGET...]
# Inputs that make a target fail land in BUILD_DIR/crashes/<target>-crash-<sha1>; add them to
# tests/fuzz/corpus/<target>/ once the fault is fixed, so they are replayed from then on. New
# interesting inputs collect in BUILD_DIR/corpus/<target>/ and are reused by the next run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?build folder}
seconds=${2:-60}
parallel=${3:-2}
shift 3 || shift $#
targets=("$@")
if ((${#targets[@]} == 0)); then
  for exe in "$build"/tests/fuzz/fuzz_*; do [[ -x $exe ]] && targets+=("${exe##*/fuzz_}"); done
fi
((${#targets[@]})) || { echo "fuzz: no targets in $build/tests/fuzz (build the fuzz preset first)" >&2; exit 1; }
mkdir -p "$build/crashes" "$build/logs"
before=$(find "$build/crashes" -type f | sort)

run_one() {
  local t=$1 build=$2 seconds=$3
  local dict=()
  [[ -f tests/fuzz/dict/$t.dict ]] && dict=(-dict="tests/fuzz/dict/$t.dict")
  mkdir -p "$build/corpus/$t"
  if "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "${dict[@]}" -artifact_prefix="$build/crashes/$t-" "$build/corpus/$t" "tests/fuzz/corpus/$t" \
      >"$build/logs/$t.log" 2>&1; then
    echo "fuzz: $t: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$build/logs/$t.log" | awk '{print $2}') runs, no failure"
  else
    echo "fuzz: $t: FAILED, see $build/logs/$t.log"
    return 1
  fi
}
export -f run_one

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds" || status=1
new_inputs=$(comm -13 <(echo "$before") <(find "$build/crashes" -type f | sort))
if [[ -n $new_inputs ]]; then
  echo "fuzz: new failing inputs:"
  echo "$new_inputs" | sed 's/^/  /'
  status=1
fi
exit $status
