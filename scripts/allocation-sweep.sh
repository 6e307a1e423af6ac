#!/usr/bin/env bash
# The full allocation-failure sweep: every allocation before and after key
# generation and every 11th inside it made to fail in turn, for each case of
# tests/hostile/allocation_sweep_test.cpp, in two shards side by side. Takes
# hours; CI runs the bounded sweep inside scripts/test-sanitized.sh instead.
# Usage: scripts/allocation-sweep.sh [BUILD_DIR] [SHARDS]
#   BUILD_DIR  sanitized build (default build-asan; configured with the preset
#              sanitized and built here)
#   SHARDS     processes side by side (default 2)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-asan}
shards=${2:-2}
# shellcheck source=jobs.sh
source "$root/scripts/jobs.sh"
cmake --preset sanitized -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target allocation_sweep >/dev/null

logs=$build/allocation-sweep
mkdir -p "$logs"
pids=()
for ((shard = 0; shard < shards; shard++)); do
  KELVO_SWEEP=full KELVO_SWEEP_SHARD=$shard/$shards nice "$build/tests/hostile/allocation_sweep" \
    >"$logs/shard-$shard.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for ((shard = 0; shard < shards; shard++)); do
  echo "shard $shard/$shards:"
  grep -E '^allocations per run|^\[ *(OK|FAILED) *\]' "$logs/shard-$shard.log" || true
done
[ "$status" -eq 0 ] || echo "failures: see $logs"
exit $status
