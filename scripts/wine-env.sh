# shellcheck shell=bash
# Wine environment for running the cross-built Windows executables and tests.
#
#   source scripts/wine-env.sh
#   wine_start                       # persistent wineserver + services started once
#   ctest --test-dir build-win --output-on-failure </dev/null
#   wine_stop
#
# Why wine_start matters: the first Wine process after wineserver starts also
# launches background services (winedevice.exe, ...) that inherit its
# stdout/stderr. If that process is a ctest or gtest-discovery child, the harness
# waits on those pipes until the services exit (+3 s per test, or a hang with a
# persistent server). wine_start launches them once with stdio on /dev/null.
#
# Overridable before sourcing: WINEPREFIX, WINEDEBUG.

export WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvo/wineprefix}"
# -all also silences the wrapper's "wine32 is missing" and the headless
# "no driver could be loaded" messages.
export WINEDEBUG="${WINEDEBUG:--all}"

# Wine turns the Unix command line and file names into Windows text through
# the locale's character set: UTF-8, so that every name gets through.
export LC_ALL=C.UTF-8

# Wine refuses a prefix directory not owned by the current user.
if [[ ! -d $WINEPREFIX ]]; then
  mkdir -p "$WINEPREFIX"
  chmod 700 "$WINEPREFIX"
fi
if [[ $(stat -c %u "$WINEPREFIX") != "$(id -u)" ]]; then
  echo "wine-env.sh: warning: $WINEPREFIX is not owned by $(id -un); set WINEPREFIX to a directory of your own" >&2
fi

# Start a persistent wineserver and boot the prefix (creates it on first use:
# 6-8 s; afterwards about 1 s). Safe to call repeatedly.
wine_start() {
  command -v wineserver >/dev/null || { echo "wine_start: wineserver not found" >&2; return 1; }
  # exit status 2 = a server for this prefix is already running (fine)
  wineserver -p </dev/null >/dev/null 2>&1 || true
  if [[ -f $WINEPREFIX/system.reg ]]; then
    wineboot </dev/null >/dev/null 2>&1
  else
    wineboot -i </dev/null >/dev/null 2>&1
  fi
}

# Kill the wineserver of this prefix and everything running in it.
wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
}
