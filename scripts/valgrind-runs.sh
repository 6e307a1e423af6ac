#!/usr/bin/env bash
# Runs the program under valgrind memcheck: one successful run and failing
# runs at the CA settings (-37), the CA key (-69 after -106) and the pass
# phrase of an encrypted CA key with no terminal (-68). Each must end with
# its own status and show no memory error and nothing definitely or
# indirectly lost. scripts/test.sh runs it in its linux suite.
# Usage: scripts/valgrind-runs.sh [BUILD_DIR]   (a build without sanitizers;
#        default build, configured with the preset linux and built here when
#        it has no program)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
if [ ! -x "$build/kelvo_certificates" ]; then
  # shellcheck source=jobs.sh
  source "$root/scripts/jobs.sh"
  cmake --preset linux -S "$root" -B "$build" >/dev/null
  cmake --build "$build" -j"$jobs" --target kelvo_certificates >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out"
cp "$build/kelvo_certificates" "$work/"
"$root/scripts/make-dev-ca.sh" "$work/good.conf" "$work/ca" >/dev/null
"$root/scripts/make-dev-ca.sh" "$work/encrypted.conf" "$work/ca" valgrind-phrase >/dev/null
openssl genrsa -out "$work/other.key" 2048 2>/dev/null
{
  grep '^ca_certificate' "$work/good.conf"
  echo "ca_private_key = $(base64 -w0 "$work/other.key")"
} >"$work/other-key.conf"
printf 'not a settings file\n' >"$work/garbage.conf"

failures=0
# check NAME SETTINGS EXPECTED_STATUS ARGS...
check() {
  local name=$1 settings=$2 expected=$3
  shift 3
  cp "$work/$settings" "$work/kelvo_certificates.conf"
  local status=0
  (cd "$work" && valgrind --quiet --error-exitcode=99 --leak-check=full \
      --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
      --log-file="$work/valgrind.log" ./kelvo_certificates "$@" </dev/null >"$work/stdout" 2>"$work/stderr") ||
    status=$?
  # Findings are the "==PID==" lines; "--PID--" lines are valgrind's notes on
  # itself (3.19 does not know the mlock2 call of libcrypto's secure heap).
  if [ "$status" -eq "$expected" ] && ! grep -q '^==' "$work/valgrind.log"; then
    echo "valgrind: $name: status $status, clean"
  else
    failures=$((failures + 1))
    echo "valgrind: $name: status $status (expected $expected)"
    cat "$work/valgrind.log" "$work/stderr"
  fi
}

check "success" good.conf 0 -host valgrind.example -host 10.0.0.1 -cert out/c.crt -key out/k.pem
check "garbage settings (-37)" garbage.conf $((-37 & 255)) -host valgrind.example -cert out/c.crt -key out/k.pem
check "CA key of another pair (-69)" other-key.conf $((-69 & 255)) -host valgrind.example -cert out/c.crt -key out/k.pem
check "encrypted CA key, no terminal (-68)" encrypted.conf $((-68 & 255)) -host valgrind.example -cert out/c.crt -key out/k.pem
[ "$failures" -eq 0 ]
