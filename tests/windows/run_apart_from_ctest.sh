#!/usr/bin/env bash
# Runs a Windows test program under Wine with its output going through
# files, copied to this script's own output when the program ends. A test
# that opens a console of its own makes Wine start its desktop process
# (explorer.exe /desktop), which inherits the Unix output of the process
# that started it and outlives the test: had that been CTest's pipe, CTest
# would wait for the desktop process to end (ten minutes and more were
# seen) although the test had long passed.
# Usage: run_apart_from_ctest.sh WINE PROGRAM [ARGUMENTS...]
set -uo pipefail
out=$(mktemp) && err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
status=$?
cat "$out"
cat "$err" >&2
exit "$status"
