#!/usr/bin/env bash
# A renewal into a folder where the old files cannot be kept by a hard link,
# for a reason other than "not supported", keeps them by a copy and
# succeeds. The folder: an exFAT volume mounted through FUSE (exfat-fuse),
# where Wine reports a refused link as "access denied", as a folder that a sync
# client keeps (OneDrive) does on Windows; the control shows that the
# volume refuses links. The renewed pair is whole and new, and nothing is
# left beside it.
# Usage: windows_link_fallback.sh WINE PROGRAM_EXE MAKE_DEV_CA
# Needs root (to mount), a loop device, /dev/fuse, mkfs.exfat and
# mount.exfat-fuse (else 77). Mounted where the Wine server sees it (no mount
# namespace of its own), unmounted at the end.
set -euo pipefail

wine=${1:?usage: windows_link_fallback.sh WINE PROGRAM_EXE MAKE_DEV_CA}
program=${2:?}
make_ca=${3:?}

if [[ $(id -u) != 0 || ! -c /dev/fuse ]] || ! command -v mkfs.exfat >/dev/null ||
  ! command -v mount.exfat-fuse >/dev/null || ! command -v losetup >/dev/null; then
  echo "SKIP: needs root, /dev/fuse, losetup, mkfs.exfat and mount.exfat-fuse"
  exit 77
fi
export WINEDEBUG=${WINEDEBUG:--all}
work=$(mktemp -d /tmp/kelvo-link-fallback.XXXXXX)
volume=$work/volume
mounted=no
device=""
cleanup() {
  if [[ $mounted == yes ]]; then fusermount -u "$volume" 2>/dev/null || umount "$volume" 2>/dev/null || true; fi
  if [[ -n $device ]]; then losetup -d "$device" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

truncate -s 32M "$work/exfat.img"
mkfs.exfat "$work/exfat.img" >/dev/null
device=$(losetup -f --show "$work/exfat.img" 2>/dev/null) || { echo "SKIP: no loop device"; exit 77; }
mkdir "$volume"
mount.exfat-fuse "$device" "$volume" >/dev/null 2>&1 || { echo "SKIP: exfat-fuse cannot mount here"; exit 77; }
mounted=yes

# Control: this volume refuses a hard link.
echo probe >"$volume/probe"
if ln "$volume/probe" "$volume/probe.link" 2>/dev/null; then fail "control: the volume made a hard link"; fi
rm -f "$volume/probe"

mkdir "$work/bin"
cp "$program" "$work/bin/kelvo_certificates.exe"
bash "$make_ca" "$work/bin/kelvo_certificates.conf" "$work/ca" >/dev/null
issue() {  # label
  local status=0
  (cd "$volume" && "$wine" "$work/bin/kelvo_certificates.exe" -host fallback.example -cert c.crt -key k.pem \
    </dev/null >"$work/out.txt" 2>"$work/err.txt") || status=$?
  [[ $status -eq 0 ]] || fail "$1: exit status $status: $(tr -d '\r' <"$work/err.txt")"
  openssl verify -CAfile "$work/ca/ca.crt" "$volume/c.crt" >/dev/null || fail "$1: the certificate does not verify"
  [[ $(openssl x509 -in "$volume/c.crt" -noout -pubkey) == $(openssl pkey -in "$volume/k.pem" -pubout) ]] ||
    fail "$1: the key does not belong to the certificate"
  [[ $(cd "$volume" && ls -A | sort | tr '\n' ' ') == "c.crt k.pem " ]] ||
    fail "$1: left beside the pair: $(cd "$volume" && ls -A | tr '\n' ' ')"
}
issue "first issue"
first=$(sha256sum <"$volume/c.crt")
issue "renewal"
[[ $(sha256sum <"$volume/c.crt") != "$first" ]] || fail "renewal: the certificate was not replaced"
echo "renewal on a volume that refuses hard links: old pair kept by a copy, new pair whole, nothing left"
echo "PASS"
