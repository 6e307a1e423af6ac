#!/usr/bin/env bash
# Build a static libcrypto (OpenSSL 3.0 series) for x86_64-w64-mingw32 from
# Debian's openssl source package and install lib + headers into a cached prefix.
#
#   prefix=$(scripts/build-openssl-mingw.sh | tail -n1)
#
# The prefix path is always the last line on stdout; all progress goes to stderr.
# Default prefix: ${XDG_CACHE_HOME:-$HOME/.cache}/kelvo/openssl-mingw-<version>-<options hash>
# (override with OSSL_MINGW_PREFIX). If the prefix already holds lib/libcrypto.a and
# include/openssl/opensslv.h nothing is built.
#
# Environment:
#   OSSL_MINGW_PREFIX   install prefix (skips the default naming scheme)
#   OSSL_MINGW_JOBS     parallel make jobs (default: nproc)
#   OSSL_MINGW_VERBOSE  1 = stream the build output to stderr instead of a log file
#
# Needs root for apt (deb-src entry, apt-get update, prerequisites); the source
# comes only from the Debian archive configured on this machine.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
export LC_ALL=C

CROSS=x86_64-w64-mingw32
JOBS=${OSSL_MINGW_JOBS:-$(nproc)}
VERBOSE=${OSSL_MINGW_VERBOSE:-0}
CACHE_ROOT=${XDG_CACHE_HOME:-$HOME/.cache}/kelvo
DEBSRC_NAME=kelvo-deb-src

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

log() { printf '[build-openssl-mingw] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

have_cache() {
  [[ -s "$1/lib/libcrypto.a" && -s "$1/include/openssl/opensslv.h" ]]
}

options_hash() {
  printf '%s\n' "${CONFIG_OPTS[@]}" | sha256sum | cut -c1-12
}

# apt-get with waiting on the dpkg lock; retried only when another apt process
# holds the lists/archive lock (other failures, e.g. a 404, fail at once).
APT_LOCK_OPTS=(-o DPkg::Lock::Timeout=600)

apt_run() {
  local tries=0 out rc
  out=$(mktemp)
  while :; do
    rc=0
    apt-get "${APT_LOCK_OPTS[@]}" "$@" </dev/null 2>&1 | tee "$out" >&2 || rc=$?
    if ((rc == 0)); then
      rm -f "$out"
      return 0
    fi
    tries=$((tries + 1))
    if ((tries >= 30)) || ! grep -Eq 'Could not get lock|Unable to lock|Unable to acquire' "$out"; then
      rm -f "$out"
      return "$rc"
    fi
    log "apt lock held by another process, retrying in 10 s"
    sleep 10
  done
}

need_root() {
  [[ $(id -u) -eq 0 ]] || die "must run as root to $1 (or set OSSL_MINGW_PREFIX to an existing build)"
}

# --- deb-src entries ------------------------------------------------------------

# True if some active apt source (other than ours) already has deb-src entries.
system_has_deb_src() {
  local f
  if [[ -f /etc/apt/sources.list ]] && grep -Eq '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list; then
    return 0
  fi
  for f in /etc/apt/sources.list.d/*.list; do
    [[ -f $f && $(basename "$f") != "$DEBSRC_NAME.list" ]] || continue
    grep -Eq '^[[:space:]]*deb-src[[:space:]]' "$f" && return 0
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f && $(basename "$f") != "$DEBSRC_NAME.sources" ]] || continue
    grep -Eiq '^Types:.*[[:space:]]deb-src([[:space:]]|$)' "$f" && return 0
  done
  return 1
}

# deb822 stanzas -> copies with "Types: deb-src"; only enabled Debian archive
# stanzas (URIs mentioning "debian"), so third-party repositories are not touched.
derive_deb822() {
  awk '
    BEGIN { RS = ""; FS = "\n" }
    {
      types = ""; uris = ""; enabled = "yes"; body = ""
      for (i = 1; i <= NF; i++) {
        line = $i
        if (line ~ /^#/) continue
        if (tolower(line) ~ /^types:/) { types = line; continue }
        if (tolower(line) ~ /^uris:/) uris = line
        if (tolower(line) ~ /^enabled:/) { enabled = tolower(line); sub(/^enabled:[ \t]*/, "", enabled) }
        if (tolower(line) ~ /^architectures:/) continue
        body = body line "\n"
      }
      if (types !~ /(^|[ \t:])deb([ \t]|$)/) next
      if (enabled == "no") next
      if (uris !~ /debian/) next
      printf "%sTypes: deb-src\n%s", (n++ ? "\n" : ""), body
    }
  ' "$@"
}

# one-line "deb ..." entries -> "deb-src ..." (Debian archive only)
derive_oneline() {
  sed -nE '/^[[:space:]]*deb[[:space:]].*debian/ s/^([[:space:]]*)deb([[:space:]])/\1deb-src\2/p' "$@"
}

# Sets DEBSRC_ADDED=1 when it wrote a new entry (apt-get update needed).
DEBSRC_ADDED=0
ensure_deb_src() {
  local out822=/etc/apt/sources.list.d/$DEBSRC_NAME.sources
  local outlist=/etc/apt/sources.list.d/$DEBSRC_NAME.list
  if [[ -f $out822 || -f $outlist ]] || system_has_deb_src; then
    return 0
  fi
  need_root "add a deb-src apt entry"
  local srcs=() f content
  for f in /etc/apt/sources.list.d/*.sources; do
    if [[ -f $f ]]; then srcs+=("$f"); fi
  done
  if ((${#srcs[@]})); then
    content=$(derive_deb822 "${srcs[@]}")
    if [[ -n $content ]]; then
      printf '# Added by scripts/build-openssl-mingw.sh (source packages for the mingw libcrypto build)\n%s\n' \
        "$content" >"$out822"
      log "added $out822"
    fi
  fi
  if [[ -f /etc/apt/sources.list ]]; then
    content=$(derive_oneline /etc/apt/sources.list)
    if [[ -n $content ]]; then
      printf '# Added by scripts/build-openssl-mingw.sh\n%s\n' "$content" >"$outlist"
      log "added $outlist"
    fi
  fi
  [[ -f $out822 || -f $outlist ]] || die "no Debian apt source found to derive a deb-src entry from"
  DEBSRC_ADDED=1
}

# All 3.0.x versions of the openssl source package known to apt, newest first.
openssl_src_versions() {
  local v vs=() i j t
  while read -r v; do
    if [[ $v =~ ^([0-9]+:)?3\.0\. ]]; then vs+=("$v"); fi
  done < <(apt-cache showsrc --only-source openssl 2>/dev/null |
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

prefix_for() {
  printf '%s' "${OSSL_MINGW_PREFIX:-$CACHE_ROOT/openssl-mingw-$1-$HASH}"
}

hit() {
  log "cache hit: $1"
  printf '%s\n' "$1"
  exit 0
}

# A version whose source files the mirror did not serve (index and pool out of
# step) is skipped for a day instead of being re-downloaded on every run.
UNFETCHABLE_DIR=$CACHE_ROOT/unfetchable
recently_unfetchable() {
  [[ -n $(find "$UNFETCHABLE_DIR" -maxdepth 1 -name "openssl_$1" -mmin -1440 2>/dev/null) ]]
}

# --- main -------------------------------------------------------------------------

# Explicit prefix that is already built: no apt access at all.
if [[ -n ${OSSL_MINGW_PREFIX:-} ]] && have_cache "$OSSL_MINGW_PREFIX"; then
  hit "$OSSL_MINGW_PREFIX"
fi

HASH=$(options_hash)

ensure_deb_src
mapfile -t versions < <(openssl_src_versions)
if ((${#versions[@]} == 0 || DEBSRC_ADDED)); then
  need_root "run apt-get update"
  log "apt-get update (source indexes)"
  apt_run update -q
  mapfile -t versions < <(openssl_src_versions)
fi
((${#versions[@]})) || die "no openssl 3.0.x source package available from the configured apt sources"
log "openssl 3.0 source versions: ${versions[*]}; options hash $HASH"

# Newest cached-or-fetchable version wins; the common case (newest already built)
# touches nothing.
candidates=()
for v in "${versions[@]}"; do
  if have_cache "$(prefix_for "$v")"; then
    if ((${#candidates[@]} == 0)); then hit "$(prefix_for "$v")"; fi
    candidates+=("$v")
    break
  fi
  if recently_unfetchable "$v"; then
    log "skipping $v: its source could not be fetched in the last 24 h"
    continue
  fi
  candidates+=("$v")
done
((${#candidates[@]})) || die "no openssl 3.0.x source could be fetched (markers in $UNFETCHABLE_DIR)"

# Serialise concurrent runs (fetch + build); the winner's result is a cache hit
# for the others.
mkdir -p "$CACHE_ROOT"
exec 9>"$CACHE_ROOT/.build-openssl-mingw.lock"
flock 9

# Prerequisites
missing=()
command -v "${CROSS}-gcc" >/dev/null || missing+=(g++-mingw-w64-x86-64)
command -v "${CROSS}-ar" >/dev/null || missing+=(binutils-mingw-w64-x86-64)
command -v make >/dev/null || missing+=(make)
command -v perl >/dev/null || missing+=(perl)
command -v dpkg-source >/dev/null || missing+=(dpkg-dev)
if ((${#missing[@]})); then
  need_root "install ${missing[*]}"
  log "installing ${missing[*]}"
  apt_run install -y -q --no-install-recommends "${missing[@]}"
fi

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

# Source
t0=$SECONDS
version=""
for v in "${candidates[@]}"; do
  if have_cache "$(prefix_for "$v")"; then hit "$(prefix_for "$v")"; fi
  log "fetching openssl=$v source into $work/$v"
  mkdir -p "$work/$v"
  if (cd "$work/$v" && apt_run source --download-only -q "openssl=$v"); then
    version=$v
    break
  fi
  log "warning: source of openssl $v could not be fetched; trying the next version"
  mkdir -p "$UNFETCHABLE_DIR"
  touch "$UNFETCHABLE_DIR/openssl_$v"
done
[[ -n $version ]] || die "none of the openssl 3.0.x sources could be fetched: ${candidates[*]}"
rm -f "$UNFETCHABLE_DIR/openssl_$version"
prefix=$(prefix_for "$version")
upstream=${version#*:}
upstream=${upstream%%-*}
dsc=$(find "$work/$version" -maxdepth 1 -name 'openssl_*.dsc' | head -n1)
[[ -n $dsc ]] || die "apt-get source produced no .dsc"
(cd "$work" && dpkg-source -x "$dsc" src >&2)
log "source $version ready in $((SECONDS - t0)) s"

# Build
src=$work/src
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
log "Configure ${CONFIG_OPTS[*]} --prefix=$prefix"
(cd "$src" && run_logged ./Configure "${CONFIG_OPTS[@]}" "--prefix=$prefix")
log "make build_generated"
(cd "$src" && run_logged make -j"$JOBS" build_generated)
log "make libcrypto.a (-j$JOBS)"
(cd "$src" && run_logged make -j"$JOBS" libcrypto.a)
log "build took $((SECONDS - t1)) s"

# Install into a staging dir, then move into place so an interrupted run never
# leaves a half-filled prefix that looks like a cache hit.
stage="$prefix.tmp.$$"
rm -rf "$stage"
mkdir -p "$stage/lib" "$stage/include/openssl"
cp "$src/libcrypto.a" "$stage/lib/"
cp "$src"/include/openssl/*.h "$stage/include/openssl/"
cat >"$stage/BUILDINFO" <<EOF
openssl-source: $version
upstream: $upstream
configure: ./Configure ${CONFIG_OPTS[*]} --prefix=$prefix
compiler: $("${CROSS}-gcc" --version | head -n1)
built: $(date -u +%Y-%m-%dT%H:%M:%SZ)
EOF
rm -rf "$prefix"
mv "$stage" "$prefix"

log "installed $prefix ($(du -h "$prefix/lib/libcrypto.a" | cut -f1) libcrypto.a)"
printf '%s\n' "$prefix"
