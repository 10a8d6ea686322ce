#!/usr/bin/env bash
# Runs the Windows build's tests (build/windows, made by scripts/windows-build.sh) under Wine,
# headless, except the slow ones.
#
# Usage: scripts/windows-test.sh [CTEST ARGUMENTS...]   (e.g. -R Xz to run some)
# MARLIN_WINDOWS_BUILD, when set, is the build folder instead of build/windows.
#
# Wine keeps a server and a few Windows services running after a program ends. Started by the
# first test, they would inherit CTest's output pipes and hold them open, and CTest would wait for
# them forever; so the server and the services start here first, with their output elsewhere, and
# stop at the end. The Wine prefix is the build folder's wineprefix, the one the toolchain's
# emulator (cmake/wine-run.sh) uses, so the tests never touch ~/.wine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MARLIN_WINDOWS_BUILD:-build/windows}
[ -f "$build/CTestTestfile.cmake" ] || {
  echo "windows-test.sh: no tests in $build; run scripts/windows-build.sh first" >&2
  exit 1
}
case $build in /*) ;; *) build=$PWD/$build ;; esac
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine passes file names and arguments to and from Linux in the locale's character set: Thai
# names need UTF-8.
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows-test.sh: making the Wine prefix $WINEPREFIX"
  # The registry files are written when the server ends.
  wineboot -i >/dev/null 2>&1 </dev/null
  wineserver -w
fi
# A server already running for this prefix (a developer's earlier Wine call) is no failure.
wineserver -p >/dev/null 2>&1 </dev/null || true
wine cmd /c exit >/dev/null 2>&1 </dev/null
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# Each test at most 10 minutes: a test that hangs under Wine fails instead of stopping the run.
ctest --test-dir "$build" -LE slow --output-on-failure -j2 --timeout 600 "$@"

# Wine makes top-level windows only on a display, so the tests that need them skip above and run
# here on a virtual one: the hidden window that hears of logoff and shutdown, and the folder
# picker, which is photographed into test-artifacts/.
if [ $# -eq 0 ]; then
  xvfb-run -a -s "-screen 0 1024x768x24" sh -c 'MARLIN_WINE_DISPLAY=$DISPLAY exec ctest \
    --test-dir "$1" -R "^StopOnSignalsWindowsTest\." --output-on-failure --timeout 600' sh "$build"
  mkdir -p "$build/test-artifacts"
  bash tests/window/wine_folder_picker.sh "$build" "$build/test-artifacts/folder-picker.png"
fi
