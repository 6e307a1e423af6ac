#!/usr/bin/env bash
# Compares the program at two commits outside key generation: the time a
# run takes less the time libcrypto spends making its key, beside the limit
# program and the limit program with durable files, for a first issue (no
# files yet) and a renewal (both files replaced), with peak memory, each
# stage's share, and `-h` beside a program that only prints libcrypto's
# version. Both commits are built as release in build-bench/compare/.
#
# Usage: bench/compare.sh OLD_COMMIT [NEW_COMMIT|worktree] [RUNS]   (default: the work tree, 100 runs)
set -euo pipefail

old=${1:?usage: bench/compare.sh OLD_COMMIT [NEW_COMMIT|worktree] [RUNS]}
new=${2:-worktree}
runs=${3:-100}
root=$(cd "$(dirname "$0")/.." && pwd)
base=$root/build-bench/compare
mkdir -p "$base"

"$root/scripts/install-deps.sh" build >&2
command -v /usr/bin/time >/dev/null || "$root/scripts/install-deps.sh" test >&2
# shellcheck source=../scripts/jobs.sh
source "$root/scripts/jobs.sh"

# Builds the program of a commit (or of the work tree) into $base/<label>.
build() {
  local label=$1 commit=$2 source
  if [ "$commit" = worktree ]; then
    source=$root
  else
    source=$base/src-$label
    rm -rf "$source"
    git -C "$root" worktree add --detach -f "$source" "$commit" >/dev/null 2>&1 ||
      { mkdir -p "$source" && git -C "$root" archive "$commit" | tar -x -C "$source"; }
  fi
  cmake -S "$source" -B "$base/$label" -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF >/dev/null
  # The yardsticks and the probe come from the newer tree alone: an older
  # one may lack some of them.
  local targets=(kelvo_certificates)
  [ "$label" = new ] && targets+=(kelvo_bench_limit kelvo_bench_probe kelvo_bench_version)
  cmake --build "$base/$label" -j"$jobs" --target "${targets[@]}" >/dev/null
  [ "$commit" = worktree ] || git -C "$root" worktree remove -f "$source" >/dev/null 2>&1 || true
}
echo "building $old and $new ..." >&2
build old "$old"
build new "$new"

work=$base/work
mkdir -p "$work"
"$root/scripts/make-dev-ca.sh" "$base/old/kelvo_certificates.conf" "$work/ca" >/dev/null
cp "$base/old/kelvo_certificates.conf" "$base/new/kelvo_certificates.conf"

exec python3 "$root/bench/compare.py" --runs "$runs" --work "$work" \
  --old "$base/old/kelvo_certificates" --new "$base/new/kelvo_certificates" \
  --limit "$base/new/bench/kelvo_bench_limit" --version-program "$base/new/bench/kelvo_bench_version" --probe "$base/new/bench/libkelvo_bench_probe.so" \
  --labels "$old" "$new"
