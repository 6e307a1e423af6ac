#!/usr/bin/env bash
# Runs the Windows discovery test under Wine in private mount and host-name
# namespaces, with a test host name, hosts file and resolver configuration,
# so that the real Windows calls find qualified names and several addresses
# (Wine answers them from the Linux resolver and the search domain).
# Usage: windows_discovery_namespace.sh WINE CONSOLE_TESTS_EXE   (needs root, else 77)
set -euo pipefail
# shellcheck source=support/resolver_fixture.sh
source "$(dirname "$0")/../support/resolver_fixture.sh"

wine=${1:?usage: windows_discovery_namespace.sh WINE CONSOLE_TESTS_EXE}
tests=${2:?}

if ! unshare -m -u true 2>/dev/null; then
  echo "SKIP: cannot make mount and host-name namespaces"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
write_resolver_fixture "$work" corp.example home.example

export work
unshare -m -u bash -c '
  mount --bind "$work/hosts" /etc/hosts
  mount --bind "$work/resolv.conf" /etc/resolv.conf
  hostname ws01
  "$0" "$1" --gtest_filter=WindowsConsole.Discovery* </dev/null' "$wine" "$tests"
