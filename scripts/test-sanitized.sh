#!/usr/bin/env bash
# Builds everything with AddressSanitizer (leak detection included) and
# UndefinedBehaviorSanitizer, both stopping at the first finding, and runs
# the whole test suite, the bounded allocation-failure sweep included.
# Usage: scripts/test-sanitized.sh [BUILD_DIR]   (default build-asan: preset sanitized)
#   KELVO_SWEEP_RUNS  runs per allocation-sweep case (default 100)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-asan}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# shellcheck source=jobs.sh
source "$root/scripts/jobs.sh"

cmake --preset sanitized -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$jobs"
cd "$build"
ctest --output-on-failure -j"$jobs" </dev/null
