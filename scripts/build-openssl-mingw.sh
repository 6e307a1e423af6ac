#!/usr/bin/env bash
# Build a static libcrypto of the OpenSSL 3.5 long-term-support series for
# x86_64-w64-mingw32 from Debian 13's openssl source package, and install lib +
# headers into a cached prefix.
#
#   prefix=$(scripts/build-openssl-mingw.sh | tail -n1)
#   scripts/build-openssl-mingw.sh --prefix-for VERSION   # cache path of a version
#
# The prefix path is always the last line on stdout; all progress goes to stderr.
# Default prefix: ${XDG_CACHE_HOME:-$HOME/.cache}/kelvo/openssl-mingw-<version>-<options hash>
# (override with OSSL_MINGW_PREFIX; an override that already holds lib/libcrypto.a
# and include/openssl/opensslv.h is used as it is, without any apt access).
#
# Which version: the newest 3.5.x source package listed by Debian 13's Sources
# indexes (trixie, trixie-updates, trixie-security) whose files can be fetched
# whole. The index is refreshed on every run. A newer listed version whose files
# the archive does not serve (yet) is skipped with its reason in the log; if no
# 3.5 version can be fetched the script fails, it never builds another series.
# A version already built is a cache hit and is not fetched again.
#
# apt runs with a private configuration under the cache directory: deb-src
# entries for Debian 13 only, its own index and download directories. The
# machine's apt sources and indexes are not touched and no Debian 13 binary
# package is ever installed. apt verifies the source files against the
# index signed by the Debian archive keys (debian-archive-keyring); the
# upstream tarball is in addition checked against OpenSSL's signing key that
# the Debian tarball carries (debian/upstream/signing-key.asc).
#
# Environment:
#   OSSL_MINGW_PREFIX   install prefix (skips the default naming scheme)
#   JOBS                parallel make jobs (default: one per processor)
#   OSSL_MINGW_VERBOSE  1 = stream the build output to stderr instead of a log file
#   OSSL_MINGW_MIRROR   Debian mirror (default http://deb.debian.org)
#   OSSL_MINGW_OFFLINE  1 = do not refresh the index (use the one from the last run)
#
# The build tools come from scripts/install-deps.sh windows (scripts/build-windows.sh
# runs it); without them the script stops and names that command.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
export LC_ALL=C

# shellcheck source=debian-source.sh
source "$(dirname "$0")/debian-source.sh"

SERIES=3.5
CROSS=x86_64-w64-mingw32
# shellcheck source=jobs.sh
source "$(dirname "$0")/jobs.sh"
VERBOSE=${OSSL_MINGW_VERBOSE:-0}
CACHE_ROOT=${XDG_CACHE_HOME:-$HOME/.cache}/kelvo
MIRROR=${OSSL_MINGW_MIRROR:-http://deb.debian.org}
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

# Configure options (everything except --prefix). Changing this list changes the
# cache key. Kept on purpose: engines, the deprecated API (default API level),
# DES and MD5 (encrypted PEM keys), ui-console (pass-phrase prompt), stdio.
CONFIG_OPTS=(
  mingw64 "--cross-compile-prefix=${CROSS}-" no-shared no-tests --libdir=lib
  no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-poly1305 no-cmp no-cms
  no-ct no-idea no-md4 no-mdc2 no-ocb no-ocsp no-rc2 no-rc4 no-scrypt no-seed
  no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-ts no-whirlpool
  no-comp no-dtls no-srtp no-psk no-nextprotoneg
)
# The directories compiled into the library (where it would look for
# openssl.cnf, engines and providers), as seen by the Windows program. The
# mingw target would otherwise take them from --prefix, i.e. this machine's
# cache path, which Windows reads as a folder under the root of the current
# drive that any user can create (CVE-2019-1552). These are OpenSSL's own
# Windows defaults: folders only administrators can write. The program never
# loads a configuration, engine or provider from them (tests/windows/windows_planted_files.sh).
WIN_OPENSSLDIR="C:/Program Files/Common Files/SSL"
WIN_ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
WIN_MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules"
MAKE_DIRS=("OPENSSLDIR=$WIN_OPENSSLDIR" "ENGINESDIR=$WIN_ENGINESDIR" "MODULESDIR=$WIN_MODULESDIR")

log() { printf '[build-openssl-mingw] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

have_cache() {
  [[ -s "$1/lib/libcrypto.a" && -s "$1/include/openssl/opensslv.h" ]]
}

# How the build is made besides its options; a library built another way
# (before its date stamp was pinned) gets a cache folder of its own.
BUILD_RULES=("date-stamp=debian-changelog")

options_hash() {
  printf '%s\n' "${CONFIG_OPTS[@]}" "${MAKE_DIRS[@]}" "${BUILD_RULES[@]}" | sha256sum | cut -c1-12
}
HASH=$(options_hash)

prefix_for() {
  printf '%s' "${OSSL_MINGW_PREFIX:-$CACHE_ROOT/openssl-mingw-$1-$HASH}"
}

if [[ ${1:-} == --prefix-for ]]; then
  [[ -n ${2:-} ]] || die "usage: $0 --prefix-for VERSION"
  prefix_for "$2"
  echo
  exit 0
elif (($#)); then
  die "unknown argument '$1'"
fi

hit() {
  log "cache hit: $1"
  printf '%s\n' "$1"
  exit 0
}

# --- private apt configuration ------------------------------------------------------

APT_DIR=$CACHE_ROOT/apt-debian13
APT_OPTS=(
  -o "Dir::Etc::SourceList=$APT_DIR/sources.list"
  -o "Dir::Etc::SourceParts=$APT_DIR/sources.list.d"
  -o "Dir::Etc::Preferences=$APT_DIR/preferences"
  -o "Dir::Etc::PreferencesParts=$APT_DIR/preferences.d"
  -o "Dir::State::Lists=$APT_DIR/lists"
  -o "Dir::State::status=$APT_DIR/status"
  -o "Dir::Cache=$APT_DIR/cache"
  -o "APT::Sandbox::User=$(id -un)"
  -o "Acquire::Languages=none"
)

setup_apt_dir() {
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" \
    "$APT_DIR/sources.list.d" "$APT_DIR/preferences.d"
  : >"$APT_DIR/status"
  [[ -s $KEYRING ]] || die "$KEYRING missing (package debian-archive-keyring)"
  # Source entries only: nothing from here can ever be installed.
  cat >"$APT_DIR/sources.list" <<EOF
# Written by scripts/build-openssl-mingw.sh: Debian 13 source packages only.
deb-src [signed-by=$KEYRING] $MIRROR/debian trixie main
deb-src [signed-by=$KEYRING] $MIRROR/debian trixie-updates main
deb-src [signed-by=$KEYRING] $MIRROR/debian-security trixie-security main
EOF
}

# apt-get/apt-cache with the private configuration; output goes to stderr.
apt_get() { apt-get "${APT_OPTS[@]}" "$@" </dev/null; }
apt_cache() { apt-cache "${APT_OPTS[@]}" "$@" </dev/null; }

# All 3.5.x versions of the openssl source package in the index, newest first.
openssl_src_versions() {
  local v vs=() i j t
  while read -r v; do
    if [[ $v =~ ^([0-9]+:)?${SERIES//./\\.}\. ]]; then vs+=("$v"); fi
  done < <(apt_cache showsrc --only-source openssl 2>/dev/null |
    awk '/^Package: /{p=$2} /^Version: /{if (p == "openssl") print $2}' | sort -u || true)
  # insertion sort with Debian version ordering (a handful of entries)
  for ((i = 1; i < ${#vs[@]}; i++)); do
    for ((j = i; j > 0; j--)); do
      if dpkg --compare-versions "${vs[j]}" gt "${vs[j - 1]}"; then
        t=${vs[j]}; vs[j]=${vs[j - 1]}; vs[j - 1]=$t
      else
        break
      fi
    done
  done
  if ((${#vs[@]})); then printf '%s\n' "${vs[@]}"; fi
}

# --- main -------------------------------------------------------------------------

# Explicit prefix that is already built: no apt access at all.
if [[ -n ${OSSL_MINGW_PREFIX:-} ]] && have_cache "$OSSL_MINGW_PREFIX"; then
  hit "$OSSL_MINGW_PREFIX"
fi

# Serialise concurrent runs (index, fetch and build); the winner's result is a
# cache hit for the others.
mkdir -p "$CACHE_ROOT"
exec 9>"$CACHE_ROOT/.build-openssl-mingw.lock"
if ! flock -n 9; then
  log "waiting for another run of this script (lock $CACHE_ROOT/.build-openssl-mingw.lock)"
  flock 9
fi

setup_apt_dir
if [[ ${OSSL_MINGW_OFFLINE:-0} == 1 ]]; then
  log "OSSL_MINGW_OFFLINE=1: using the Debian 13 source index of the last run"
else
  log "apt-get update (Debian 13 source indexes, private configuration in $APT_DIR)"
  apt_get update -q >&2 || die "could not refresh the Debian 13 source index (set OSSL_MINGW_OFFLINE=1 to use the last one)"
fi
mapfile -t versions < <(openssl_src_versions)
((${#versions[@]})) || die "no openssl $SERIES.x source package listed by Debian 13 (trixie, trixie-updates, trixie-security)"
log "openssl $SERIES source versions listed by Debian 13, newest first: ${versions[*]}; options hash $HASH"

work=$(mktemp -d "${TMPDIR:-/tmp}/openssl-mingw.XXXXXX")
stage=""
cleanup() {
  local rc=$?
  if [[ -n $stage ]]; then rm -rf "$stage"; fi
  if ((rc == 0)); then
    rm -rf "$work"
  else
    log "failed; work dir kept: $work"
  fi
}
trap cleanup EXIT

# The newest listed version that is already built or whose files can be
# fetched whole wins; each newer one is named with the reason it was skipped.
t0=$SECONDS
version=""
skipped=()
for v in "${versions[@]}"; do
  if have_cache "$(prefix_for "$v")"; then
    if ((${#skipped[@]})); then
      log "using openssl $v, the newest one available, built before (skipped: ${skipped[*]})"
    else
      log "using openssl $v, the newest listed one, built before"
    fi
    hit "$(prefix_for "$v")"
  fi
  log "fetching openssl=$v source into $work/$v"
  mkdir -p "$work/$v"
  out=$work/$v.fetch.log
  if (cd "$work/$v" && apt_get source --download-only -q "openssl=$v") >"$out" 2>&1; then
    cat "$out" >&2
    version=$v
    break
  fi
  grep -E '^(E|W): ' "$out" >&2 || cat "$out" >&2
  reason=$(grep -m1 -E '^E: ' "$out" | sed -E 's/^E: //; s/ \[IP: [^]]*\]//' || true)
  log "skipping openssl $v: its source files could not be fetched whole (${reason:-apt-get source failed})"
  skipped+=("$v")
done
[[ -n $version ]] || die "no openssl $SERIES source package could be fetched whole from Debian 13 (tried: ${versions[*]}); not building another series"
if ((${#skipped[@]})); then
  log "using openssl $version, the newest fetchable one (skipped: ${skipped[*]})"
else
  log "using openssl $version, the newest listed one"
fi

# Prerequisites
missing=()
for tool in "${CROSS}-gcc" "${CROSS}-ar" make perl dpkg-source gpg gpgv; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
((${#missing[@]} == 0)) || die "missing build tools (${missing[*]}); install them with: scripts/install-deps.sh windows"

prefix=$(prefix_for "$version")
upstream=${version#*:}
upstream=${upstream%%-*}
fetched=$work/$version
dsc=$(find "$fetched" -maxdepth 1 -name 'openssl_*.dsc' | head -n1)
[[ -n $dsc ]] || die "apt-get source produced no .dsc"

# Upstream signature: the key comes from the Debian tarball (verified by apt).
orig=$(find "$fetched" -maxdepth 1 -name "openssl_$upstream.orig.tar.*" ! -name '*.asc' | head -n1)
debtar=$(find "$fetched" -maxdepth 1 -name 'openssl_*.debian.tar.*' | head -n1)
[[ -n $orig && -n $debtar ]] || die "source package without orig or Debian tarball"
debian_verify_upstream "$work" "$orig" "$debtar" required || die "the upstream tarball is not as signed"

# dpkg-source cannot check the .dsc's own signature without debian-keyring
# and says so; apt has already checked every file against the signed index.
(cd "$work" && dpkg-source -x "$dsc" src >&2)
log "source $version ready in $((SECONDS - t0)) s"

# Build
src=$work/src
# The library's "built on" text is the source package's own date (its newest
# changelog entry), as Debian builds do, so that two builds of one version give
# the same libcrypto.a in any folder at any time.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$src/debian/changelog" -STimestamp)
export SOURCE_DATE_EPOCH
log "date stamp: $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ) (SOURCE_DATE_EPOCH of debian/changelog)"
buildlog=$work/build.log
run_logged() {
  if [[ $VERBOSE == 1 ]]; then
    "$@" >&2
  elif ! "$@" >>"$buildlog" 2>&1; then
    log "command failed: $*"
    tail -n 60 "$buildlog" >&2
    return 1
  fi
}

t1=$SECONDS
log "building openssl $version (upstream $upstream) for $CROSS"
log "Configure ${CONFIG_OPTS[*]} --prefix=$prefix"
(cd "$src" && run_logged ./Configure "${CONFIG_OPTS[@]}" "--prefix=$prefix")
# The built-in directories are set on make's command line (Configure takes
# only absolute paths of this machine for them).
log "make ${MAKE_DIRS[*]} build_generated"
(cd "$src" && run_logged make -j"$jobs" "${MAKE_DIRS[@]}" build_generated)
log "make libcrypto.a (-j$jobs)"
(cd "$src" && run_logged make -j"$jobs" "${MAKE_DIRS[@]}" libcrypto.a)
log "build took $((SECONDS - t1)) s"

grep -q "OPENSSL_VERSION_STR \"$upstream\"" "$src/include/openssl/opensslv.h" ||
  die "built headers do not say version $upstream"
for path in "$work" "$prefix" "$CACHE_ROOT"; do
  # grep reads to the end: an early exit would end strings with SIGPIPE,
  # and under pipefail a found path would count as none.
  if strings -a "$src/libcrypto.a" | grep -F "$path" >/dev/null; then
    die "libcrypto.a contains the build machine's path $path"
  fi
done

# Install into a staging dir, then move into place so an interrupted run never
# leaves a half-filled prefix that looks like a cache hit.
stage="$prefix.tmp.$$"
rm -rf "$stage"
mkdir -p "$stage/lib" "$stage/include/openssl"
cp "$src/libcrypto.a" "$stage/lib/"
cp "$src"/include/openssl/*.h "$stage/include/openssl/"
# What a release of the program must say about the library inside it: the
# licence text from the source tree, and where the source came from.
mkdir -p "$stage/share"
cp "$src/LICENSE.txt" "$stage/share/LICENSE.txt"
cat >"$stage/BUILDINFO" <<EOF
openssl-source: $version (Debian 13)
upstream: $upstream
$(debian_source_provenance "$orig" "$debtar" "$dsc")
configure: ./Configure ${CONFIG_OPTS[*]} --prefix=$prefix
make: ${MAKE_DIRS[*]}
compiler: $("${CROSS}-gcc" --version | head -n1)
date-stamp: $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
EOF
rm -rf "$prefix"
mv "$stage" "$prefix"
stage=""

log "built openssl $version; installed $prefix ($(du -h "$prefix/lib/libcrypto.a" | cut -f1) libcrypto.a)"
printf '%s\n' "$prefix"
