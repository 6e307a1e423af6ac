#!/usr/bin/env bash
# Real peers accept what the program issues: openssl and GnuTLS verify the
# certificate against the CA, and curl completes TLS handshakes with an
# openssl s_server that presents it, under every DNS name and IP address the
# certificate lists, and refuses a name and an address it does not list.
# All traffic stays on loopback addresses.
#
# Usage: interop.sh PROGRAM CA_DIR MAKE_SETTINGS OPENSSL CERTTOOL CURL
# Exits 77 (skipped) when a peer tool is not installed.
set -euo pipefail

program=$1 ca_dir=$2 make_settings=$3 openssl=$4 certtool=$5 curl=$6

require() {
  if [ ! -x "$1" ]; then
    echo "SKIPPED: $2 not found; install the $3 package"
    exit 77
  fi
}
require "$openssl" openssl openssl
require "$certtool" certtool gnutls-bin
require "$curl" curl curl
[ -f "$ca_dir/ready.stamp" ] || { echo "FAIL: no test CA in $ca_dir"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-interop.XXXXXX")
servers=()
cleanup() {
  for pid in "${servers[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

names=(localhost kelvo-e2e.test www.kelvo-e2e.test)
addresses=(127.0.0.1 127.0.0.2)
key_pass="interop key pass"

mkdir "$work/bin"
cp "$program" "$work/bin/kelvo_certificates"
# The deployment script writes the settings for an existing CA.
"$make_settings" "$work/bin/kelvo_certificates.conf" "$ca_dir" >/dev/null
args=()
for host in "${names[@]}" "${addresses[@]}"; do args+=(-host "$host"); done
(cd "$work" && ./bin/kelvo_certificates "${args[@]}" -passwd "$key_pass" -cert server.crt -key server.key \
  >run.out 2>run.err) || { cat "$work/run.err"; echo "FAIL: the program could not issue"; exit 1; }

out=$("$openssl" verify -CAfile "$ca_dir/ca.crt" "$work/server.crt" 2>&1) &&
  [ "$out" = "$work/server.crt: OK" ] && pass "openssl verify" || fail "openssl verify: $out"

out=$("$certtool" --verify --load-ca-certificate "$ca_dir/ca.crt" --infile "$work/server.crt" 2>&1) &&
  grep -q '^Chain verification output: Verified\.' <<<"$out" && pass "certtool --verify" ||
  fail "certtool --verify: $out"

# Strict verifiers want the CA's basicConstraints critical: the development
# CA has it so, and what it issues passes.
mkdir "$work/dev"
cp "$program" "$work/dev/kelvo_certificates"
"$make_settings" "$work/dev/kelvo_certificates.conf" "$work/dev/ca" >/dev/null
(cd "$work/dev" && ./kelvo_certificates -host dev.kelvo-e2e.test >run.out 2>run.err) ||
  fail "issuing with the development CA: $(cat "$work/dev/run.err")"
out=$("$openssl" verify -x509_strict -CAfile "$work/dev/ca/ca.crt" "$work/dev/kelvo_certificate.crt" 2>&1) &&
  [ "$out" = "$work/dev/kelvo_certificate.crt: OK" ] && pass "openssl verify -x509_strict, development CA" ||
  fail "openssl verify -x509_strict, development CA: $out"

# Starts a TLS server on ADDRESS with a port the system picks, and prints the
# port once the server listens.
start_server() {
  local address=$1 log="$work/server-$1.log"
  "$openssl" s_server -accept "$address:0" -cert "$work/server.crt" -key "$work/server.key" \
    -pass "pass:$key_pass" -www >"$log" 2>&1 </dev/null &
  servers+=($!)
  local line
  for _ in $(seq 100); do
    line=$(grep -m1 '^ACCEPT ' "$log" || true)
    if [ -n "$line" ]; then
      echo "${line##*:}"
      return 0
    fi
    kill -0 "${servers[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: s_server on $address did not start:" >&2
  cat "$log" >&2
  return 1
}

# curl's exit status for https://HOST:PORT/, resolving HOST to ADDRESS.
fetch() {
  local host=$1 port=$2 address=$3 status=0
  "$curl" --silent --show-error --noproxy '*' --max-time 20 --proto '=https' \
    --cacert "$ca_dir/ca.crt" --resolve "$host:$port:$address" \
    --output /dev/null "https://$host:$port/" 2>>"$work/curl.err" || status=$?
  echo "$status"
}

# So that the two servers started by a command substitution stay known to
# cleanup, they are started here, not in a subshell.
declare -A ports
for address in "${addresses[@]}" 127.0.0.3; do
  start_server "$address" >"$work/port-$address" || exit 1
  ports[$address]=$(cat "$work/port-$address")
done

for name in "${names[@]}"; do
  status=$(fetch "$name" "${ports[127.0.0.1]}" 127.0.0.1)
  [ "$status" = 0 ] && pass "curl https://$name" || fail "curl https://$name: exit $status"
done
for address in "${addresses[@]}"; do
  status=$(fetch "$address" "${ports[$address]}" "$address")
  [ "$status" = 0 ] && pass "curl https://$address" || fail "curl https://$address: exit $status"
done

# 60: the peer's certificate failed verification, as it must for a name or
# an address the certificate does not list.
status=$(fetch not-listed.kelvo-e2e.test "${ports[127.0.0.1]}" 127.0.0.1)
[ "$status" = 60 ] && pass "curl refuses a name not listed" || fail "name not listed: curl exit $status"
status=$(fetch 127.0.0.3 "${ports[127.0.0.3]}" 127.0.0.3)
[ "$status" = 60 ] && pass "curl refuses an address not listed" || fail "address not listed: curl exit $status"
for pid in "${servers[@]}"; do
  kill -0 "$pid" 2>/dev/null || fail "a TLS server ended early"
done

if [ "$failures" -ne 0 ]; then
  echo "--- curl errors"; cat "$work/curl.err" 2>/dev/null || true
  exit 1
fi
echo "all interop checks passed"
