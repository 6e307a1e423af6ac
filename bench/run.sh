#!/usr/bin/env bash
# Measures kelvo_certificates side by side with the limit program and the
# peer tools, and writes bench/RESULTS.md.
#
# Usage: bench/run.sh [RUNS]      (RUNS per command, default 100)
#
# Builds into build-bench/ (preset release: the program, the limit program
# and the preload probe) and build-bench/profile/ (preset bench-profile: no
# inlining, for the per-stage profile), creates a development CA in
# build-bench/bench-work/ca, installs missing peer tools with apt-get, then
# hands over to bench/measure.py. Linux only. Exits non-zero, with the
# failing command's output, as soon as any run fails.
set -euo pipefail

runs=${1:-100}
case $runs in '' | *[!0-9]*) echo "usage: $0 [RUNS]" >&2; exit 2 ;; esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
profile=$build/profile
work=$build/bench-work

# command -> Debian package
declare -A packages=(
  [mkcert]=mkcert [cfssl]=golang-cfssl [cfssljson]=golang-cfssl
  [valgrind]=valgrind [callgrind_annotate]=valgrind [openssl]=openssl
  [python3]=python3 [cmake]=cmake [/usr/bin/time]=time
  [strace]=strace
)
missing=()
for tool in "${!packages[@]}"; do
  command -v "$tool" >/dev/null || missing+=("${packages[$tool]}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  # Another apt-get or dpkg may hold the lock: wait for it.
  while pgrep -x apt-get >/dev/null || pgrep -x dpkg >/dev/null; do sleep 5; done
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2 ||
    { DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2; }
fi

echo "building (Release) in $build ..." >&2
cmake --preset release -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target kelvo_certificates kelvo_bench_limit kelvo_bench_probe >/dev/null
echo "building (profile, no inlining) in $profile ..." >&2
cmake --preset bench-profile -S "$root" -B "$profile" >/dev/null
cmake --build "$profile" -j2 --target kelvo_certificates >/dev/null

# The program reads its CA from beside its executable.
mkdir -p "$work"
"$root/scripts/make-dev-ca.sh" "$build/kelvo_certificates.conf" "$work/ca" >/dev/null
cp "$build/kelvo_certificates.conf" "$profile/kelvo_certificates.conf"

exec python3 "$root/bench/measure.py" --runs "$runs" --root "$root" --build "$build" \
  --profile-build "$profile" --work "$work" --results "$root/bench/RESULTS.md" \
  --command-line "bench/run.sh $runs" \
  --probe "$build/bench/libkelvo_bench_probe.so"
