#!/usr/bin/env bash
# windows_store_import_test.sh WINE TOOL_EXE PROGRAM_EXE STORE_LOOKUP_EXE MAKE_DEV_CA
#
# What Wine can show of kelvo_certificates_tool import: the certificate with
# its key lands in LocalMachine\My, a second import for the same names
# replaces it (one certificate, the new one, with its key; the old one gone),
# an import of the same certificate again leaves one, and the thumbprint
# printed is the one a store lookup finds (and the openssl tool computes).
# What only Windows shows (the key's access list, that it cannot be
# exported, a service reading it) is not checked here: README and the
# change's note give the commands to run there.
set -euo pipefail
wine=$1 tool=$(realpath "$2") program=$(realpath "$3") lookup=$(realpath "$4") make_dev_ca=$5
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A Wine prefix of its own, new for each run: Wine's store and key sets keep
# what earlier runs left (and Wine 8 stumbles over some of it), Windows' do not.
export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all
# shellcheck source=../../scripts/wine-env.sh
source "$(dirname "$0")/../../scripts/wine-env.sh"
wine_start
trap 'wine_stop; rm -rf "$dir"' EXIT
mkdir -p "$dir/bin" "$dir/work"
cp "$tool" "$program" "$dir/bin/"
cp "$(dirname "$program")"/*.dll "$dir/bin/" 2>/dev/null || true
"$make_dev_ca" "$dir/bin/kelvo_certificates.conf" "$dir/ca" >/dev/null
host=store-$$-$RANDOM.example
name="kelvo_certificates: KELVO certificate CA - $host"
status=0
fail() { echo "FAIL: $*"; status=1; }
run() { (cd "$dir/work" && "$wine" "$@" </dev/null 2>&1 | tr -d '\r'); }

# Wine's PFXImportCertStore puts every key into one container named after
# the user (Windows makes a new one for each import), so a second import in
# one prefix would meet the first's key there: each import starts without
# it. The earlier certificate stays in the store for the import to replace.
forget_wine_key_container() { "$wine" reg delete 'HKLM\Software\Wine\Crypto\RSA' /f </dev/null >/dev/null 2>&1 || true; }

issue_and_import() {
  run "$dir/bin/kelvo_certificates.exe" -host "$host" -host 10.9.8.7 -cert c.pem -key k.pem >/dev/null
  forget_wine_key_container
  local out
  out=$(run "$dir/bin/kelvo_certificates_tool.exe" import -cert c.pem -key k.pem)
  echo "$out" >&2
  sed -n 's/^thumbprint : //p' <<<"$out"
}
expected_thumbprint() {
  openssl x509 -in "$dir/work/c.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'
}

first=$(issue_and_import)
[[ -n $first ]] || fail "the first import printed no thumbprint"
[[ $first == "$(expected_thumbprint)" ]] || fail "printed thumbprint $first, the certificate's is $(expected_thumbprint)"
found=$(run "$lookup" "$name" "$first")
echo "$found"
grep -qx "count 1" <<<"$found" || fail "after one import: $found"
grep -qx "$first found key" <<<"$found" || fail "the first import is not in LocalMachine\\My with its key: $found"

second=$(issue_and_import)
[[ -n $second && $second != "$first" ]] || fail "the second import printed '$second'"
found=$(run "$lookup" "$name" "$first" "$second")
echo "$found"
grep -qx "count 1" <<<"$found" || fail "after the second import for the same names: $found"
grep -qx "$first missing" <<<"$found" || fail "the second import left the first: $found"
grep -qx "$second found key" <<<"$found" || fail "the second import is not in the store with its key: $found"

# The same certificate once more: still one, with its key.
forget_wine_key_container
again=$(run "$dir/bin/kelvo_certificates_tool.exe" import -cert c.pem -key k.pem | sed -n 's/^thumbprint : //p')
[[ $again == "$second" ]] || fail "importing the same certificate again printed '$again'"
found=$(run "$lookup" "$name" "$second")
echo "$found"
grep -qx "count 1" <<<"$found" && grep -qx "$second found key" <<<"$found" || fail "after importing it again: $found"

run "$lookup" --delete "$second" >/dev/null || true
((status == 0)) && echo "import: into LocalMachine\\My with its key, replaced by the next, thumbprint as the store finds it"
exit "$status"
