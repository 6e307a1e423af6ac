#!/usr/bin/env bash
# Measures kelvo_certificates side by side with the limit program and the
# peer tools, and writes bench/RESULTS.md.
#
# Usage: bench/run.sh [RUNS]      (RUNS per command, default 100)
#
# Builds into build-bench/ (preset release: the program, the limit program
# and the preload probe) and build-bench/profile/ (preset bench-profile: no
# inlining, for the per-stage profile), creates a development CA in
# build-bench/bench-work/ca, installs missing peer tools (scripts/install-deps.sh
# bench), then hands over to bench/measure.py. Linux only. Exits non-zero,
# with the failing command's output, as soon as any run fails.
set -euo pipefail

runs=${1:-100}
case $runs in '' | *[!0-9]*) echo "usage: $0 [RUNS]" >&2; exit 2 ;; esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
profile=$build/profile
work=$build/bench-work

"$root/scripts/install-deps.sh" bench >&2
# shellcheck source=../scripts/jobs.sh
source "$root/scripts/jobs.sh"

echo "building (Release) in $build ..." >&2
cmake --preset release -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target kelvo_certificates kelvo_bench_limit kelvo_bench_probe >/dev/null
echo "building (profile, no inlining) in $profile ..." >&2
cmake --preset bench-profile -S "$root" -B "$profile" >/dev/null
cmake --build "$profile" -j"$jobs" --target kelvo_certificates >/dev/null

# The program reads its CA from beside its executable.
mkdir -p "$work"
"$root/scripts/make-dev-ca.sh" "$build/kelvo_certificates.conf" "$work/ca" >/dev/null
cp "$build/kelvo_certificates.conf" "$profile/kelvo_certificates.conf"

exec python3 "$root/bench/measure.py" --runs "$runs" --root "$root" --build "$build" \
  --profile-build "$profile" --work "$work" --results "$root/bench/RESULTS.md" \
  --command-line "bench/run.sh $runs" \
  --probe "$build/bench/libkelvo_bench_probe.so"
