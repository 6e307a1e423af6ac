#!/usr/bin/env bash
# Build a static libidn2 for x86_64-w64-mingw32 from Debian 12's source package
# of the very version the Linux program links (package libidn2-0), so that both
# programs turn a host name into the same A-label, and install it into a cached
# prefix.
#
#   prefix=$(scripts/build-libidn2-mingw.sh | tail -n1)
#
# The prefix path is always the last line on stdout; progress goes to stderr.
# Default prefix: ${XDG_CACHE_HOME:-$HOME/.cache}/kelvo/libidn2-mingw-<version>-<options hash>
# (override with IDN2_MINGW_PREFIX; one that already holds lib/libidn2.a and
# include/idn2.h is used as it is). A version built before is a cache hit and
# is not fetched again.
#
# The source comes through scripts/debian-source.sh (Debian 12 deb-src entries in
# a private apt configuration); the upstream tarball is also checked against
# the signing key that the Debian tarball carries. The library's Unicode tables
# come from its own copy of libunistring; no iconv is needed for UTF-8 input.
#
# Environment:
#   IDN2_MINGW_PREFIX   install prefix
#   IDN2_MINGW_JOBS     parallel make jobs (default 2)
#   IDN2_MINGW_OFFLINE  1 = do not refresh the index (use the one from the last run)
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=debian-source.sh
source "$root/scripts/debian-source.sh"

CROSS=x86_64-w64-mingw32
JOBS=${IDN2_MINGW_JOBS:-2}
CACHE_ROOT=${XDG_CACHE_HOME:-$HOME/.cache}/kelvo
CONFIG_OPTS=(
  "--host=$CROSS" --prefix=/ --disable-shared --enable-static --disable-nls --disable-doc
  --disable-gtk-doc --with-included-libunistring --without-libiconv-prefix
  # No debug information: it would name this build's temporary folder, and
  # the program's debug file (whose checksum the .exe carries) with it.
  "CFLAGS=-O2"
)

log() { printf '[build-libidn2-mingw] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

have_cache() { [[ -s "$1/lib/libidn2.a" && -s "$1/include/idn2.h" ]]; }
hit() {
  log "cache hit: $1"
  printf '%s\n' "$1"
  exit 0
}

if [[ -n ${IDN2_MINGW_PREFIX:-} ]] && have_cache "$IDN2_MINGW_PREFIX"; then hit "$IDN2_MINGW_PREFIX"; fi

# The source version of the Linux program's libidn2 (a binary rebuild such as
# +b1 has the same source).
version=$(dpkg-query -W -f='${source:Version}' libidn2-0 2>/dev/null) ||
  die "libidn2-0 is not installed (scripts/install-deps.sh build)"
hash=$(printf '%s\n' "${CONFIG_OPTS[@]}" | sha256sum | cut -c1-12)
prefix=${IDN2_MINGW_PREFIX:-$CACHE_ROOT/libidn2-mingw-$version-$hash}
if have_cache "$prefix"; then hit "$prefix"; fi

mkdir -p "$CACHE_ROOT"
exec 9>"$CACHE_ROOT/.build-libidn2-mingw.lock"
flock 9
if have_cache "$prefix"; then hit "$prefix"; fi

for tool in "${CROSS}-gcc" "${CROSS}-ar" make dpkg-source dpkg-parsechangelog gpg gpgv; do
  command -v "$tool" >/dev/null || die "missing build tool $tool; install it with: scripts/install-deps.sh windows"
done

debian_source_init "$CACHE_ROOT/apt-debian12" debian:bookworm debian:bookworm-updates debian-security:bookworm-security
if [[ ${IDN2_MINGW_OFFLINE:-0} != 1 ]]; then
  log "apt-get update (Debian 12 source indexes)"
  debian_apt_get update -q >&2 || die "could not refresh the Debian 12 source index (IDN2_MINGW_OFFLINE=1 uses the last one)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/libidn2-mingw.XXXXXX")
stage=""
cleanup() {
  local rc=$?
  [[ -z $stage ]] || rm -rf "$stage"
  if ((rc == 0)); then rm -rf "$work"; else log "failed; work dir kept: $work"; fi
}
trap cleanup EXIT

log "fetching libidn2=$version source"
(cd "$work" && debian_apt_get source --download-only -q "libidn2=$version") >&2 ||
  die "the source of libidn2 $version cannot be fetched from Debian 12"
upstream=${version#*:}
upstream=${upstream%-*}
dsc=$(find "$work" -maxdepth 1 -name 'libidn2_*.dsc' | head -n1)
orig=$(find "$work" -maxdepth 1 -name "libidn2_$upstream.orig.tar.*" ! -name '*.asc' | head -n1)
debtar=$(find "$work" -maxdepth 1 -name 'libidn2_*.debian.tar.*' | head -n1)
[[ -n $dsc && -n $orig && -n $debtar ]] || die "source package without .dsc, orig or Debian tarball"
debian_verify_upstream "$work" "$orig" "$debtar" optional || die "the upstream tarball is not as signed"
(cd "$work" && dpkg-source -x "$dsc" src >&2)
src=$work/src
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$src/debian/changelog" -STimestamp)
export SOURCE_DATE_EPOCH

t0=$SECONDS
log "configure ${CONFIG_OPTS[*]}"
buildlog=$work/build.log
(cd "$src" && ./configure "${CONFIG_OPTS[@]}" >"$buildlog" 2>&1) || { tail -n 40 "$buildlog" >&2; die "configure failed"; }
# Only the library and what it is made of; the command-line tool is not needed.
for dir in gl unistring lib; do
  [[ -f $src/$dir/Makefile ]] || continue
  (cd "$src" && make -j"$JOBS" -C "$dir" >>"$buildlog" 2>&1) || { tail -n 40 "$buildlog" >&2; die "make -C $dir failed"; }
done
log "build took $((SECONDS - t0)) s"
[[ -s $src/lib/.libs/libidn2.a ]] || die "no lib/.libs/libidn2.a"
for path in "$work" "$prefix" "$CACHE_ROOT"; do
  if strings -a "$src/lib/.libs/libidn2.a" | grep -F "$path" >/dev/null; then die "libidn2.a contains the build machine's path $path"; fi
done

stage="$prefix.tmp.$$"
rm -rf "$stage"
mkdir -p "$stage/lib" "$stage/include" "$stage/share"
cp "$src/lib/.libs/libidn2.a" "$stage/lib/"
cp "$src/lib/idn2.h" "$stage/include/"
# Licence texts of the library and of its libunistring and Unicode data parts.
for file in COPYING COPYINGv2 COPYING.LESSERv3 COPYING.unicode; do
  [[ ! -f $src/$file ]] || cp "$src/$file" "$stage/share/$file"
done
cp "$src/debian/copyright" "$stage/share/debian-copyright"
cat >"$stage/BUILDINFO" <<EOF
libidn2-source: $version (Debian 12)
upstream: $upstream
$(debian_source_provenance "$orig" "$debtar" "$dsc")
configure: ./configure ${CONFIG_OPTS[*]}
compiler: $("${CROSS}-gcc" --version | head -n1)
date-stamp: $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
EOF
rm -rf "$prefix"
mv "$stage" "$prefix"
stage=""
log "built libidn2 $version; installed $prefix"
printf '%s\n' "$prefix"
