#!/bin/sh
# Runs a Windows program under Wine, for CTest (the cross build's CMAKE_CROSSCOMPILING_EMULATOR):
# in the given Wine prefix, which it makes on first use, headless (no X display, unless
# MARLIN_WINE_DISPLAY names one), without Wine's debugging messages, and with a UTF-8 locale,
# through which Wine passes non-ASCII file names and arguments to and from Linux.
# Usage: wine-run.sh WINEPREFIX PROGRAM.exe [ARGUMENTS...]
set -eu
WINEPREFIX=$1
shift
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
# No offers to install Mono or Gecko, which a console program never needs.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export LC_ALL=C.UTF-8
# MARLIN_WINE_DISPLAY: the X display for the tests that need one (top-level windows).
if [ -n "${MARLIN_WINE_DISPLAY:-}" ]; then
  export DISPLAY="$MARLIN_WINE_DISPLAY"
else
  unset DISPLAY WAYLAND_DISPLAY
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Tests that start together make the prefix once. Wine writes the registry files when its
  # server ends: waiting for that leaves a whole prefix, and system.reg says so.
  flock "$WINEPREFIX.lock" sh -c \
    '[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i && wineserver -w; } >/dev/null 2>&1'
fi
exec wine "$@"
