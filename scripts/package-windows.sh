#!/usr/bin/env bash
# Makes the Windows release package of a commit (default: the checked-out one):
#
#   scripts/package-windows.sh [--commit REV] [--out DIR] [--work DIR] [signing options]
#
# writes into DIR (default: dist/)
#   kelvo_certificates-<version>-windows-x86_64.zip  the program and its
#       companion kelvo_certificates_tool.exe, the IDNA DLLs
#       beside them, an example settings file, README.txt (CRLF), the licence
#       texts of everything in the program and its DLLs, an SPDX 2.3 bill of
#       materials (sbom.spdx.json) and SHA256SUMS of these files
#   kelvo_certificates-<version>-windows-x86_64.msi  the Windows Installer
#       package of the same files (packaging/make-msi.sh)
#   SHA256SUMS  checksums of the .zip and the .msi
# The program is built from the commit itself (git archive), never from the
# working tree, in release form, stripped, with libcrypto (static) and the
# libidn2 and libunistring DLLs from their caches (scripts/build-openssl-mingw.sh,
# scripts/build-libidn2-mingw.sh). Two runs for one commit give the same bytes,
# in any folder at any time (scripts/check-reproducible.sh compares them): every
# time stamp is the commit's (SOURCE_DATE_EPOCH), the archive's entries are
# sorted with fixed modes, the installer's codes follow from the version and
# the files.
#
# Signing (optional; the certificate and key never belong in the repository):
#   --sign-cert FILE      code-signing certificate (PEM, chain allowed)   or KELVO_SIGN_CERT
#   --sign-key FILE       its private key (PEM)                           or KELVO_SIGN_KEY
#   --sign-pass-file FILE pass phrase of the key, if it has one           or KELVO_SIGN_PASS_FILE
#   --timestamp URL       RFC 3161 time-stamp server                      or KELVO_TIMESTAMP_URL
#   --verify-ca FILE      trust anchors the signature is verified against or KELVO_SIGN_VERIFY_CA
#                         (default: the system's, /etc/ssl/certs/ca-certificates.crt)
# With a certificate and key the .exe and the DLLs are signed with Authenticode
# (osslsigncode, SHA-256) before they are packed, then the .msi made of them,
# and each signature is verified; without them the package is unsigned. A
# signed package differs from run to run (signing time, time stamp); the
# reproducible form is the unsigned one.
#
#   --work DIR   build folder (default: a temporary one, removed at the end);
#                a folder of an earlier run is reused and rebuilt only where needed
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=jobs.sh
source "$root/scripts/jobs.sh"
out=$root/dist
work=""
revision=HEAD
sign_cert=${KELVO_SIGN_CERT:-}
sign_key=${KELVO_SIGN_KEY:-}
sign_pass_file=${KELVO_SIGN_PASS_FILE:-}
timestamp_url=${KELVO_TIMESTAMP_URL:-}
verify_ca=${KELVO_SIGN_VERIFY_CA:-/etc/ssl/certs/ca-certificates.crt}
while (($#)); do
  case $1 in
    --commit) revision=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --sign-cert) sign_cert=$2; shift 2 ;;
    --sign-key) sign_key=$2; shift 2 ;;
    --sign-pass-file) sign_pass_file=$2; shift 2 ;;
    --timestamp) timestamp_url=$2; shift 2 ;;
    --verify-ca) verify_ca=$2; shift 2 ;;
    -h | --help) sed -n '2,37p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package-windows.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
if [[ -n $sign_cert || -n $sign_key ]] && [[ -z $sign_cert || -z $sign_key ]]; then
  echo "package-windows.sh: signing needs both a certificate and a key" >&2
  exit 2
fi

log() { printf '[package-windows] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

"$root/scripts/install-deps.sh" build windows >&2
export LC_ALL=C TZ=UTC

commit=$(git -C "$root" rev-parse --verify "$revision^{commit}") || die "no commit '$revision'"
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
if [[ $revision == HEAD && -n $(git -C "$root" status --porcelain --untracked-files=no) ]]; then
  log "note: the working tree has uncommitted changes; the package holds commit $commit without them"
fi

remove_work=0
if [[ -z $work ]]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-package.XXXXXX")
  remove_work=1
fi
mkdir -p "$work" "$out"
work=$(cd "$work" && pwd)
out=$(cd "$out" && pwd)
trap '((remove_work == 0)) || rm -rf "$work"' EXIT

openssl_prefix=$("$root/scripts/build-openssl-mingw.sh" | tail -n1)
idn2_prefix=$("$root/scripts/build-libidn2-mingw.sh" | tail -n1)
[[ -s $idn2_prefix/bin/libidn2-0.dll ]] || die "no bin/libidn2-0.dll under $idn2_prefix"
for info in "$openssl_prefix/BUILDINFO" "$idn2_prefix/BUILDINFO"; do
  grep -q '^upstream-tarball: ' "$info" ||
    die "$info names no source tarball (built before the package step existed); remove $(dirname "$info") and build again"
done

# The commit's files as git stores them; every file carries the commit time,
# so a second run into the same folder rebuilds nothing.
src=$work/src
rm -rf "$src"
mkdir -p "$src"
git -C "$root" archive --format=tar "$commit" | tar -x -C "$src"
build=$work/build
cmake --preset windows -S "$src" -B "$build" -DKELVO_BUILD_TESTS=OFF -DKELVO_COMMIT="$commit" \
  -DOPENSSL_ROOT_DIR="$openssl_prefix" -DIDN2_ROOT_DIR="$idn2_prefix" >&2
cmake --build "$build" -j"$jobs" --target kelvo_certificates kelvo_certificates_tool >&2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || die "no project version in $build/CMakeCache.txt"

name=kelvo_certificates-$version-windows-x86_64
stage=$work/stage/$name
rm -rf "$work/stage"
mkdir -p "$stage/licenses"
cp "$build/kelvo_certificates.exe" "$build/kelvo_certificates_tool.exe" "$stage/"
cp "$idn2_prefix"/bin/*.dll "$stage/"
unistring_dll=$(cd "$stage" && find . -maxdepth 1 -name 'libunistring-*.dll' -printf '%f\n')
[[ -n $unistring_dll ]] || die "no libunistring DLL under $idn2_prefix/bin"

# sign FILE: Authenticode signature in place, verified against the trust
# anchors; a no-op without a signing certificate.
sign() {
  [[ -n $sign_cert ]] || return 0
  local file=$1 sign_args
  command -v osslsigncode >/dev/null || die "osslsigncode missing (scripts/install-deps.sh windows)"
  sign_args=(sign -h sha256 -certs "$sign_cert" -key "$sign_key" -n "KELVO - certificate generator"
             -in "$file" -out "$file.signed")
  [[ -z $sign_pass_file ]] || sign_args+=(-readpass "$sign_pass_file")
  [[ -z $timestamp_url ]] || sign_args+=(-ts "$timestamp_url")
  rm -f "$file.signed"
  osslsigncode "${sign_args[@]}" >&2 || die "signing $(basename "$file") failed"
  mv "$file.signed" "$file"
  osslsigncode verify -in "$file" -CAfile "$verify_ca" >&2 ||
    die "the signature of $(basename "$file") does not verify against $verify_ca"
  log "signed and verified $(basename "$file"): $(openssl x509 -in "$sign_cert" -noout -subject)"
}
for file in kelvo_certificates.exe kelvo_certificates_tool.exe libidn2-0.dll "$unistring_dll"; do sign "$stage/$file"; done
[[ -n $sign_cert ]] || log "unsigned (no code-signing certificate and key given)"

cp "$src/packaging/kelvo_certificates.conf.example" "$stage/"

# README.txt: README.md's part for administrators (from its top to the
# builders' part, without the developers' quick start), with CRLF ends,
# which Notepad shows.
{
  printf 'kelvo_certificates %s for Windows x86-64 (commit %s)\n\n' "$version" "$commit"
  awk '
    BEGIN { keep = 1 }
    /^## For builders and maintainers/ { exit }
    /^## / { keep = ($0 !~ /^## Developers:/) }
    keep' "$src/README.md"
} | sed 's/$/\r/' >"$stage/README.txt"

# Licence texts, from the sources the libraries were built from or, for the
# toolchain's runtime, from the Debian packages that installed it.
cp "$openssl_prefix/share/LICENSE.txt" "$stage/licenses/OpenSSL-LICENSE.txt"
for file in "$idn2_prefix"/share/*; do
  licence=$(basename "$file")
  [[ $licence == libunistring-* ]] || licence=libidn2-$licence
  cp "$file" "$stage/licenses/$licence.txt"
done
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/licenses/mingw-w64-runtime-and-winpthreads.txt"
cp "$(readlink -f /usr/share/doc/gcc-mingw-w64-x86-64-posix)/copyright" "$stage/licenses/gcc-runtime-libraries.txt"
grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$stage/licenses/gcc-runtime-libraries.txt" ||
  die "the GCC runtime's copyright file lacks the runtime library exception"

# The toolchain's runtime: exact versions and where Debian's sources came from.
# shellcheck source=debian-source.sh
source "$root/scripts/debian-source.sh"
debian_source_init "${XDG_CACHE_HOME:-$HOME/.cache}/kelvo/apt-debian12" \
  debian:bookworm debian:bookworm-updates debian-security:bookworm-security
[[ ${IDN2_MINGW_OFFLINE:-0} == 1 ]] || debian_apt_get update -q >&2 || die "could not refresh the Debian 12 source index"
mingw_version=$(dpkg-query -W -f='${source:Version}' mingw-w64-x86-64-dev)
gcc_binary_version=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)
# 12.2.0-14+deb12u1+25.2+b1: gcc-12's source version, then the wrapper's and a rebuild's.
gcc_source_version=$(sed -E 's/\+[0-9]+(\.[0-9]+)*(\+b[0-9]+)?$//' <<<"$gcc_binary_version")
gcc_wrapper=$(dpkg-query -W -f='${source:Package} ${source:Version}' gcc-mingw-w64-x86-64-posix)
mingw_orig_sha=$(debian_source_sha256 mingw-w64 "$mingw_version" '\.orig\.tar\.')
gcc_orig_sha=$(debian_source_sha256 gcc-12 "$gcc_source_version" '\.orig\.tar\.')
[[ -n $mingw_orig_sha && -n $gcc_orig_sha ]] ||
  die "no tarball checksum for mingw-w64 $mingw_version or gcc-12 $gcc_source_version in Debian 12's source index"

exe_sha=$(sha256sum "$stage/kelvo_certificates.exe" | cut -d' ' -f1)
idn2_dll_sha=$(sha256sum "$stage/libidn2-0.dll" | cut -d' ' -f1)
unistring_dll_sha=$(sha256sum "$stage/$unistring_dll" | cut -d' ' -f1)
python3 - "$stage/sbom.spdx.json" <<EOF
import json, sys, time

def info(path):
    fields = {}
    for line in open(path):
        key, _, value = line.rstrip("\n").partition(": ")
        fields[key] = value
    return fields

def tarball(field):
    name, _, sha = field.partition(" sha256 ")
    return name, sha

def debian_component(ident, name, version, licence, originator, debian_source, debian_version, suite,
                     tarball_name, tarball_sha, cpe=None, note=""):
    pool = "main/%s/%s" % (debian_source[:4] if debian_source.startswith("lib") else debian_source[0], debian_source)
    package = {
        "SPDXID": "SPDXRef-" + ident,
        "name": name,
        "versionInfo": version,
        "supplier": "Organization: Debian",
        "originator": originator,
        "downloadLocation": "https://deb.debian.org/debian/pool/%s/%s" % (pool, tarball_name),
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": tarball_sha}],
        "sourceInfo": "Debian %s source package %s %s; upstream tarball %s (SHA-256 %s)%s"
                      % (suite, debian_source, debian_version, tarball_name, tarball_sha, note),
        "licenseConcluded": licence,
        "licenseDeclared": licence,
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "LIBRARY",
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": "pkg:deb/debian/%s@%s?arch=source" % (debian_source, debian_version)}],
    }
    if cpe:
        package["externalRefs"].append({"referenceCategory": "SECURITY", "referenceType": "cpe23Type",
                                        "referenceLocator": cpe})
    return package

openssl = info("$openssl_prefix/BUILDINFO")
idn2 = info("$idn2_prefix/BUILDINFO")
openssl_version = openssl["upstream"]
idn2_version = idn2["upstream"]
mingw_upstream = "$mingw_version".split("-")[0]
gcc_upstream = "$gcc_source_version".split("-")[0]
packages = [
    {
        "SPDXID": "SPDXRef-kelvo-certificates",
        "name": "kelvo_certificates",
        "versionInfo": "$version+${commit:0:12}",
        "supplier": "Organization: KELVO",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": "$exe_sha"}],
        "sourceInfo": "commit $commit",
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
    },
    debian_component("openssl", "openssl", openssl_version, "Apache-2.0", "Organization: OpenSSL Software Foundation",
                     "openssl", openssl["openssl-source"].split()[0], "13", *tarball(openssl["upstream-tarball"]),
                     cpe="cpe:2.3:a:openssl:openssl:%s:*:*:*:*:*:*:*" % openssl_version,
                     note="; libcrypto only, static"),
    debian_component("libidn2", "libidn2", idn2_version, "(GPL-2.0-or-later OR LGPL-3.0-or-later)",
                     "Person: Simon Josefsson", "libidn2", idn2["libidn2-source"].split()[0], "12",
                     *tarball(idn2["upstream-tarball"]),
                     cpe="cpe:2.3:a:gnu:libidn2:%s:*:*:*:*:*:*:*" % idn2_version,
                     note="; DLL libidn2-0.dll (SHA-256 $idn2_dll_sha), replaceable"),
    debian_component("libunistring", "libunistring", idn2["libunistring-upstream"],
                     "(GPL-2.0-or-later OR LGPL-3.0-or-later)", "Person: Bruno Haible", "libunistring",
                     idn2["libunistring-source"].split()[0], "12", *tarball(idn2["libunistring-upstream-tarball"]),
                     cpe="cpe:2.3:a:gnu:libunistring:%s:*:*:*:*:*:*:*" % idn2["libunistring-upstream"],
                     note="; DLL $unistring_dll (SHA-256 $unistring_dll_sha), imported by libidn2-0.dll, replaceable"),
    debian_component("mingw-w64-crt", "mingw-w64-crt", mingw_upstream,
                     "LicenseRef-mingw-w64-runtime", "Organization: mingw-w64 project", "mingw-w64",
                     "$mingw_version", "12", "mingw-w64_%s.orig.tar.bz2" % mingw_upstream, "$mingw_orig_sha",
                     note="; start-up code and C runtime helpers, binary package mingw-w64-x86-64-dev"),
    debian_component("winpthreads", "winpthreads", mingw_upstream, "MIT AND BSD-3-Clause",
                     "Organization: mingw-w64 project", "mingw-w64", "$mingw_version", "12",
                     "mingw-w64_%s.orig.tar.bz2" % mingw_upstream, "$mingw_orig_sha",
                     note="; binary package mingw-w64-x86-64-dev"),
    debian_component("gcc-runtime", "gcc-runtime-libraries", gcc_upstream,
                     "GPL-3.0-or-later WITH GCC-exception-3.1", "Organization: Free Software Foundation",
                     "gcc-12", "$gcc_source_version", "12", "gcc-12_%s.orig.tar.gz" % gcc_upstream, "$gcc_orig_sha",
                     note="; libgcc and libstdc++ as built by Debian source package $gcc_wrapper"
                          " (binary packages $gcc_binary_version)"),
]
document = {
    "spdxVersion": "SPDX-2.3",
    "dataLicense": "CC0-1.0",
    "SPDXID": "SPDXRef-DOCUMENT",
    "name": "$name",
    "documentNamespace": "https://kelvo.example/spdx/$name-$commit",
    "creationInfo": {
        "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime($SOURCE_DATE_EPOCH)),
        "creators": ["Organization: KELVO", "Tool: scripts/package-windows.sh"],
    },
    "hasExtractedLicensingInfos": [{
        "licenseId": "LicenseRef-mingw-w64-runtime",
        "name": "mingw-w64 runtime licences",
        "extractedText": "Public domain, ZPL-2.1 and the permissive licences listed for mingw-w64-crt in "
                         "licenses/mingw-w64-runtime-and-winpthreads.txt",
    }],
    "packages": packages,
    "relationships": [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                       "relatedSpdxElement": "SPDXRef-kelvo-certificates"},
                      {"spdxElementId": "SPDXRef-kelvo-certificates", "relationshipType": "DYNAMIC_LINK",
                       "relatedSpdxElement": "SPDXRef-libidn2"},
                      {"spdxElementId": "SPDXRef-libidn2", "relationshipType": "DYNAMIC_LINK",
                       "relatedSpdxElement": "SPDXRef-libunistring"}] + [
        {"spdxElementId": "SPDXRef-kelvo-certificates", "relationshipType": "STATIC_LINK",
         "relatedSpdxElement": p["SPDXID"]} for p in packages[1:] if p["name"] not in ("libidn2", "libunistring")],
}
with open(sys.argv[1], "w") as output:
    json.dump(document, output, indent=2, sort_keys=True)
    output.write("\n")
EOF

(cd "$stage" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort | xargs -d '\n' sha256sum >SHA256SUMS)

# Nothing of this machine: no path, no debug file.
[[ -z $(find "$stage" -name '*.debug') ]] || die "a debug file got into the package"
paths=("$root" "$work" "$openssl_prefix" "$idn2_prefix" "$HOME/" /tmp/)
if found=$(cd "$stage" && { strings -a ./*.exe ./*.dll; strings -a -el ./*.exe ./*.dll; cat ./*.txt ./*.json ./*.example; } |
  grep -F "${paths[@]/#/-e}" | sort -u) && [[ -n $found ]]; then
  die "the package contains paths of the build machine: $found"
fi

# The archive: sorted entries, the commit's time, fixed modes, no owner or
# extra fields.
find "$work/stage" -type d -exec chmod 0755 {} +
find "$work/stage" -type f -exec chmod 0644 {} +
find "$work/stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
zip_file=$out/$name.zip
rm -f "$zip_file"
(cd "$work/stage" && find "$name" -type f | sort | zip -q -X -D -@ "$zip_file")

# The installer package of the same files, signed like them.
msi_file=$out/$name.msi
rm -f "$msi_file"
bash "$src/packaging/make-msi.sh" "$stage" "$version" "$msi_file" >&2
sign "$msi_file"
if found=$({ strings -a "$msi_file"; strings -a -el "$msi_file"; } | grep -F "${paths[@]/#/-e}" | sort -u) &&
  [[ -n $found ]]; then
  die "the installer package contains paths of the build machine: $found"
fi
(cd "$out" && sha256sum "$name.zip" "$name.msi" >SHA256SUMS)

log "program: sha256 $exe_sha ($(du -h "$stage/kelvo_certificates.exe" | cut -f1))"
log "package: $zip_file sha256 $(sha256sum "$zip_file" | cut -d' ' -f1) ($(du -h "$zip_file" | cut -f1))"
log "installer: $msi_file sha256 $(sha256sum "$msi_file" | cut -d' ' -f1) ($(du -h "$msi_file" | cut -f1))"
printf '%s\n' "$zip_file"
