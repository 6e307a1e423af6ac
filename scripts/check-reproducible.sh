#!/usr/bin/env bash
# Checks that the Windows release is reproducible: builds the package of the
# checked-out commit twice (scripts/package-windows.sh --commit, unsigned), in
# two folders of different names, a few seconds apart, and compares the .exe,
# the .zip and the .msi byte for byte. libcrypto and the libidn2 DLLs come
# from their caches.
#
#   scripts/check-reproducible.sh [--libcrypto] [--keep DIR]
#
#   --libcrypto  also builds libcrypto twice, into two fresh cache folders of
#                their own (with a copy of the shared cache's source index, so
#                that no other build waits for them), and compares the
#                archives; about half an hour on 2 busy cores, not part of CI
#   --keep DIR   leaves both builds in DIR (first/ and second/) for a look,
#                e.g. for the package tests that follow in CI
# Exit status 0 when everything is identical, 1 when something differs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
libcrypto=0
keep=""
while (($#)); do
  case $1 in
    --libcrypto) libcrypto=1; shift ;;
    --keep) keep=$2; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "check-reproducible.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

log() { printf '[check-reproducible] %s\n' "$*" >&2; }

if [[ -n $keep ]]; then
  mkdir -p "$keep"
  base=$(cd "$keep" && pwd)
else
  base=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-reproducible.XXXXXX")
  trap 'rm -rf "$base"' EXIT
fi
different=0

same() {  # what first second
  local a b
  a=$(sha256sum "$2" | cut -d' ' -f1)
  b=$(sha256sum "$3" | cut -d' ' -f1)
  if [[ $a == "$b" ]]; then
    log "$1 identical: sha256 $a"
  else
    log "$1 DIFFERS: $a ($2) vs $b ($3); $(cmp -l "$2" "$3" | wc -l) bytes differ"
    different=1
  fi
}

# Unsigned whatever the environment says.
unset KELVO_SIGN_CERT KELVO_SIGN_KEY
commit=$(git -C "$root" rev-parse HEAD)
log "commit $commit"
rm -rf "$base/first" "$base/second"
t0=$SECONDS
"$root/scripts/package-windows.sh" --commit "$commit" --work "$base/first/build" --out "$base/first" >/dev/null
log "first build: $((SECONDS - t0)) s"
sleep 2
t0=$SECONDS
"$root/scripts/package-windows.sh" --commit "$commit" --work "$base/second/a-longer-folder-name/build" \
  --out "$base/second" >/dev/null
log "second build: $((SECONDS - t0)) s"
first_zip=$(find "$base/first" -maxdepth 1 -name '*.zip')
second_zip=$(find "$base/second" -maxdepth 1 -name '*.zip')
same kelvo_certificates.exe "$base/first/build/stage"/*/kelvo_certificates.exe \
  "$base/second/a-longer-folder-name/build/stage"/*/kelvo_certificates.exe
same kelvo_certificates_tool.exe "$base/first/build/stage"/*/kelvo_certificates_tool.exe \
  "$base/second/a-longer-folder-name/build/stage"/*/kelvo_certificates_tool.exe
same "$(basename "$first_zip")" "$first_zip" "$second_zip"
same "$(basename "${first_zip%.zip}.msi")" "${first_zip%.zip}.msi" "${second_zip%.zip}.msi"

if ((libcrypto)); then
  shared_index=${XDG_CACHE_HOME:-$HOME/.cache}/kelvo/apt-debian13/lists
  [[ -d $shared_index ]] || { log "no Debian 13 source index yet: run scripts/build-openssl-mingw.sh once"; exit 2; }
  for run in one two; do
    mkdir -p "$base/libcrypto-$run/cache/kelvo/apt-debian13"
    cp -r "$shared_index" "$base/libcrypto-$run/cache/kelvo/apt-debian13/"
    t0=$SECONDS
    XDG_CACHE_HOME="$base/libcrypto-$run/cache" OSSL_MINGW_PREFIX="$base/libcrypto-$run/prefix" OSSL_MINGW_OFFLINE=1 \
      "$root/scripts/build-openssl-mingw.sh" >/dev/null
    log "libcrypto build $run: $((SECONDS - t0)) s"
  done
  same libcrypto.a "$base/libcrypto-one/prefix/lib/libcrypto.a" "$base/libcrypto-two/prefix/lib/libcrypto.a"
fi

if ((different)); then
  log "not reproducible"
  exit 1
fi
log "reproducible"
