#!/usr/bin/env bash
# windows_resources_test.sh PROGRAM_EXE SOURCE_DIR WINDRES
#
# Reads the resources back from the built Windows program with the
# toolchain's resource compiler and checks what Windows and an administrator
# rely on: the application manifest (UTF-8 code page, long paths, Windows
# 10/11, no elevation) and the version information (the project's version,
# the commit, the maker as the banner spells it, the file's own name), and
# the PE header's time stamp: the commit's time, whenever it was built.
set -euo pipefail
program=$1 source_dir=$2 windres=$3

version=$(sed -n 's/^project(kelvo_certificates VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
commit=$(git -C "$source_dir" rev-parse HEAD 2>/dev/null || echo "")
if [[ -n $commit && -z ${SOURCE_DATE_EPOCH:-} ]]; then
  stamp=$(TZ=UTC x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^Time\/Date\s*//p')
  expected=$(TZ=UTC LC_ALL=C date -u -d "@$(git -C "$source_dir" log -1 --format=%ct)" '+%a %b %e %H:%M:%S %Y')
  [[ $(TZ=UTC LC_ALL=C date -u -d "$stamp" +%s) == $(TZ=UTC LC_ALL=C date -u -d "$expected" +%s) ]] ||
    { echo "FAIL: PE time stamp '$stamp', not the commit's time '$expected'"; exit 1; }
fi
resources=$(mktemp)
trap 'rm -f "$resources"' EXIT
"$windres" -i "$program" -O rc >"$resources"
python3 - "$resources" "$version" "$commit" <<'PYTHON'
import re, sys, xml.etree.ElementTree as ET

rc = open(sys.argv[1], encoding="utf-8").read()
version, commit = sys.argv[2], sys.argv[3]
failures = []

def check(condition, what):
    if not condition:
        failures.append(what)

# The manifest: resource 1 of type 24, as string literals between BEGIN and END.
block = re.search(r'^1 24 .*?\nBEGIN\n(.*?)\nEND', rc, re.S | re.M)
check(block is not None, "no manifest resource (1, RT_MANIFEST)")
if block:
    text = "".join(bytes(m.replace('""', '"'), "utf-8").decode("unicode_escape")
                   for m in re.findall(r'^\s*"((?:[^"]|"")*)"\s*$', block.group(1), re.M))
    root = ET.fromstring(text)
    found = {element.tag.split("}")[1]: element for element in root.iter()}
    check(found.get("activeCodePage") is not None and found["activeCodePage"].text == "UTF-8",
          "activeCodePage is not UTF-8")
    check(found.get("activeCodePage") is not None and
          found["activeCodePage"].tag == "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}activeCodePage",
          "activeCodePage outside the 2019 WindowsSettings namespace")
    check(found.get("longPathAware") is not None and found["longPathAware"].text == "true", "not longPathAware")
    check([e.get("Id") for e in root.iter() if e.tag.endswith("}supportedOS")] ==
          ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"], "supportedOS is not Windows 10/11")
    level = found.get("requestedExecutionLevel")
    check(level is not None and level.get("level") == "asInvoker", "requestedExecutionLevel is not asInvoker")

# The version information.
numbers = (version.split(".") + ["0"] * 4)[:4]
commas = ", ".join(numbers)
check(re.search(r'^ FILEVERSION %s$' % re.escape(commas), rc, re.M) is not None, "FILEVERSION is not " + commas)
check(re.search(r'^ PRODUCTVERSION %s$' % re.escape(commas), rc, re.M) is not None, "PRODUCTVERSION is not " + commas)
values = dict(re.findall(r'VALUE "([A-Za-z]+)", "([^"]*)"', rc))
expected = {
    "CompanyName": "KELVO",
    "FileDescription": "KELVO - certificate generator",
    "FileVersion": ".".join(numbers),
    "OriginalFilename": "kelvo_certificates.exe",
    "ProductName": "kelvo_certificates",
}
if commit:
    expected["ProductVersion"] = version + "+" + commit[:12]
    expected["Comments"] = "Built from commit " + commit
for key, value in expected.items():
    check(values.get(key) == value, "%s is %r, not %r" % (key, values.get(key), value))

for failure in failures:
    print("FAIL:", failure)
if failures:
    sys.exit(1)
print("manifest and version information as expected (version %s, commit %s)" % (version, commit or "not checked"))
PYTHON
