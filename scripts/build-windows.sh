#!/usr/bin/env bash
# Cross-builds the Windows x86-64 program and its tests with mingw-w64 and,
# with --test, runs the whole CTest suite under Wine, then the end-to-end
# tests against the Windows program.
#
#   scripts/build-windows.sh [--test] [BUILD_DIR]      (default BUILD_DIR: build-win)
#
# Installs what is missing first (scripts/install-deps.sh test windows).
# libcrypto comes from scripts/build-openssl-mingw.sh (OpenSSL 3.5, built
# once per version, then cached), libidn2 from scripts/build-libidn2-mingw.sh. The build's settings are the preset
# windows in CMakePresets.json (the end-to-end driver: the preset linux).
# The program is a release build, linked statically and stripped; the build
# fails if it imports a DLL that Windows does not ship, carries debug
# information or contains a path of this machine.
#
# Environment:
#   JOBS        parallel build and test jobs (default: one per processor)
#   WINEPREFIX  Wine prefix; by default one per build directory under
#               ~/.cache/kelvo, so that stopping its server at the end never
#               ends another build's tests
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
run_tests=0
build_dir=""
for arg in "$@"; do
  case $arg in
    --test) run_tests=1 ;;
    -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "build-windows.sh: unknown option '$arg'" >&2; exit 2 ;;
    *) build_dir=$arg ;;
  esac
done
build_dir=${build_dir:-$root/build-win}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
# shellcheck source=jobs.sh
source "$root/scripts/jobs.sh"

log() { printf '[build-windows] %s\n' "$*" >&2; }

# Wall-clock seconds of each step, printed at the end.
timings=()
step_start=$SECONDS
step_done() {
  timings+=("$(printf '%-10s %4d s  %s' "$1" $((SECONDS - step_start)) "${2:-}")")
  step_start=$SECONDS
}
print_timings() {
  if ((${#timings[@]})); then printf '[build-windows] timing: %s\n' "${timings[@]}" >&2; fi
}

"$root/scripts/install-deps.sh" test windows >&2
step_done packages

openssl_out=$(mktemp)
openssl_log=$(mktemp)
"$root/scripts/build-openssl-mingw.sh" 2>&1 >"$openssl_out" | tee "$openssl_log" >&2
prefix=$(tail -n1 "$openssl_out")
if grep -q 'cache hit' "$openssl_log"; then step_done libcrypto cached; else step_done libcrypto built; fi
rm -f "$openssl_out" "$openssl_log"
[[ -s $prefix/lib/libcrypto.a ]] || { log "no libcrypto.a under '$prefix'"; exit 1; }
log "libcrypto: $(sed -n 's/^openssl-source: //p' "$prefix/BUILDINFO" 2>/dev/null || echo "$prefix")"
idn2_prefix=$("$root/scripts/build-libidn2-mingw.sh" | tail -n1)
[[ -s $idn2_prefix/bin/libidn2-0.dll ]] || { log "no bin/libidn2-0.dll under '$idn2_prefix'"; exit 1; }
step_done libidn2

if [[ -z ${WINEPREFIX:-} ]]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/kelvo
  WINEPREFIX=$cache/wineprefix-$(basename "$build_dir")-$(printf '%s' "$build_dir" | sha256sum | cut -c1-8)
  export WINEPREFIX
fi
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"

# gtest discovery runs the test programs during the build, so Wine runs from
# here on; its server is stopped however the script ends.
trap 'wine_stop; print_timings' EXIT
fresh_prefix=yes
[[ -f $WINEPREFIX/system.reg ]] && fresh_prefix=no
wine_start
step_done wine "new prefix: $fresh_prefix ($WINEPREFIX)"

cmake --preset windows -S "$root" -B "$build_dir" -DOPENSSL_ROOT_DIR="$prefix" -DIDN2_ROOT_DIR="$idn2_prefix"
step_done configure
cmake --build "$build_dir" -j"$jobs"
step_done build

# Only the system's own DLLs: a mingw runtime DLL (libstdc++, libgcc,
# libwinpthread) would have to be shipped beside the program. And of those
# only KnownDLLs, which Windows never takes from the program's folder:
# iphlpapi.dll, crypt32.dll and the companion's ncrypt.dll are delay-loaded
# from the system folder (cmake/KelvoDelayLoad.cmake), and a load-time
# import of any of them fails here.
for program in "$build_dir/kelvo_certificates.exe" "$build_dir/kelvo_certificates_tool.exe"; do
mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p')
foreign=()
for dll in "${dlls[@]}"; do
  case ${dll,,} in
    kernel32.dll | advapi32.dll | msvcrt.dll | ws2_32.dll | user32.dll | gdi32.dll | shell32.dll | ole32.dll) ;;
    *) foreign+=("$dll") ;;
  esac
done
log "$(basename "$program") imports: ${dlls[*]}"
if ((${#foreign[@]})); then
  log "error: $(basename "$program") needs DLLs that Windows does not provide: ${foreign[*]}"
  exit 1
fi
# The shipped form: stripped (its debug information is in the .debug file
# beside it), and no path of this machine inside, in 8-bit or UTF-16 text.
if x86_64-w64-mingw32-objdump -h "$program" | grep -q '\.debug_'; then
  log "error: $(basename "$program") carries debug information"
  exit 1
fi
paths=("$root" "$build_dir" "$prefix" "$idn2_prefix" "$HOME/" "${XDG_CACHE_HOME:-$HOME/.cache}" /tmp/ /work/ /build/)
found=$({ strings -a "$program"; strings -a -el "$program"; } | grep -F "${paths[@]/#/-e}" | sort -u || true)
if [[ -n $found ]]; then
  log "error: $(basename "$program") contains paths of the build machine:"
  printf '  %s\n' "$found" >&2
  exit 1
fi
log "$(basename "$program"): $(du -h "$program" | cut -f1), stripped, no build-machine path"
done
program=$build_dir/kelvo_certificates.exe

if ((run_tests)); then
  # How build-openssl-mingw.sh chooses the libcrypto version (stubbed apt).
  "$root/scripts/test-openssl-selection.sh"

  # No terminal and no input: a test that would prompt fails at once.
  (cd "$build_dir" && ctest --output-on-failure -j"$jobs" </dev/null)
  step_done tests

  # The end-to-end tests: their driver runs on this Linux host, where it can
  # read the openssl tool's output, and starts the Windows program through
  # Wine; a native build of its own, in which only the driver is built.
  host_dir=$build_dir/e2e-host
  cmake --preset linux -S "$root" -B "$host_dir" \
    -DKELVO_E2E_WINDOWS_PROGRAM="$program" \
    -DKELVO_E2E_WINDOWS_LAUNCHER="$build_dir/tests/windows/run_as_invoked.exe" \
    -DKELVO_E2E_WINDOWS_TOOL="$build_dir/kelvo_certificates_tool.exe"
  cmake --build "$host_dir" -j"$jobs" --target e2e_tests
  (cd "$host_dir" && ctest --output-on-failure -j"$jobs" -R '^e2e\.' </dev/null)
  step_done e2e
fi
