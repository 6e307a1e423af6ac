#!/usr/bin/env bash
# Sets everything up and issues a certificate against a local development CA:
# installs what is missing, builds the program (preset release, in
# build-release), creates the development CA (once) with its settings file
# beside the executable, and runs the program in ./out with the given options
# (none: certify this machine).
# Usage: scripts/issue-dev-certificate.sh [program options...]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-release

# shellcheck source=jobs.sh
source "$root/scripts/jobs.sh"

"$root/scripts/install-deps.sh" build
cmake --preset release -S "$root" >/dev/null
cmake --build --preset release -j"$jobs" --target kelvo_certificates >/dev/null

settings=$build/kelvo_certificates.conf
[ -s "$settings" ] || "$root/scripts/make-dev-ca.sh" "$settings" "$build/dev-ca"

mkdir -p "$root/out"
cd "$root/out"
"$build/kelvo_certificates" "$@"
