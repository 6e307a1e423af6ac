#!/usr/bin/env bash
# CI for the Windows program: libcrypto for mingw-w64 (built once, then
# taken from the cache), the cross build with its DLL check, and every test
# under Wine. Prints how long each part took; no standard input is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# build-windows.sh installs what is missing and prints the time of each step
# (packages, libcrypto built or cached, Wine start, configure, build, tests)
# when it ends.
"$root/scripts/build-windows.sh" --test "${KELVO_WINDOWS_BUILD_DIR:-$root/build-win}" </dev/null
