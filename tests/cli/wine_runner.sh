#!/usr/bin/env bash
# Runs one command-line test script against the Windows program under Wine (CTest's
# MARLIN_CLI_TEST_RUNNER in the Windows build).
# Usage: wine_runner.sh SCRIPT PROGRAM.exe SOURCE_DIR
#
# The Wine prefix is WINEPREFIX, or the build folder's own (wineprefix beside the program, the one
# cmake/wine-run.sh and scripts/windows-test.sh use), made on first use. Wine's server and its
# services are started here with their output on /dev/null before the script runs: started by the
# script's first program, they would inherit the test's output pipes and hold them open after the
# test, and CTest would wait for them. The script itself starts the program through "wine"
# (tests/cli/common.sh).
set -euo pipefail
[ $# -eq 3 ] || { sed -n '4p' "$0" >&2; exit 2; }
script=$1 program=$2 source_dir=$3
export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "$program")" && pwd)/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
export MARLIN_PROGRAM_WRAPPER=wine
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Tests that start together make the prefix once. Wine writes the registry files when its
  # server ends: waiting for that leaves a whole prefix, and system.reg says so.
  flock "$WINEPREFIX.lock" sh -c \
    '[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i && wineserver -w; }' >/dev/null 2>&1 </dev/null
fi
wine cmd /c exit >/dev/null 2>&1 </dev/null
exec bash "$script" "$program" "$source_dir"
