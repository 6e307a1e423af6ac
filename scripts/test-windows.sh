#!/usr/bin/env bash
# The Windows suite of scripts/test.sh: libcrypto and libidn2 for mingw-w64
# (built once, then taken from the cache), the cross build with its DLL
# check, every test under Wine, then the release package: built twice and
# compared byte for byte, its contents checked, and signed with a throwaway
# certificate. Prints how long each part took; no standard input is used.
# Usage: scripts/test-windows.sh   (KELVO_WINDOWS_BUILD_DIR: default build-win)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# build-windows.sh installs what is missing and prints the time of each step
# (packages, libcrypto built or cached, Wine start, configure, build, tests)
# when it ends.
"$root/scripts/build-windows.sh" --test "${KELVO_WINDOWS_BUILD_DIR:-$root/build-win}" </dev/null

package_dir=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-ci-package.XXXXXX")
trap 'rm -rf "$package_dir"' EXIT
start=$SECONDS
"$root/scripts/check-reproducible.sh" --keep "$package_dir" </dev/null
bash "$root/tests/windows/windows_package_test.sh" "$(find "$package_dir/first" -maxdepth 1 -name '*.zip')"
bash "$root/tests/windows/windows_signing_test.sh" "$package_dir/first/build" </dev/null
echo "[test-windows] package: reproducible, checked and signed in $((SECONDS - start)) s" >&2
