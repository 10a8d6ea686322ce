#!/usr/bin/env bash
# Shows the Windows program's folder picker under Wine on a virtual display twice: once a folder
# is typed and chosen, once it is photographed and closed the way a user who cancels does
# (Escape). The picker is PickFolder in the Windows build's test program
# (DesktopPickFolderTest.ShowsTheSystemPicker, which runs only when this script asks for it): it
# checks that the folder chosen comes back as its path, and the cancel as no folder.
#
# Usage: tests/window/wine_folder_picker.sh BUILD_DIR OUT.png
#   BUILD_DIR  a Windows build with its tests (marlin_tests.exe); its Wine prefix is used
#   OUT.png    the screenshot
#
# Needs Wine, Xvfb (xvfb-run), xdotool and Python 3 (scripts/install-deps.sh --windows --tests).
# The screenshot is read from Xvfb's own frame buffer file (-fbdir), so no screen-capture tool is
# needed.
set -euo pipefail

# Starts the test program's picker case in the mode MARLIN_FOLDER_PICKER_SHOT takes ("cancel" or
# "choose"), waits for the dialog, and sets `window` and `test_pid`.
start_picker() {
  MARLIN_FOLDER_PICKER_SHOT=$1 wine "$build/marlin_tests.exe" \
    --gtest_filter=DesktopPickFolderTest.ShowsTheSystemPicker >"$log" 2>&1 </dev/null &
  test_pid=$!
  window=""
  for _ in $(seq 1 240); do
    window=$(xdotool search --name "^$title\$" 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    kill -0 "$test_pid" 2>/dev/null || break
    sleep 0.5
  done
  if [ -z "$window" ]; then
    echo "wine_folder_picker.sh: the folder picker did not come up; the test said:" >&2
    cat "$log" >&2
    kill "$test_pid" 2>/dev/null || true
    exit 1
  fi
  # Found by its title, the one PickFolder was given. Let it finish drawing its folders.
  echo "wine_folder_picker.sh: the folder picker is up ($1): \"$(xdotool getwindowname "$window")\""
  sleep 3
  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
}

# Waits for the test program and tells how its case went; fails when it failed.
finish_picker() {
  local status=0
  wait "$test_pid" || status=$?
  grep -E '^\[ *(OK|FAILED|SKIPPED) *\]|Failure|Expected|Which is' "$log" || true
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    exit "$status"
  fi
}

if [ "${1:-}" = "--on-display" ]; then
  # The second half, run by xvfb-run with DISPLAY set: BUILD_DIR OUT.png FRAME_BUFFER_DIR LOG.
  build=$2 out=$3 fb=$4 log=$5
  title="Marlin Bundler: choose the songs folder"
  # A Wine server started without a display (by the headless tests) would keep its windowless
  # desktop: this prefix gets a server of its own on this display.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true

  # A user who types the name of a folder inside the start folder and presses Enter.
  start_picker choose
  xdotool type --delay 50 "set 2"
  xdotool key Return
  finish_picker

  # A user who looks and cancels: photographed first.
  start_picker cancel
  python3 - "$fb/Xvfb_screen0" "$out" <<'EOF'
# The XWD file Xvfb keeps its screen in, as a PNG: the header (big-endian, 25 fields, then the
# window's name), the colour map, then the pixels, 32 bits each in the byte order the header says.
import struct, sys, zlib

data = open(sys.argv[1], "rb").read()
fields = struct.unpack(">25I", data[:100])
(header_size, version, _, depth, width, height, _, byte_order, _, _, _, bits_per_pixel,
 bytes_per_line, _, red, green, blue, _, _, ncolors) = fields[:20]
if version != 7 or bits_per_pixel != 32 or (red, green, blue) != (0xFF0000, 0xFF00, 0xFF):
    sys.exit(f"unexpected frame buffer: version {version}, {bits_per_pixel} bits per pixel, "
             f"masks {red:x} {green:x} {blue:x}")
pixels = data[header_size + 12 * ncolors:]
# LSBFirst: blue, green, red, unused; MSBFirst: unused, red, green, blue.
r, g, b = (2, 1, 0) if byte_order == 0 else (1, 2, 3)
rows = bytearray()
for y in range(height):
    line = pixels[y * bytes_per_line:y * bytes_per_line + 4 * width]
    rgb = bytearray(3 * width)
    rgb[0::3], rgb[1::3], rgb[2::3] = line[r::4], line[g::4], line[b::4]
    rows += b"\0" + rgb

def chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body +
            struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

with open(sys.argv[2], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n")
    f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
    f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
    f.write(chunk(b"IEND", b""))
EOF
  xdotool key --window "$window" Escape
  finish_picker
  wineserver -k >/dev/null 2>&1 || true
  exit 0
fi

[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUT.png" >&2; exit 2; }
build=$(cd "$1" && pwd)
out=$(realpath -m "$2")
[ -f "$build/marlin_tests.exe" ] || {
  echo "wine_folder_picker.sh: no marlin_tests.exe in $build (a Windows build with its tests)" >&2
  exit 1
}
mkdir -p "$(dirname "$out")"
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine passes Thai names to and from Linux in the locale's character set.
export LC_ALL=C.UTF-8
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 </dev/null
  wineserver -w
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
xvfb-run -a -s "-screen 0 1024x768x24 -fbdir $work" \
  bash "$0" --on-display "$build" "$out" "$work" "$work/test.log"
echo "wine_folder_picker.sh: the folder picker photographed in $out"
