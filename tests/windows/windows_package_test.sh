#!/usr/bin/env bash
# windows_package_test.sh PACKAGE_ZIP
#
# What an administrator receives, checked as they would check it: the
# checksums verify and cover every file; README.txt has CRLF line ends and
# the parts they need; the example settings hold no key; every component of
# the bill of materials (SPDX 2.3) has an exact version, licence, supplier
# and source origin with checksums, its licence text is in the package, and
# the OpenSSL version it names is the one inside the .exe; nothing of the
# build machine is inside.
set -euo pipefail
zip=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unzip -q "$zip" -d "$dir"
cd "$dir"/kelvo_certificates-*-windows-x86_64
fail() { echo "FAIL: $*"; status=1; }
status=0

sha256sum --quiet -c SHA256SUMS || fail "SHA256SUMS does not verify"
diff <(find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort) <(sed 's/^[0-9a-f]*  //' SHA256SUMS | sort) ||
  fail "SHA256SUMS does not list exactly the package's files"
for file in kelvo_certificates.exe kelvo_certificates.conf.example README.txt sbom.spdx.json; do
  [[ -s $file ]] || fail "$file missing"
done
[[ -z $(find . -name '*.debug') ]] || fail "debug file in the package"

[[ $(grep -c $'\r$' README.txt) == $(wc -l <README.txt) ]] || fail "README.txt has lines without CRLF"
for text in "icacls" "-host HostName" "| -3 |" "kelvo_certificates.conf" "Windows 10 version 1903"; do
  grep -qF -- "$text" README.txt || fail "README.txt does not mention '$text'"
done
if grep -E '^ca_(certificate|private_key) *= *[A-Za-z0-9+/]{40}' kelvo_certificates.conf.example ||
  grep -q 'PRIVATE KEY' kelvo_certificates.conf.example; then
  fail "the example settings file holds a key"
fi

# The version libcrypto carries in the program: its OPENSSL_VERSION_STR
# ("3.5.7"), which its providers report; the program links no other 3.x.
exe_openssl=$(strings -a kelvo_certificates.exe | sed -n 's/^\(3\.[0-9][0-9]*\.[0-9][0-9]*\)$/\1/p' | sort -u)
python3 - "$exe_openssl" <<'PYTHON' || status=1
import json, os, re, sys
exe_openssl = sys.argv[1].split()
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
for name in licence_files:
    check(("SPDXRef-kelvo-certificates", "STATIC_LINK", packages.get(name, {}).get("SPDXID")) in links,
          name + ": not linked to the program")
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
PYTHON
grep -q 'Apache License' licenses/OpenSSL-LICENSE.txt || fail "OpenSSL licence is not Apache 2.0"
grep -q 'GCC RUNTIME LIBRARY EXCEPTION' licenses/gcc-runtime-libraries.txt || fail "no GCC runtime library exception"
grep -q 'winpthreads' licenses/mingw-w64-runtime-and-winpthreads.txt || fail "no winpthreads notice"

if { strings -a kelvo_certificates.exe; strings -a -el kelvo_certificates.exe; cat ./*.txt ./*.json; } |
  grep -E '(/tmp/|/root/|/home/|/work/)'; then
  fail "paths of the build machine inside"
fi
((status == 0)) && echo "package $(basename "$zip") as expected"
exit "$status"
