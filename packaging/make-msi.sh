#!/usr/bin/env bash
# Makes the Windows Installer package from an unpacked release folder:
#
#   packaging/make-msi.sh STAGE_DIR VERSION OUT.msi
#
# STAGE_DIR holds what the zip holds (kelvo_certificates.exe, libidn2-0.dll,
# its libunistring DLL, README.txt, kelvo_certificates.conf.example,
# licenses/); VERSION is the program's version (the .exe's version
# information comes from the same CMake project version), at most three
# numbers. Built with wixl from packaging/kelvo_certificates.wxs, then
# completed with packaging/installer-tables.sql through msibuild.
#
# Reproducible: the same files and version give the same bytes. The product
# and package codes follow from the version and the files' checksums (each
# build is one product; any other build replaces it through the fixed
# upgrade code, also one of the same version), and every time stamp inside
# (summary information, cabinet) is SOURCE_DATE_EPOCH, which must be set.
# The custom action DLL that checks SETTINGS= is built here from
# packaging/settings_check.c, without time stamp or paths.
set -euo pipefail

stage=${1:?usage: make-msi.sh STAGE_DIR VERSION OUT.msi}
version=${2:?}
msi=${3:?}
here=$(cd "$(dirname "$0")" && pwd)
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must name the time stamp of the package}"
[[ $version =~ ^[0-9]+(\.[0-9]+){0,2}$ ]] || { echo "make-msi.sh: '$version' is no Windows Installer version" >&2; exit 2; }
for tool in wixl msibuild faketime x86_64-w64-mingw32-gcc; do
  command -v "$tool" >/dev/null || { echo "make-msi.sh: $tool missing (scripts/install-deps.sh windows)" >&2; exit 1; }
done
stage=$(cd "$stage" && pwd)
unistring_dll=$(cd "$stage" && find . -maxdepth 1 -name 'libunistring-*.dll' -printf '%f\n')
[[ $(wc -w <<<"$unistring_dll") == 1 ]] || { echo "make-msi.sh: not one libunistring DLL in $stage" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-msi.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One File element for each licence text, with an identifier made of its name.
{
  echo '<Include>'
  (cd "$stage/licenses" && find . -type f -printf '%f\n' | LC_ALL=C sort) | while IFS= read -r name; do
    printf '  <File Id="Licence_%s" Name="%s" Source="licenses/%s"/>\n' \
      "$(tr -c 'A-Za-z0-9_\n' '_' <<<"$name")" "$name" "$name"
  done
  echo '</Include>'
} >"$work/licences.wxi"

codes=$(cd "$stage" && python3 - "$version" <<'PYTHON'
import hashlib, pathlib, sys, uuid
version = sys.argv[1]
namespace = uuid.UUID("9b1f7a52-3c1e-4f0a-8d6b-2e4c5a7f9d10")
digest = hashlib.sha256()
for path in sorted(p for p in pathlib.Path(".").rglob("*") if p.is_file()):
    digest.update(path.as_posix().encode() + b"\0" + hashlib.sha256(path.read_bytes()).digest())
print(str(uuid.uuid5(namespace, "product " + version + " " + digest.hexdigest())).upper(),
      str(uuid.uuid5(namespace, "package " + version + " " + digest.hexdigest())).upper())
PYTHON
)
read -r product_code package_code <<<"$codes"

x86_64-w64-mingw32-gcc -std=c99 -O2 -Wall -Werror -shared -s -Wl,--no-insert-timestamp -Wl,--disable-auto-image-base \
  -o "$work/settings_check.dll" "$here/settings_check.c" -lmsi

# wixl and msibuild write the current time into the summary information;
# the cabinet takes the files' times, which the caller has set.
at_epoch=(faketime -f "@$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')")
# wixl finds each file's Source in the current folder.
(cd "$stage" && TZ=UTC "${at_epoch[@]}" wixl --arch x64 -I "$work" -D "Version=$version" \
  -D "ProductCode=$product_code" -D "UnistringDll=$unistring_dll" \
  -D "SettingsCheck=$(realpath --relative-to="$stage" "$work/settings_check.dll")" -o "$work/package.msi" "$here/kelvo_certificates.wxs")
grep -v -e '^#' -e '^$' "$here/installer-tables.sql" | while IFS= read -r statement; do
  TZ=UTC "${at_epoch[@]}" msibuild "$work/package.msi" -q "$statement" ||
    { echo "make-msi.sh: msibuild failed on: $statement" >&2; exit 1; }
done
# Each build is a product of its own (its product code from the version and
# the files), and any other build replaces the installed one: a newer
# version, and a rebuild of the same version, which the upgrade row takes in
# with an inclusive maximum (513: migrate features + VersionMaxInclusive;
# a key column, so the row is made anew). An older version stops at the
# launch condition that wixl writes for a downgrade.
TZ=UTC "${at_epoch[@]}" msibuild "$work/package.msi" \
  -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'" \
  -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('{6F0C2D0E-5B8A-4C47-9E55-2B7F3A1D8C40}', '$version', 513, 'WIX_UPGRADE_DETECTED')"
# wixl leaves every file unversioned. A file with version information must
# carry it in the File table too: otherwise an upgrade, which installs before
# it removes the older version, would keep the older (versioned) file. It
# carries its version with the highest revision, 65535: an installed file
# of that version, a build of other bytes (a rebuilt DLL whose version
# information did not change), is then older and replaced by the default
# versioning rules too, where REINSTALLMODE's "a" is not honoured (Wine's
# installer) or an administrator's command line sets another mode.
for file in Program:kelvo_certificates.exe Idn2Dll:libidn2-0.dll "UnistringDll:$unistring_dll"; do
  file_version=$(python3 - "$stage/${file#*:}" <<'PYTHON'
import struct, sys
data = open(sys.argv[1], "rb").read()
# VS_FIXEDFILEINFO: its signature, its structure version, then the file version.
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at >= 0:
    high, low = struct.unpack_from("<II", data, at + 8)
    print("%d.%d.%d.65535" % (high >> 16, high & 0xFFFF, low >> 16))
PYTHON
  )
  [[ -z $file_version ]] || TZ=UTC "${at_epoch[@]}" msibuild "$work/package.msi" \
    -q "UPDATE \`File\` SET \`Version\` = '$file_version' WHERE \`File\` = '${file%%:*}'"
done
TZ=UTC "${at_epoch[@]}" msibuild "$work/package.msi" -s "kelvo_certificates $version" KELVO 'x64;1033' \
  "{$package_code}"
mv "$work/package.msi" "$msi"
