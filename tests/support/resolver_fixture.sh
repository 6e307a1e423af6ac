# Sourced by the discovery tests: a hosts file and resolver configuration
# for a machine named ws01 whose resolver knows 0.0.0.0, an IPv6 address and
# two IPv4 addresses for it (only the two IPv4 addresses may be named, in
# resolver order), with the search list given.
# Usage: write_resolver_fixture DIR SEARCH_DOMAINS...
write_resolver_fixture() {
  local dir=$1
  shift
  cat >"$dir/hosts" <<'HOSTS'
127.0.0.1 localhost
0.0.0.0 ws01
fd00::5 ws01
10.1.2.3 ws01
192.168.1.20 ws01
HOSTS
  printf 'search %s\nnameserver 127.0.0.1\n' "$*" >"$dir/resolv.conf"
}
