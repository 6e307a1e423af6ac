#!/usr/bin/env bash
# Build libidn2 and libunistring as DLLs for x86_64-w64-mingw32 from Debian
# 12's source packages of the very versions the Linux program links (packages
# libidn2-0 and libunistring2), so that both programs turn a host name into
# the same A-label, and install them into a cached prefix:
#
#   prefix=$(scripts/build-libidn2-mingw.sh | tail -n1)
#
# gives bin/libidn2-0.dll, which imports bin/libunistring-N.dll, the header
# include/idn2.h, the licence texts of both in share/ and BUILDINFO. Both are
# LGPL-3.0-or-later (or GPL-2.0-or-later): as DLLs beside the program, a user
# can replace them with a build of their own. The program loads libidn2 by
# its full path when it needs it; nothing links the import libraries.
#
# The prefix path is always the last line on stdout; progress goes to stderr.
# Default prefix: ${XDG_CACHE_HOME:-$HOME/.cache}/kelvo/libidn2-dll-mingw-<version>-<options hash>
# (override with IDN2_MINGW_PREFIX; one that already holds the DLLs and
# include/idn2.h is used as it is). A version built before is a cache hit and
# is not fetched again.
#
# The sources come through scripts/debian-source.sh (Debian 12 deb-src entries
# in a private apt configuration); each upstream tarball is also checked
# against the signing key that its Debian tarball carries, where it has one.
# No iconv is needed for UTF-8 input. The DLLs carry no link time and no
# debug information, so that two builds give the same bytes.
#
# Environment:
#   IDN2_MINGW_PREFIX   install prefix
#   JOBS                parallel make jobs (scripts/jobs.sh: one per processor)
#   IDN2_MINGW_OFFLINE  1 = do not refresh the index (use the one from the last run)
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=debian-source.sh
source "$root/scripts/debian-source.sh"
# shellcheck source=jobs.sh
source "$root/scripts/jobs.sh"

CROSS=x86_64-w64-mingw32
CACHE_ROOT=${XDG_CACHE_HOME:-$HOME/.cache}/kelvo
CONFIG_OPTS=(
  "--host=$CROSS" --prefix=/ --enable-shared --disable-static --disable-nls --disable-doc
  --without-libiconv-prefix
  # Windows' own threads: with POSIX ones libunistring would need the
  # libwinpthread DLL too.
  --enable-threads=windows
  # No debug information: it would name this build's temporary folder.
  "CFLAGS=-O2"
  # No link time in the PE header.
  "LDFLAGS=-Wl,--no-insert-timestamp"
)

log() { printf '[build-libidn2-mingw] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

have_cache() { [[ -s "$1/bin/libidn2-0.dll" && -s "$1/include/idn2.h" && -s "$1/BUILDINFO" ]]; }
hit() {
  log "cache hit: $1"
  printf '%s\n' "$1"
  exit 0
}

if [[ -n ${IDN2_MINGW_PREFIX:-} ]] && have_cache "$IDN2_MINGW_PREFIX"; then hit "$IDN2_MINGW_PREFIX"; fi

# The source versions of the Linux program's libraries (a binary rebuild such
# as +b1 has the same source).
version=$(dpkg-query -W -f='${source:Version}' libidn2-0 2>/dev/null) ||
  die "libidn2-0 is not installed (scripts/install-deps.sh build)"
unistring_version=$(dpkg-query -W -f='${source:Version}' libunistring2 2>/dev/null) ||
  die "libunistring2 is not installed (it comes with libidn2-0)"
hash=$(printf '%s\n' "$unistring_version" "${CONFIG_OPTS[@]}" | sha256sum | cut -c1-12)
prefix=${IDN2_MINGW_PREFIX:-$CACHE_ROOT/libidn2-dll-mingw-$version-$hash}
if have_cache "$prefix"; then hit "$prefix"; fi

mkdir -p "$CACHE_ROOT"
exec 9>"$CACHE_ROOT/.build-libidn2-mingw.lock"
flock 9
if have_cache "$prefix"; then hit "$prefix"; fi

for tool in "${CROSS}-gcc" "${CROSS}-ar" "${CROSS}-objdump" make dpkg-source dpkg-parsechangelog gpg gpgv; do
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
buildlog=$work/build.log

# fetch PACKAGE VERSION: unpacks the source package into $work/PACKAGE/src
# and sets provenance to its BUILDINFO lines.
fetch() {
  local package=$1 version=$2 dir=$work/$1 upstream dsc orig debtar
  mkdir -p "$dir"
  log "fetching $package=$version source"
  (cd "$dir" && debian_apt_get source --download-only -q "$package=$version") >&2 ||
    die "the source of $package $version cannot be fetched from Debian 12"
  upstream=${version#*:}
  upstream=${upstream%-*}
  dsc=$(find "$dir" -maxdepth 1 -name "${package}_*.dsc" | head -n1)
  orig=$(find "$dir" -maxdepth 1 -name "${package}_$upstream.orig.tar.*" ! -name '*.asc' | head -n1)
  debtar=$(find "$dir" -maxdepth 1 -name "${package}_*.debian.tar.*" | head -n1)
  [[ -n $dsc && -n $orig && -n $debtar ]] || die "$package: source package without .dsc, orig or Debian tarball"
  debian_verify_upstream "$dir" "$orig" "$debtar" optional || die "the upstream tarball of $package is not as signed"
  (cd "$dir" && dpkg-source -x "$dsc" src >&2)
  # Debian's patches change configure.ac and Makefile.am for Linux multiarch
  # only; the generated files stand as shipped, without autotools.
  find "$dir/src" \( -name aclocal.m4 -o -name configure -o -name Makefile.in -o -name config.h.in \) -exec touch {} +
  provenance=$(debian_source_provenance "$orig" "$debtar" "$dsc")
}

# build DIR CONFIGURE-ARGUMENTS...: configures the source in DIR and makes and
# installs its library (the folders gl, lib and, for libidn2, unistring) into
# $work/root, the prefix libidn2 finds libunistring in.
build() {
  local src=$1 dir
  shift
  log "configure $(basename "$(dirname "$src")") $*"
  (cd "$src" && ./configure "$@" >>"$buildlog" 2>&1) || { tail -n 40 "$buildlog" >&2; die "configure failed"; }
  for dir in gl unistring lib; do
    [[ -f $src/$dir/Makefile ]] || continue
    (cd "$src" && make -j"$jobs" -C "$dir" >>"$buildlog" 2>&1) || { tail -n 40 "$buildlog" >&2; die "make -C $dir failed"; }
  done
  (cd "$src" && make -C lib install DESTDIR="$work/root" >>"$buildlog" 2>&1) ||
    { tail -n 40 "$buildlog" >&2; die "make -C lib install failed"; }
}

fetch libunistring "$unistring_version"
unistring_provenance=$provenance
fetch libidn2 "$version"
idn2_provenance=$provenance
upstream=${version#*:}
upstream=${upstream%-*}
# Time stamps of generated files come from libidn2's changelog.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$work/libidn2/src/debian/changelog" -STimestamp)
export SOURCE_DATE_EPOCH

t0=$SECONDS
build "$work/libunistring/src" "${CONFIG_OPTS[@]}"
build "$work/libidn2/src" "${CONFIG_OPTS[@]}" --without-included-libunistring "--with-libunistring-prefix=$work/root"
log "build took $((SECONDS - t0)) s"

idn2_dll=$work/root/bin/libidn2-0.dll
[[ -s $idn2_dll ]] || die "no bin/libidn2-0.dll"
# libidn2 must take libunistring from its DLL, not carry a copy of it.
unistring_dll=$("${CROSS}-objdump" -p "$idn2_dll" | sed -n 's/^\tDLL Name: \(libunistring-[0-9]*\.dll\)$/\1/p')
[[ -n $unistring_dll && -s $work/root/bin/$unistring_dll ]] || die "libidn2-0.dll does not import a libunistring DLL"
for dll in "$idn2_dll" "$work/root/bin/$unistring_dll"; do
  # Nothing beyond the C runtime and KERNEL32 (and, for libidn2, libunistring).
  foreign=$("${CROSS}-objdump" -p "$dll" | sed -n 's/^\tDLL Name: //p' |
    grep -v -i -x -e KERNEL32.dll -e msvcrt.dll -e "$unistring_dll" || true)
  [[ -z $foreign ]] || die "$(basename "$dll") needs DLLs that are not shipped: $foreign"
  "${CROSS}-strip" --strip-unneeded "$dll"
  for path in "$work" "$prefix" "$CACHE_ROOT"; do
    if strings -a "$dll" | grep -F "$path" >/dev/null; then die "$(basename "$dll") contains the build machine's path $path"; fi
  done
done

stage="$prefix.tmp.$$"
rm -rf "$stage"
mkdir -p "$stage/bin" "$stage/include" "$stage/share"
cp "$idn2_dll" "$work/root/bin/$unistring_dll" "$stage/bin/"
cp "$work/libidn2/src/lib/idn2.h" "$stage/include/"
# Licence texts of libidn2 and of libunistring (and the Unicode data in both).
for file in COPYING COPYINGv2 COPYING.LESSERv3 COPYING.unicode; do
  [[ ! -f $work/libidn2/src/$file ]] || cp "$work/libidn2/src/$file" "$stage/share/$file"
done
cp "$work/libidn2/src/debian/copyright" "$stage/share/debian-copyright"
for file in COPYING COPYING.LIB; do
  [[ ! -f $work/libunistring/src/$file ]] || cp "$work/libunistring/src/$file" "$stage/share/libunistring-$file"
done
cp "$work/libunistring/src/debian/copyright" "$stage/share/libunistring-debian-copyright"
unistring_upstream=${unistring_version#*:}
unistring_upstream=${unistring_upstream%-*}
cat >"$stage/BUILDINFO" <<EOF
libidn2-source: $version (Debian 12)
upstream: $upstream
$idn2_provenance
dll: libidn2-0.dll sha256 $(sha256sum "$stage/bin/libidn2-0.dll" | cut -d' ' -f1)
libunistring-source: $unistring_version (Debian 12)
libunistring-upstream: $unistring_upstream
$(sed 's/^/libunistring-/' <<<"$unistring_provenance")
libunistring-dll: $unistring_dll sha256 $(sha256sum "$stage/bin/$unistring_dll" | cut -d' ' -f1)
configure: ./configure ${CONFIG_OPTS[*]}
compiler: $("${CROSS}-gcc" --version | head -n1)
date-stamp: $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
EOF
rm -rf "$prefix"
mv "$stage" "$prefix"
stage=""
log "built libidn2 $version and libunistring $unistring_version as DLLs; installed $prefix"
printf '%s\n' "$prefix"
