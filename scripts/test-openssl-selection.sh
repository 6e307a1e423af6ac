#!/usr/bin/env bash
# Tests how scripts/build-openssl-mingw.sh chooses the libcrypto version,
# with apt-get and apt-cache replaced by stubs (no network, no build):
# the newest listed 3.5 revision whose files cannot be fetched is skipped
# with its reason, the newest fetchable (or already built) one is used and
# named, and no other series is ever taken.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
script=$root/scripts/build-openssl-mingw.sh
# An inherited prefix or offline switch would point the stubbed runs at a
# real cache and overwrite its library.
unset OSSL_MINGW_PREFIX OSSL_MINGW_OFFLINE
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
# apt-cache showsrc: one stanza per version in $FAKE_VERSIONS.
cat >"$work/bin/apt-cache" <<'EOF'
#!/usr/bin/env bash
for v in $FAKE_VERSIONS; do printf 'Package: openssl\nVersion: %s\n\n' "$v"; done
EOF
# apt-get update: $FAKE_UPDATE_RC; apt-get source openssl=V: succeeds (without
# files) only for V in $FAKE_FETCHABLE, else a 404 as the archive gives it.
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
args=()
while (($#)); do
  if [[ $1 == -o ]]; then shift 2; else args+=("$1"); shift; fi
done
case ${args[0]} in
  update) exit "${FAKE_UPDATE_RC:-0}" ;;
  source)
    v=${args[-1]#openssl=}
    echo "$v" >>"$FAKE_TRIED"
    for f in $FAKE_FETCHABLE; do [[ $f == "$v" ]] && exit 0; done
    echo "E: Failed to fetch http://deb.debian.org/debian/pool/main/o/openssl/openssl_$v.dsc  404  Not Found [IP: 192.0.2.1 80]"
    echo "E: Failed to fetch some archives."
    exit 100 ;;
  *) echo "unexpected apt-get ${args[*]}" >&2; exit 99 ;;
esac
EOF
chmod +x "$work/bin/apt-get" "$work/bin/apt-cache"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# run NAME: runs the script in a fresh cache; sets rc, out, log, tried.
run() {
  local name=$1
  export XDG_CACHE_HOME=$work/$name/cache FAKE_TRIED=$work/$name/tried TMPDIR=$work/$name/tmp
  mkdir -p "$XDG_CACHE_HOME" "$TMPDIR"
  : >"$FAKE_TRIED"
  for v in ${FAKE_CACHED:-}; do
    local prefix
    prefix=$("$script" --prefix-for "$v")
    mkdir -p "$prefix/lib" "$prefix/include/openssl"
    echo x >"$prefix/lib/libcrypto.a"
    echo x >"$prefix/include/openssl/opensslv.h"
  done
  rc=0
  PATH=$work/bin:$PATH "$script" >"$work/$name/out" 2>"$work/$name/log" </dev/null || rc=$?
  out=$(cat "$work/$name/out")
  log=$(cat "$work/$name/log")
  tried=$(tr '\n' ' ' <"$FAKE_TRIED")
  tried=${tried% }
}
expect_log() {  # case, text
  grep -qF -- "$2" <<<"$log" || fail "$1: log lacks '$2'; log:
$log"
}

listed="3.6.1-1 3.5.10-1~deb13u1 3.5.9-1~deb13u1 3.5.7-1~deb13u2 3.0.20-1~deb12u2 3.5.7-1~deb13u1"

# The newest two are listed but not served; the newest served one is built
# before: it is used, and both skipped ones are named with the reason.
FAKE_VERSIONS=$listed FAKE_FETCHABLE="3.5.7-1~deb13u2" FAKE_CACHED="3.5.7-1~deb13u2" run skip-to-cached
[[ $rc -eq 0 ]] || fail "skip-to-cached: exit status $rc"
[[ ${out##*$'\n'} == "$("$script" --prefix-for 3.5.7-1~deb13u2)" ]] || fail "skip-to-cached: prefix '$out'"
[[ $tried == "3.5.10-1~deb13u1 3.5.9-1~deb13u1" ]] || fail "skip-to-cached: fetched '$tried'"
expect_log skip-to-cached "newest first: 3.5.10-1~deb13u1 3.5.9-1~deb13u1 3.5.7-1~deb13u2 3.5.7-1~deb13u1"
expect_log skip-to-cached "skipping openssl 3.5.10-1~deb13u1: its source files could not be fetched whole (Failed to fetch http://deb.debian.org/debian/pool/main/o/openssl/openssl_3.5.10-1~deb13u1.dsc  404  Not Found)"
expect_log skip-to-cached "skipping openssl 3.5.9-1~deb13u1"
expect_log skip-to-cached "using openssl 3.5.7-1~deb13u2, the newest one available, built before (skipped: 3.5.10-1~deb13u1 3.5.9-1~deb13u1)"

# A newer revision is served: it is fetched and built although an older one
# is in the cache (the stub serves no files, so the run stops after choosing).
FAKE_VERSIONS=$listed FAKE_FETCHABLE="3.5.10-1~deb13u1" FAKE_CACHED="3.5.7-1~deb13u2" run newer-served
[[ $tried == "3.5.10-1~deb13u1" ]] || fail "newer-served: fetched '$tried'"
expect_log newer-served "using openssl 3.5.10-1~deb13u1, the newest listed one"
[[ $rc -ne 0 ]] || fail "newer-served: the stub served no files, yet the run succeeded"

# Nothing of 3.5 can be fetched and nothing is built: fail, never take 3.0 or 3.6.
FAKE_VERSIONS=$listed FAKE_FETCHABLE="3.0.20-1~deb12u2 3.6.1-1" FAKE_CACHED="" run none-fetchable
[[ $rc -ne 0 ]] || fail "none-fetchable: exit status 0"
[[ -z $out ]] || fail "none-fetchable: printed a prefix '$out'"
[[ $tried == "3.5.10-1~deb13u1 3.5.9-1~deb13u1 3.5.7-1~deb13u2 3.5.7-1~deb13u1" ]] || fail "none-fetchable: fetched '$tried'"
expect_log none-fetchable "no openssl 3.5 source package could be fetched whole from Debian 13"

# Only other series listed.
FAKE_VERSIONS="3.0.20-1~deb12u2 3.6.1-1" FAKE_FETCHABLE="3.0.20-1~deb12u2 3.6.1-1" FAKE_CACHED="" run other-series
[[ $rc -ne 0 && -z $tried ]] || fail "other-series: exit status $rc, fetched '$tried'"
expect_log other-series "no openssl 3.5.x source package listed by Debian 13"

# The index cannot be refreshed: fail rather than choose from a stale one.
FAKE_VERSIONS=$listed FAKE_FETCHABLE="3.5.7-1~deb13u2" FAKE_CACHED="3.5.7-1~deb13u2" FAKE_UPDATE_RC=100 run no-index
[[ $rc -ne 0 && -z $tried ]] || fail "no-index: exit status $rc, fetched '$tried'"
expect_log no-index "could not refresh the Debian 13 source index"

if ((failures)); then
  echo "test-openssl-selection: $failures failure(s)" >&2
  exit 1
fi
echo "test-openssl-selection: all cases passed"
