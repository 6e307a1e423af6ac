#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang) and runs each for a
# bounded time, starting from its committed corpus (fuzz/corpus/<fuzzer>).
# New inputs go to the build directory, never into the tree. Fails when a
# fuzzer finds a crash, a leak or a broken property; the input is kept under
# artifacts/.
# Usage: scripts/fuzz.sh [SECONDS_PER_FUZZER]   (default 30)
#   KELVO_FUZZ_BUILD  build directory (default: build-fuzz in the tree)
set -euo pipefail

seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_FUZZ_BUILD:-$root/build-fuzz}
fuzzers=(base64_fuzzer host_list_fuzzer extension_config_fuzzer ca_settings_fuzzer commit_record_fuzzer)
# shellcheck source=jobs.sh
source "$root/scripts/jobs.sh"

cmake --preset fuzz -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target "${fuzzers[@]}" >/dev/null

status=0
for fuzzer in "${fuzzers[@]}"; do
  work=$build/fuzz-work/$fuzzer
  mkdir -p "$work/corpus" "$work/artifacts"
  if nice "$build/fuzz/$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" "$root/fuzz/corpus/$fuzzer" >"$work/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    echo "$fuzzer: ${runs:-?} executions in ${seconds}s, no finding"
  else
    status=1
    echo "$fuzzer: FINDING (log $work/log, inputs in $work/artifacts)"
    tail -n 40 "$work/log"
  fi
done
exit $status
