#!/usr/bin/env bash
# Sets up and runs every test suite: the Linux build (with the program's runs
# under valgrind), the sanitized build, the fuzzers for a bounded time and the
# Windows program under Wine (scripts/test-windows.sh). The builds' settings
# are presets in CMakePresets.json; JOBS sets how many jobs run side by side
# (scripts/jobs.sh). CI (.ci/run) runs this script and nothing else.
# Usage: scripts/test.sh [linux|sanitized|fuzz|windows]...  (default: all)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=jobs.sh
source "$root/scripts/jobs.sh"
suites=("${@:-linux sanitized fuzz windows}")
read -r -a suites <<<"${suites[*]}"

stamp() { printf '\n=== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }

stamp "dependencies"
groups=(build test)
[[ " ${suites[*]} " == *" windows "* ]] && groups+=(windows)
"$root/scripts/install-deps.sh" "${groups[@]}"

for suite in "${suites[@]}"; do
  start=$SECONDS
  case $suite in
    linux)
      stamp "Linux build and tests"
      cmake --preset linux -S "$root"
      cmake --build --preset linux -j"$jobs"
      (cd "$root/build" && ctest --output-on-failure -j"$jobs" </dev/null)
      "$root/scripts/valgrind-runs.sh" "$root/build"
      ;;
    sanitized)
      stamp "AddressSanitizer and UndefinedBehaviorSanitizer build and tests"
      "$root/scripts/test-sanitized.sh"
      ;;
    fuzz)
      stamp "fuzzers"
      "$root/scripts/fuzz.sh" "${KELVO_FUZZ_SECONDS:-30}"
      ;;
    windows)
      stamp "Windows program under Wine"
      "$root/scripts/test-windows.sh"
      ;;
    *) echo "test.sh: unknown suite '$suite'" >&2; exit 2 ;;
  esac
  echo "--- $suite: $((SECONDS - start)) s"
done
