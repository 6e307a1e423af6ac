#!/usr/bin/env bash
# Runs the real executable without -host and checks that the certificate names
# the machine as the resolver sees it; with -host nothing is discovered.
# Usage: discovery_e2e.sh EXECUTABLE MAKE_DEV_CA SETTING
#   machine    this machine as it is configured
#   namespace  private mount and host-name namespaces with a test host name,
#              hosts file and resolver configuration (needs root, else 77)
set -euo pipefail
# shellcheck source=support/resolver_fixture.sh
source "$(dirname "$0")/../support/resolver_fixture.sh"

exe=${1:?usage: discovery_e2e.sh EXECUTABLE MAKE_DEV_CA machine|namespace}
make_ca=${2:?}
setting=${3:?}

if [ "$setting" = namespace ] && ! unshare -m -u true 2>/dev/null; then
  echo "SKIP: cannot make mount and host-name namespaces"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cp "$exe" "$work/kelvo_certificates"
bash "$make_ca" "$work/kelvo_certificates.conf" "$work/ca" >/dev/null

# Runs the program in $work; its console output lands in out.txt and err.txt.
issue() {
  rm -f "$work/kelvo_certificate.crt" "$work/kelvo_certificate_key.pem"
  local status=0
  (cd "$work" && ./kelvo_certificates "$@" </dev/null >out.txt 2>err.txt) || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status for '$*': $(cat "$work/err.txt")"
}
common_name() {
  openssl x509 -in "$work/kelvo_certificate.crt" -noout -subject -nameopt multiline |
    sed -n 's/^ *commonName *= //p'
}
# One subject alternative name a line, in the certificate's order.
alt_names() {
  openssl x509 -in "$work/kelvo_certificate.crt" -noout -ext subjectAltName |
    tail -n +2 | tr ',' '\n' | sed 's/^ *//'
}
# The IPv4 addresses getaddrinfo gives for a name, in its order, as the
# certificate lists them.
resolved_addresses() {
  { getent ahosts "$1" || true; } |
    awk '$2 == "STREAM" && $1 ~ /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/ && $1 != "0.0.0.0" && !seen[$1]++ { print "IP Address:" $1 }'
}
expect_equal() {  # what, expected, actual
  [ "$2" = "$3" ] || fail "$1: expected
$2
got
$3"
}

case $setting in
machine)
  host=$(hostname)
  issue
  expect_equal "common name" "KELVO certificate CA - $host" "$(common_name)"
  names=$(alt_names)
  expect_equal "first DNS name" "DNS:$host" "$(grep '^DNS:' <<<"$names" | head -n1)"
  expect_equal "last DNS name" "DNS:localhost" "$(grep '^DNS:' <<<"$names" | tail -n1)"
  expected_ips=$( { resolved_addresses "$host"; echo "IP Address:127.0.0.1"; } | awk '!seen[$0]++')
  expect_equal "IP addresses" "$expected_ips" "$(grep '^IP Address:' <<<"$names")"

  issue -host only.example -host 10.0.0.7
  expect_equal "common name with -host" "KELVO certificate CA - only.example" "$(common_name)"
  expect_equal "names with -host" "DNS:only.example
IP Address:10.0.0.7" "$(alt_names)"
  ;;
namespace)
  write_resolver_fixture "$work" corp.example "$(printf '\344\276\213').example" home.example
  export work
  # shellcheck disable=SC2016  # the inner shell expands $work
  unshare -m -u bash -euo pipefail -c '
    mount --make-rprivate /
    mount --bind "$work/hosts" /etc/hosts
    mount --bind "$work/resolv.conf" /etc/resolv.conf
    hostname ws01
    getent ahosts ws01 >"$work/getent.txt" || true
    cd "$work" && ./kelvo_certificates </dev/null >out.txt 2>err.txt'
  expect_equal "common name" "KELVO certificate CA - ws01" "$(common_name)"
  names=$(alt_names)
  expect_equal "DNS names" "DNS:ws01
DNS:ws01.corp.example
DNS:ws01.home.example
DNS:localhost" "$(grep '^DNS:' <<<"$names")"
  resolver_order=$(awk '$2 == "STREAM" && $1 ~ /^[0-9.]+$/ && $1 != "0.0.0.0" && !seen[$1]++ { print "IP Address:" $1 }' "$work/getent.txt")
  expect_equal "addresses known to the resolver" "IP Address:10.1.2.3
IP Address:192.168.1.20" "$(sort <<<"$resolver_order")"
  expect_equal "IP addresses in resolver order" "$resolver_order
IP Address:127.0.0.1" "$(grep '^IP Address:' <<<"$names")"
  # 84 is EILSEQ on Linux.
  grep -qxF "err: 84 fail to convert DNS Suffix: $(printf '\344\276\213').example" "$work/err.txt" ||
    fail "no conversion message on standard error: $(cat "$work/err.txt")"
  if grep -E 'GetNetworkParams|GetAdaptersAddresses|No addresses' "$work/out.txt"; then
    fail "unexpected discovery message on standard output"
  fi

  # Node name short or fully qualified x resolver with a domain line, a
  # search list or neither: the machine is named as Windows names it, the
  # short name first, and no name carries a domain twice.
  printf '127.0.0.1 localhost\n10.1.2.3 ws01.corp.example\n10.1.2.4 ws01\n' >"$work/hosts"
  while IFS='|' read -r node resolver dns_names addresses; do
    printf '%b' "$resolver" >"$work/resolv.conf"
    export node
    # shellcheck disable=SC2016  # the inner shell expands $work and $node
    unshare -m -u bash -euo pipefail -c '
      mount --make-rprivate /
      mount --bind "$work/hosts" /etc/hosts
      mount --bind "$work/resolv.conf" /etc/resolv.conf
      hostname "$node"
      cd "$work" && ./kelvo_certificates </dev/null >out.txt 2>err.txt' ||
      fail "$node with '$resolver': $(cat "$work/err.txt")"
    expect_equal "$node, $resolver: common name" "KELVO certificate CA - ws01" "$(common_name)"
    expect_equal "$node, $resolver: names" "$dns_names" "$(alt_names | grep '^DNS:' | tr '\n' ' ')"
    expect_equal "$node, $resolver: addresses" "$addresses" "$(alt_names | grep '^IP Address:' | tr '\n' ' ')"
  done <<'ROWS'
ws01|domain corp.example\n|DNS:ws01 DNS:ws01.corp.example DNS:localhost |IP Address:10.1.2.4 IP Address:127.0.0.1 
ws01|search other.example\n|DNS:ws01 DNS:ws01.other.example DNS:localhost |IP Address:10.1.2.4 IP Address:127.0.0.1 
ws01|nameserver 127.0.0.1\n|DNS:ws01 DNS:localhost |IP Address:10.1.2.4 IP Address:127.0.0.1 
ws01.corp.example|domain corp.example\n|DNS:ws01 DNS:ws01.corp.example DNS:localhost |IP Address:10.1.2.3 IP Address:127.0.0.1 
ws01.corp.example|search other.example\n|DNS:ws01 DNS:ws01.corp.example DNS:ws01.other.example DNS:localhost |IP Address:10.1.2.3 IP Address:127.0.0.1 
ws01.corp.example|nameserver 127.0.0.1\n|DNS:ws01 DNS:ws01.corp.example DNS:localhost |IP Address:10.1.2.3 IP Address:127.0.0.1 
ROWS

  # Host names of growing length (the kernel keeps at most 64 bytes): the
  # common name is cut to 64 characters, the name stays whole.
  printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
  prefix="KELVO certificate CA - "
  for length in 41 42 63 64; do
    node=$(printf 'n%.0s' $(seq "$length"))
    export node
    # shellcheck disable=SC2016
    unshare -m -u bash -euo pipefail -c '
      mount --make-rprivate /
      mount --bind "$work/resolv.conf" /etc/resolv.conf
      hostname "$node"
      cd "$work" && ./kelvo_certificates </dev/null >out.txt 2>err.txt' ||
      fail "host name of $length: $(cat "$work/err.txt")"
    expected=$prefix$node
    expect_equal "host name of $length: common name" "${expected:0:64}" "$(common_name)"
    grep -qxF "Generating certificate for: \"${expected:0:64}\"" "$work/out.txt" ||
      fail "host name of $length: target line $(cat "$work/out.txt")"
    expect_equal "host name of $length: first name" "DNS:$node" "$(alt_names | head -n1)"
  done
  ;;
*)
  fail "unknown setting $setting"
  ;;
esac
echo "PASS: discovery $setting"
