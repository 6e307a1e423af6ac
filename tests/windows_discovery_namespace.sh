#!/usr/bin/env bash
# Runs the Windows discovery test under Wine in private mount and host-name
# namespaces, with a test host name, hosts file and resolver configuration,
# so that the real Windows calls find qualified names and several addresses
# (Wine answers them from the Linux resolver and the search domain).
# Usage: windows_discovery_namespace.sh WINE CONSOLE_TESTS_EXE   (needs root, else 77)
set -euo pipefail

wine=${1:?usage: windows_discovery_namespace.sh WINE CONSOLE_TESTS_EXE}
tests=${2:?}

if ! unshare -m -u true 2>/dev/null; then
  echo "SKIP: cannot make mount and host-name namespaces"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 0.0.0.0 and the IPv6 address must not appear; the two others in this order.
cat >"$work/hosts" <<'HOSTS'
127.0.0.1 localhost
0.0.0.0 ws01
fd00::5 ws01
10.1.2.3 ws01
192.168.1.20 ws01
HOSTS
printf 'search corp.example home.example\nnameserver 127.0.0.1\n' >"$work/resolv.conf"

export work
unshare -m -u bash -c '
  mount --bind "$work/hosts" /etc/hosts
  mount --bind "$work/resolv.conf" /etc/resolv.conf
  hostname ws01
  "$0" "$1" --gtest_filter=WindowsConsole.Discovery* </dev/null' "$wine" "$tests"
