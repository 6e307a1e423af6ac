#!/usr/bin/env bash
# windows_package_test.sh PACKAGE_ZIP
#
# What an administrator receives, checked as they would check it: the
# checksums verify and cover every file; README.txt has CRLF line ends and
# the parts they need; the example settings hold no key; every component of
# the bill of materials (SPDX 2.3) has an exact version, licence, supplier
# and source origin with checksums, its licence text is in the package, and
# the OpenSSL version it names is the one inside the .exe; nothing of the
# build machine is inside. The program imports no IDNA DLL (it loads it from
# its own folder); the installer package beside the zip holds the same
# files, with its PATH entry, settings copy and access lists.
#
# Under Wine (when there is one) in a prefix of its own: the program with its
# DLLs issues a certificate for a name outside ASCII; without them it stops
# with a clear line, and a libidn2-0.dll planted in the current folder or on
# PATH is not loaded. The .msi installs silently without and with SETTINGS=,
# the program then runs from a working folder through PATH, a package of a
# higher version upgrades in place and keeps the settings file, and removal
# leaves no file, folder or PATH entry. SETTINGS= naming a file that cannot
# be read fails the installation with its reason in the log and leaves
# nothing. A rebuild of the same version and a higher version, each built
# from other bytes (a DLL changed without a change to its version
# information), replace every installed file; the older package then
# refuses to install over them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
msi=${zip%.zip}.msi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unzip -q "$zip" -d "$dir"
cd "$dir"/kelvo_certificates-*-windows-x86_64
package=$PWD
version=$(basename "$package" | sed -E 's/^kelvo_certificates-(.*)-windows-x86_64$/\1/')
fail() { echo "FAIL: $*"; status=1; }
status=0

sha256sum --quiet -c SHA256SUMS || fail "SHA256SUMS does not verify"
diff <(find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort) <(sed 's/^[0-9a-f]*  //' SHA256SUMS | sort) ||
  fail "SHA256SUMS does not list exactly the package's files"
for file in kelvo_certificates.exe kelvo_certificates_tool.exe libidn2-0.dll kelvo_certificates.conf.example README.txt \
  sbom.spdx.json; do
  [[ -s $file ]] || fail "$file missing"
done
[[ -z $(find . -name '*.debug') ]] || fail "debug file in the package"

[[ $(grep -c $'\r$' README.txt) == $(wc -l <README.txt) ]] || fail "README.txt has lines without CRLF"
# The administrators' part of README.md, in their order, and nothing of the
# builders' part (building, tests, signing, speed, layout).
for text in "icacls" "-host HostName" "| -3 |" "kelvo_certificates.conf" "Windows 10 version 1903" \
  "msiexec /i" "msiexec /x" "SETTINGS=" "libidn2-0.dll" "kelvo_certificates_tool check-settings" \
  "certutil -addstore" "kelvo_certificates_tool import" "AddSslCertificate" "SSLCertificateSHA1Hash" \
  "CertificateThumbPrint" "| -68 | 188 |" "C:\Windows\System32" "IPv4 only"; do
  grep -qF -- "$text" README.txt || fail "README.txt does not mention '$text'"
done
for text in "scripts/build-windows.sh" "osslsigncode" "bench/run.sh" "scripts/test.sh" "cmake --preset windows" \
  "## Speed" "## Layout" "## Developers"; do
  if grep -qF -- "$text" README.txt; then fail "README.txt carries builders' material: '$text'"; fi
done
headings=$(grep -a '^## ' README.txt | tr -d '\r' | tr '\n' '|')
[[ $headings == "## Install|## The settings file|## Issuing a certificate|## What to do next|"* ]] ||
  fail "README.txt is not in the administrators' order: $headings"
if grep -E '^ca_(certificate|private_key) *= *[A-Za-z0-9+/]{40}' kelvo_certificates.conf.example ||
  grep -q 'PRIVATE KEY' kelvo_certificates.conf.example; then
  fail "the example settings file holds a key"
fi

# The version libcrypto carries in the program: its OPENSSL_VERSION_STR
# ("3.5.7"), which its providers report; the program links no other 3.x.
exe_openssl=$(strings -a kelvo_certificates.exe | sed -n 's/^\(3\.[0-9][0-9]*\.[0-9][0-9]*\)$/\1/p' | sort -u)
unistring_dll=$(find . -maxdepth 1 -name 'libunistring-*.dll' -printf '%f\n')
[[ $(wc -w <<<"$unistring_dll") == 1 ]] || fail "not one libunistring DLL: '$unistring_dll'"
python3 - "$exe_openssl" "$unistring_dll" <<'PYTHON' || status=1
import json, os, re, sys
exe_openssl = sys.argv[1].split()
unistring_dll = sys.argv[2]
sbom = json.load(open("sbom.spdx.json"))
failures = []
def check(condition, what):
    if not condition:
        failures.append(what)

check(sbom.get("spdxVersion") == "SPDX-2.3", "not SPDX 2.3")
check(sbom.get("dataLicense") == "CC0-1.0", "dataLicense")
packages = {p["name"]: p for p in sbom["packages"]}
licence_files = {
    "openssl": ["OpenSSL-LICENSE.txt"],
    "libidn2": ["libidn2-COPYING.txt", "libidn2-COPYINGv2.txt", "libidn2-COPYING.LESSERv3.txt"],
    "libunistring": ["libunistring-COPYING.txt", "libunistring-COPYING.LIB.txt"],
    "mingw-w64-crt": ["mingw-w64-runtime-and-winpthreads.txt"],
    "winpthreads": ["mingw-w64-runtime-and-winpthreads.txt"],
    "gcc-runtime-libraries": ["gcc-runtime-libraries.txt"],
}
check(set(packages) == set(licence_files) | {"kelvo_certificates"}, "components: %s" % sorted(packages))
for name, files in licence_files.items():
    p = packages.get(name, {})
    check(re.fullmatch(r"\d+(\.\d+)+", p.get("versionInfo", "")) is not None, name + ": no exact version")
    check(p.get("licenseDeclared", "NOASSERTION") != "NOASSERTION", name + ": no licence")
    check(p.get("supplier", "").startswith("Organization: "), name + ": no supplier")
    source = p.get("sourceInfo", "")
    check(re.search(r"source package \S+ \S+-\S+;", source) is not None, name + ": no Debian source revision")
    sha = [c["checksumValue"] for c in p.get("checksums", []) if c["algorithm"] == "SHA256"]
    check(len(sha) == 1 and re.fullmatch(r"[0-9a-f]{64}", sha[0]) and sha[0] in source,
          name + ": no upstream tarball SHA-256")
    check(p.get("downloadLocation", "").startswith("https://"), name + ": no download location")
    for file in files:
        check(os.path.getsize(os.path.join("licenses", file)) > 0, name + ": licence text " + file + " missing")
check(exe_openssl == [packages.get("openssl", {}).get("versionInfo")],
      "OpenSSL in the .exe %s, in the SBOM %s" % (exe_openssl, packages.get("openssl", {}).get("versionInfo")))
refs = [r["referenceLocator"] for r in packages.get("openssl", {}).get("externalRefs", [])]
check(any(r.startswith("cpe:2.3:a:openssl:openssl:" + str(packages.get("openssl", {}).get("versionInfo")) + ":")
          for r in refs), "no OpenSSL CPE for scanners")
links = [(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"]) for r in sbom["relationships"]]
def linked(user, how, name):
    used = packages.get(name, {}).get("SPDXID")
    check((user, how, used) in links, "%s: not %s by %s" % (name, how, user))
for name in licence_files:
    if name not in ("libidn2", "libunistring"):
        linked("SPDXRef-kelvo-certificates", "STATIC_LINK", name)
linked("SPDXRef-kelvo-certificates", "DYNAMIC_LINK", "libidn2")
linked("SPDXRef-libidn2", "DYNAMIC_LINK", "libunistring")
for name, dll in (("libidn2", "libidn2-0.dll"), ("libunistring", unistring_dll)):
    check(dll in packages.get(name, {}).get("sourceInfo", ""), name + ": the SBOM does not name " + dll)
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
PYTHON
grep -q 'Apache License' licenses/OpenSSL-LICENSE.txt || fail "OpenSSL licence is not Apache 2.0"
grep -q 'GCC RUNTIME LIBRARY EXCEPTION' licenses/gcc-runtime-libraries.txt || fail "no GCC runtime library exception"
grep -q 'winpthreads' licenses/mingw-w64-runtime-and-winpthreads.txt || fail "no winpthreads notice"

if { strings -a ./*.exe ./*.dll; strings -a -el ./*.exe ./*.dll; cat ./*.txt ./*.json; } |
  grep -E '(/tmp/|/root/|/home/|/work/)'; then
  fail "paths of the build machine inside"
fi

# The DLLs: the program imports neither (it loads libidn2-0.dll by its full
# path), libidn2 imports the libunistring DLL shipped beside it.
imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u; }
echo "kelvo_certificates.exe imports: $(imports kelvo_certificates.exe | tr '\n' ' ')"
if imports kelvo_certificates.exe | grep -E 'idn|unistring'; then fail "the program imports an IDNA DLL"; fi
imports libidn2-0.dll | grep -qx "$(tr 'A-Z' 'a-z' <<<"$unistring_dll")" ||
  fail "libidn2-0.dll does not import $unistring_dll"

# The installer package: beside the zip, both in the release's SHA256SUMS,
# the same files as the zip, the version the program's, a fixed upgrade code,
# and what wixl cannot write.
[[ -s $msi ]] || fail "no $(basename "$msi") beside the zip"
(cd "$(dirname "$zip")" && sha256sum --quiet -c SHA256SUMS && grep -q " $(basename "$msi")\$" SHA256SUMS &&
  grep -q " $(basename "$zip")\$" SHA256SUMS) || fail "the release's SHA256SUMS does not cover the .zip and the .msi"
table() { msiinfo export "$msi" "$1" | tail -n +4 | tr -d '\r'; }
property() { table Property | awk -F'\t' -v name="$1" '$1 == name { print $2 }'; }
[[ $(property ProductVersion) == "$version" ]] || fail "installer version '$(property ProductVersion)', program $version"
[[ $(property UpgradeCode) == '{6F0C2D0E-5B8A-4C47-9E55-2B7F3A1D8C40}' ]] || fail "upgrade code changed"
[[ $(property SecureCustomProperties) == *SETTINGS* ]] || fail "SETTINGS is not a secure property"
installed=$(find . -type f ! -name SHA256SUMS ! -name sbom.spdx.json -printf '%f\n' | sort)
[[ $(table File | cut -f3 | sort) == "$installed" ]] || fail "the installer's files differ from the zip's"
row() { table "$1" | awk -F'\t' -v key="$2" '$1 == key'; }
[[ $(row Environment SystemPath) == $'SystemPath\t=-*Path\t[~];[INSTALLDIR]\tProgram' ]] ||
  fail "no PATH entry: $(table Environment)"
# With SETTINGS the companion writes the CA certificate beside the program
# once the settings file is in place; removal deletes both files.
[[ $(row CustomAction WriteCaCertificate | cut -f1-4) == $'WriteCaCertificate\t3154\tTool\tca-cert -settings "[INSTALLDIR]kelvo_certificates.conf" -pem "[INSTALLDIR]kelvo_certificates_ca.crt" -der "[INSTALLDIR]kelvo_certificates_ca.cer"' ]] ||
  fail "no action writing the CA certificate: $(table CustomAction)"
[[ $(table InstallExecuteSequence | awk -F'\t' '$1 == "WriteCaCertificate" { print $2 }') == 'SETTINGS AND NOT REMOVE~="ALL"' ]] ||
  fail "the CA certificate is not written with SETTINGS alone: $(row InstallExecuteSequence WriteCaCertificate)"
for ca_file in kelvo_certificates_ca.crt kelvo_certificates_ca.cer; do
  table RemoveFile | awk -F'\t' -v f="$ca_file" '$3 == f && $5 == 2 { found = 1 } END { exit !found }' ||
    fail "removal does not delete $ca_file: $(table RemoveFile)"
done
[[ $(row MoveFile SettingsCopy) == $'SettingsCopy\tSettings\t\tkelvo_certificates.conf\tSETTINGS\tINSTALLDIR\t0' ]] ||
  fail "SETTINGS is not copied: $(table MoveFile)"
[[ $(table Component | awk -F'\t' '$1 == "Settings" { print $5 }') == SETTINGS ]] || fail "the copy does not depend on SETTINGS"
# What the copy inherits from the folder: Administrators and SYSTEM alone.
folder_sddl=$(table MsiLockPermissionsEx | awk -F'\t' '$2 == "INSTALLDIR" { print $4 }')
inherited=$(grep -o '([^)]*' <<<"$folder_sddl" | awk -F';' '$2 ~ /OI/ { print $6 }' | sort | tr '\n' ' ')
[[ $inherited == "BA SY " ]] || fail "the install folder passes on to files: '$inherited' ($folder_sddl)"

((status == 0)) || exit "$status"
command -v wine >/dev/null || { echo "package $(basename "$zip") as expected (no Wine: not run)"; exit 0; }
# --- Under Wine, in a prefix of its own ------------------------------------
export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all
# shellcheck source=../../scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
wine_start
trap 'wine_stop; rm -rf "$dir"' EXIT
drive_c=$WINEPREFIX/drive_c
installed_dir="$drive_c/Program Files/KELVO/kelvo_certificates"
windows() { printf 'Z:%s' "${1//\//\\}"; }
path_entry() {
  wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH </dev/null |
    sed -n 's/^ *PATH *REG_[A-Z_]* *//p' | tr -d '\r'
}
# The versions of kelvo_certificates registered as installed.
products() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s </dev/null | tr -d '\r' |
    awk '/^HKEY/ { if (name == "kelvo_certificates") printf "%s ", version; name = version = "" }
         $1 == "DisplayName" { name = $3 }
         $1 == "DisplayVersion" { version = $3 }
         END { if (name == "kelvo_certificates") printf "%s ", version }'
}
msiexec() { wine msiexec "$@" /qn </dev/null >/dev/null 2>&1; }
# The program found through PATH (by the process loader's search), run in a
# working folder of its own. Not through cmd: Wine's cmd stops its search at
# an empty PATH element, which Wine's installer leaves where it removed one.
run_from_path() { (cd "$dir/work" && wine kelvo_certificates.exe "$@" </dev/null >"$dir/run.out" 2>&1); }
dns_names() { openssl x509 -in "$dir/work/kelvo_certificate.crt" -noout -ext subjectAltName | tail -n +2; }

# Helpers: a DLL that leaves "<its path>.loaded" when loaded, and a reader of
# a file's access list (SDDL), as the system reports it.
cat >"$dir/marker.c" <<'C'
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID unused) {
    wchar_t path[MAX_PATH + 8];
    DWORD length;
    (void)unused;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    length = GetModuleFileNameW(self, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return TRUE;
    lstrcatW(path, L".loaded");
    CloseHandle(CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    return TRUE;
}
C
cat >"$dir/sddl.c" <<'C'
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>
int wmain(int argc, wchar_t** argv) {
    PSECURITY_DESCRIPTOR descriptor;
    PACL acl;
    LPWSTR text;
    if (argc != 2) return 2;
    if (GetNamedSecurityInfoW(argv[1], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &acl, NULL,
                              &descriptor) != ERROR_SUCCESS) return 1;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                              DACL_SECURITY_INFORMATION, &text, NULL)) return 1;
    wprintf(L"%ls\n", text);
    return 0;
}
C
cat >"$dir/load_by_name.c" <<'C'
#include <windows.h>
int main(void) { return LoadLibraryW(L"libidn2-0.dll") != NULL ? 0 : 1; }
C
x86_64-w64-mingw32-gcc -shared -O2 -o "$dir/marker.dll" "$dir/marker.c"
x86_64-w64-mingw32-gcc -O2 -o "$dir/load_by_name.exe" "$dir/load_by_name.c"
x86_64-w64-mingw32-gcc -municode -O2 -o "$dir/sddl.exe" "$dir/sddl.c" -ladvapi32
mkdir -p "$dir/settings"
"$root/scripts/make-dev-ca.sh" "$dir/settings/kelvo_certificates.conf" "$dir/ca" >/dev/null

# The program of the zip with its DLLs beside it: a name outside ASCII.
mkdir -p "$dir/bin" "$dir/work" "$dir/planted"
cp kelvo_certificates.exe ./*.dll "$dir/bin/"
cp "$dir/settings/kelvo_certificates.conf" "$dir/bin/"
run_zip() { (cd "$dir/work" && wine "$dir/bin/kelvo_certificates.exe" "$@" </dev/null >"$dir/run.out" 2>&1); }
if run_zip -host bücher.example; then
  [[ $(dns_names) == *"DNS:xn--bcher-kva.example"* ]] || fail "bücher.example certified as: $(dns_names)"
else
  cat "$dir/run.out"; fail "the program with its DLLs failed for bücher.example"
fi
# Without them: a clear line, also with a libidn2-0.dll in the current folder
# and on PATH, which it must not load; ASCII names still work.
rm "$dir/bin"/*.dll
cp "$dir/marker.dll" "$dir/work/libidn2-0.dll"
cp "$dir/marker.dll" "$dir/planted/libidn2-0.dll"
code=0
WINEPATH=$(windows "$dir/planted") run_zip -host bücher.example || code=$?
((code == 253)) || fail "without its DLLs the program ended with $code, not -3"
grep -q "^host name 'bücher.example' has no A-label form: the IDNA library .*libidn2-0.dll cannot be loaded: " \
  "$dir/run.out" || { cat "$dir/run.out"; fail "no clear line without the DLLs"; }
echo "without its DLLs: $(grep -a 'libidn2-0.dll' "$dir/run.out" | tr -d '\r')"
[[ ! -e $dir/work/libidn2-0.dll.loaded && ! -e $dir/planted/libidn2-0.dll.loaded ]] ||
  fail "the program loaded a libidn2-0.dll from the current folder or PATH"
# Control: loaded by name, the standard search order does find the planted one.
(cd "$dir/work" && WINEPATH=$(windows "$dir/planted") wine "$dir/load_by_name.exe" </dev/null) &&
  [[ -e $dir/work/libidn2-0.dll.loaded ]] || fail "control: a load by name did not find the planted DLL"
rm -f "$dir/work"/libidn2-0.dll*
WINEPATH=$(windows "$dir/planted") run_zip -host plain.example || { cat "$dir/run.out"; fail "ASCII names need the DLLs"; }

# SETTINGS naming a file that cannot be read: the installation fails, says
# why in its log, and leaves nothing installed.
code=0
wine msiexec /i "$(windows "$msi")" /qn "SETTINGS=$(windows "$dir/settings/missing.conf")" \
  /l\*v "$(windows "$dir/missing.log")" </dev/null >/dev/null 2>&1 || code=$?
((code != 0)) || fail "SETTINGS naming a missing file installed with success"
tr -d '\0' <"$dir/missing.log" | grep -a -q 'the settings file named by SETTINGS, .*missing.conf, cannot be read' ||
  fail "no line on the missing settings file in the installer's log"
echo "SETTINGS naming a missing file: msiexec $code; the log says: $(tr -d '\0\r' <"$dir/missing.log" |
  grep -a -o 'the settings file named by SETTINGS.*installed\.' | head -n 1)"
[[ ! -e $drive_c/Program\ Files/KELVO ]] || fail "a failed installation left $(find "$drive_c/Program Files/KELVO")"
[[ -z $(products) ]] || fail "a failed installation left products: $(products)"
[[ $(path_entry) != *KELVO* ]] || fail "a failed installation left the PATH entry: $(path_entry)"

# The installer: without SETTINGS the program alone, found through PATH.
msiexec /i "$(windows "$msi")" || fail "msiexec /i without SETTINGS failed"
for file in $installed; do
  [[ -f $installed_dir/$file || -f $installed_dir/licenses/$file ]] || fail "$file not installed"
done
cmp -s kelvo_certificates.exe "$installed_dir/kelvo_certificates.exe" || fail "the installed program differs"
[[ ! -e $installed_dir/kelvo_certificates.conf ]] || fail "a settings file without SETTINGS"
[[ ! -e $installed_dir/kelvo_certificates_ca.crt && ! -e $installed_dir/kelvo_certificates_ca.cer ]] ||
  fail "a CA certificate without SETTINGS"
[[ $(path_entry) == *'C:\Program Files\KELVO\kelvo_certificates\'* ]] || fail "PATH: $(path_entry)"
code=0
run_from_path -host plain.example || code=$?
# No settings file: the program itself says so (-37), so PATH found it.
((code == 219)) || { cat "$dir/run.out"; fail "from PATH without settings: exit $code, not -37"; }
msiexec /x "$(windows "$msi")" || fail "msiexec /x failed"
[[ ! -e $drive_c/Program\ Files/KELVO ]] || fail "removal left $(find "$drive_c/Program Files/KELVO")"
[[ $(path_entry) != *KELVO* ]] || fail "removal left the PATH entry: $(path_entry)"

# With SETTINGS: the file beside the program; a certificate from a working folder.
msiexec /i "$(windows "$msi")" "SETTINGS=$(windows "$dir/settings/kelvo_certificates.conf")" ||
  fail "msiexec /i with SETTINGS failed"
cmp -s "$dir/settings/kelvo_certificates.conf" "$installed_dir/kelvo_certificates.conf" ||
  fail "SETTINGS was not copied beside the program"
# The CA certificate beside the program, PEM and DER, the settings file's.
ca_pem=$installed_dir/kelvo_certificates_ca.crt
ca_der=$installed_dir/kelvo_certificates_ca.cer
[[ -s $ca_pem && -s $ca_der ]] || fail "SETTINGS did not install the CA certificate: $(ls "$installed_dir")"
if [[ -s $ca_pem && -s $ca_der ]]; then
  [[ $(openssl x509 -in "$ca_pem" -outform DER | sha256sum) == $(openssl x509 -in "$dir/ca/ca.crt" -outform DER | sha256sum) ]] ||
    fail "kelvo_certificates_ca.crt is not the settings file's CA certificate"
  cmp -s "$ca_der" <(openssl x509 -in "$dir/ca/ca.crt" -outform DER) || fail "kelvo_certificates_ca.cer is not its DER form"
  echo "CA certificate installed: $(openssl x509 -in "$ca_pem" -noout -subject)"
fi
echo "settings file's access list as Wine reports it: $(wine "$dir/sddl.exe" \
  'C:\Program Files\KELVO\kelvo_certificates\kelvo_certificates.conf' </dev/null | tr -d '\r')"
rm -f "$dir/work"/*
if run_from_path -host bücher.example -host 10.0.0.5; then
  [[ $(dns_names) == *"DNS:xn--bcher-kva.example"* ]] || fail "installed program certified: $(dns_names)"
else
  cat "$dir/run.out"; fail "the installed program failed from a working folder"
fi

# Packages of other bytes replace the installed one in place, every file
# taken from them whatever its version information says, and keep the
# settings file: a higher version, and a rebuild of this version (a library
# rebuilt, its version information unchanged). Each changes the bytes of the
# libunistring DLL and the program after their images (the loader ignores
# them; the version information stays). Each replaces a first installation:
# Wine's installer, removing the product an upgrade replaced, forgets the
# upgrade too, so a second upgrade in a row, or a downgrade's check, would
# not find it.
rebuilt() {  # VERSION STAGE OUT.msi
  rm -rf "$2"
  mkdir -p "$2"
  cp -r . "$2/"
  printf 'rebuilt as %s\n' "$1" >>"$2/$unistring_dll"
  printf 'rebuilt as %s\n' "$1" >>"$2/kelvo_certificates.exe"
  SOURCE_DATE_EPOCH=$(stat -c %Y kelvo_certificates.exe) bash "$root/packaging/make-msi.sh" "$2" "$1" "$3"
}
installed_from() {  # STAGE: the installed program and DLLs are that folder's
  local file
  for file in kelvo_certificates.exe libidn2-0.dll "$unistring_dll"; do
    cmp -s "$1/$file" "$installed_dir/$file" || { echo "$file"; return 1; }
  done
}
upgrade() {  # VERSION: a package of it from other bytes replaces the installed one
  local stage=$dir/stage-$1 kept
  rebuilt "$1" "$stage" "$dir/rebuilt-$1.msi" || fail "no package of version $1"
  msiexec /i "$(windows "$dir/rebuilt-$1.msi")" || fail "installing the rebuilt $1 failed"
  [[ $(products) == "$1 " ]] || fail "installed after the rebuilt $1: $(products)"
  kept=$(installed_from "$stage") || fail "the rebuilt $1 left the older $kept in place"
  cmp -s "$dir/settings/kelvo_certificates.conf" "$installed_dir/kelvo_certificates.conf" ||
    fail "the rebuilt $1 lost the settings file"
  [[ -s $installed_dir/kelvo_certificates_ca.crt ]] || fail "the rebuilt $1 lost the CA certificate"
  rm -f "$dir/work"/*
  run_from_path -host upgraded.example || { cat "$dir/run.out"; fail "the program of the rebuilt $1 failed"; }
}
# Removal: no file (the CA certificate included), folder, PATH entry or
# product left.
removed() {  # MSI
  msiexec /x "$(windows "$1")" || fail "msiexec /x $(basename "$1") failed"
  [[ ! -e $drive_c/Program\ Files/KELVO ]] || fail "removal left: $(find "$drive_c/Program Files/KELVO")"
  [[ $(path_entry) != *KELVO* ]] || fail "removal left the PATH entry: $(path_entry)"
  [[ -z $(products) ]] || fail "removal left products: $(products)"
}

upgrade "$version.1"
removed "$dir/rebuilt-$version.1.msi"
echo "PATH after removal: $(path_entry)"
# The older package stops at its launch condition and changes nothing (over
# a first installation of the newer one: see above).
msiexec /i "$(windows "$dir/rebuilt-$version.1.msi")" || fail "installing $version.1 failed"
code=0
msiexec /i "$(windows "$msi")" || code=$?
((code != 0)) || fail "the older package installed over $version.1"
[[ $(products) == "$version.1 " ]] || fail "installed after the older package: $(products)"
kept=$(installed_from "$dir/stage-$version.1") || fail "the older package replaced $kept"
removed "$dir/rebuilt-$version.1.msi"

msiexec /i "$(windows "$msi")" "SETTINGS=$(windows "$dir/settings/kelvo_certificates.conf")" ||
  fail "msiexec /i with SETTINGS failed"
upgrade "$version"
removed "$dir/rebuilt-$version.msi"

((status == 0)) && echo "package $(basename "$zip") as expected, and its installer under Wine"
exit "$status"
