#!/usr/bin/env bash
# The folder lock excludes a run of another account that has a Wine server
# of its own (as a run of another user or logon session on Windows is in a
# session of its own): one account holds the lock of a shared folder while
# the other tries to take it, both ways round, and the lock passes on once
# released, leaving no lock file.
# Usage: windows_other_account_lock.sh WINE LOCK_HOLDER_EXE
# Needs root, setpriv and the account nobody (else 77). Makes a Wine prefix
# for that account first (about 25 s, 700 MB, removed at the end).
set -euo pipefail

wine=${1:?usage: windows_other_account_lock.sh WINE LOCK_HOLDER_EXE}
holder=${2:?usage: windows_other_account_lock.sh WINE LOCK_HOLDER_EXE}
other=nobody
kBusy=3

if [[ $(id -u) != 0 ]] || ! id "$other" >/dev/null 2>&1 || ! command -v setpriv >/dev/null; then
  echo "SKIP: needs root, setpriv and the account $other"
  exit 77
fi

work=$(mktemp -d /tmp/kelvo-other-account.XXXXXX)
chmod 755 "$work"
as_other() {
  setpriv --reuid="$other" --regid="$(id -g "$other")" --clear-groups \
    env HOME="$work/home" WINEPREFIX="$work/home/prefix" WINEDEBUG=-all "$@"
}
holders=()
cleanup() {
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || true; done
  as_other wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/shared" "$work/markers"
chown "$other" "$work/home"
chmod 1777 "$work/shared" "$work/markers"  # a folder both may write, as /tmp
cp "$holder" "$work/holder.exe"
chmod 755 "$work/holder.exe"
windows_name() { printf 'Z:%s' "${1//\//\\}"; }
folder=$(windows_name "$work/shared")

# The other account's server, with its services started once with no
# output of ours to hold open (scripts/wine-env.sh says why).
as_other wineserver -p </dev/null >/dev/null 2>&1 || true
as_other wineboot -i </dev/null >/dev/null 2>&1

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
wait_for() {
  for _ in $(seq 600); do
    [[ -e $1 ]] && return 0
    sleep 0.1
  done
  return 1
}

# try WHO EXPECTED: WHO ("self" or "other") tries to take the lock for
# 500 ms; EXPECTED is the holder's exit status (0 taken, 3 busy).
try() {
  local who=$1 expected=$2 status=0
  if [[ $who == other ]]; then
    as_other "$wine" "$work/holder.exe" try "$folder" 500 </dev/null || status=$?
  else
    "$wine" "$work/holder.exe" try "$folder" 500 </dev/null || status=$?
  fi
  [[ $status == "$expected" ]] || fail "$who trying the lock: exit status $status, expected $expected"
}

# round HOLDER TAKER: HOLDER holds the lock while TAKER is refused, then
# releases it, and TAKER takes it.
round() {
  local holding=$1 taker=$2 marker="$work/markers/$1"
  echo "--- $holding holds, $taker tries"
  if [[ $holding == other ]]; then
    as_other "$wine" "$work/holder.exe" hold "$folder" "$(windows_name "$marker")" </dev/null &
  else
    "$wine" "$work/holder.exe" hold "$folder" "$(windows_name "$marker")" </dev/null &
  fi
  local pid=$!
  holders+=("$pid")
  if ! wait_for "$marker"; then
    fail "$holding never took the lock"
    return
  fi
  try "$taker" "$kBusy"
  rm -f "$marker"
  wait "$pid" || fail "$holding's release: exit status $?"
  try "$taker" 0
  [[ ! -e $work/shared/.kelvo_certificates.lock ]] || fail "a lock file was left behind"
}

round other self
round self other

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "the lock excluded the other account's runs both ways"
