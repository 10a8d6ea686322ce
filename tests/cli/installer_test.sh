# The Windows installer under Wine: marlin-bundler-X.Y.Z-windows-x64-setup.exe beside the program,
# made by scripts/windows-build.sh with the portable ZIP's files (build/.../zip/<name>/). A silent
# install for the current user puts exactly those files and the uninstaller into
# %LOCALAPPDATA%\Programs\Marlin Bundler, the Start-menu shortcut to the window program and the
# Add/Remove Programs entry in HKCU; the installed programs run (the console one packs the sample
# library, and its parts pass -verify -input); installing again upgrades in place, but not while
# the program runs, and with /D moves the install to a Thai folder; the silent uninstall removes
# the files, the shortcut, the entry and the browser profile but leaves the user's settings and a
# file the user put into the folder; /AllUsers installs into Program Files with the entry in
# HKLM, and its uninstaller, run as Add/Remove Programs runs it, removes all of it.
#
# In a Wine prefix of its own (wineprefix-installer in the build folder), as installing changes
# it, and with winemenubuilder off, so that the shortcuts make no menu entries on this machine.
# What Wine cannot show: Windows' elevation prompt (Wine's user has administrator rights), and
# SmartScreen.
source "$(dirname "$0")/common.sh"
[ "$WINDOWS" -eq 1 ] || skip "installer: the program is not a Windows build ($BIN)"
build=$(cd "$(dirname "$BIN")" && pwd)
setup=$(ls "$build"/marlin-bundler-*-windows-x64-setup.exe 2>/dev/null | head -n 1 || true)
[ -n "$setup" ] || skip "installer: no installer in $build (scripts/windows-build.sh makes it)"
version=${setup##*/marlin-bundler-}
version=${version%-windows-x64-setup.exe}
stage=$build/zip/marlin-bundler-$version-windows-x64
[ -f "$stage/marlin-bundler.exe" ] || fail "the installer's files are not in $stage"

export WINEPREFIX=$build/wineprefix-installer
export WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  flock "$WINEPREFIX.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] ||
    { wineboot -i && wineserver -w; }' >/dev/null 2>&1 </dev/null
fi
# A server left running (by an earlier test of this prefix) is no failure.
wineserver -p >/dev/null 2>&1 </dev/null || true
wine cmd /c exit >/dev/null 2>&1 </dev/null
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$T"' EXIT

key='Software\Microsoft\Windows\CurrentVersion\Uninstall\MarlinBundler'
# win_env VAR: a Windows environment variable's value. unix PATH: a Windows path as a Linux one.
win_env() { wine cmd /c echo "%$1%" 2>/dev/null </dev/null | tr -d '\r'; }
unix() { winepath -u "$1" 2>/dev/null </dev/null; }
local_w=$(win_env LOCALAPPDATA)
appdata_w=$(win_env APPDATA)
local_u=$(unix "$local_w")
appdata_u=$(unix "$appdata_w")
programs_u="$appdata_u/Microsoft/Windows/Start Menu/Programs"
common_programs_u="$(unix "$(win_env ProgramData)")/Microsoft/Windows/Start Menu/Programs"
[ -d "$local_u" ] && [ -d "$appdata_u" ] || fail "no AppData folders in $WINEPREFIX"

default_w="$local_w\\Programs\\Marlin Bundler"
# Wine quotes an argument that holds a space when it passes it on, and NSIS takes /D= and _?=
# only unquoted (on Windows they are typed so, spaces and all): this folder has none.
thai_w='C:\โปรแกรม\มาร์ลินบันเดิล'
all_w="$(win_env ProgramW6432)\\Marlin Bundler"

# What an earlier run that failed may have left.
for root in HKCU HKLM; do wine reg delete "$root\\$key" /f >/dev/null 2>&1 </dev/null || true; done
for w in "$default_w" "$thai_w" "$all_w"; do rm -rf "$(unix "$w")"; done
rm -rf "$(unix 'C:\โปรแกรม')" "$local_u/marlin-bundler" "$appdata_u/marlin-bundler"
rm -f "$programs_u/Marlin Bundler.lnk" "$common_programs_u/Marlin Bundler.lnk"

# run_setup ARGS...: the installer, silently; its status in $status.
run_setup() {
  set +e
  wine "$setup" /S "$@" >"$T/out" 2>"$T/err" </dev/null
  status=$?
  set -e
}

# reg_values ROOT: the entry's values as NAME=VALUE lines (a DWORD in decimal), or nothing when
# there is no entry. Exported by Wine's reg (UTF-16, which keeps Thai paths whole).
reg_values() {
  local file_w='C:\marlin-key.reg'
  rm -f "$(unix "$file_w")"
  wine reg export "$1\\$key" "$file_w" /y >/dev/null 2>&1 </dev/null || return 0
  python3 - "$(unix "$file_w")" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-16").read()
for name, value in re.findall(r'^"((?:[^"\\]|\\.)*)"=(.*)$', text, re.M):
    if value.startswith("dword:"):
        value = str(int(value[6:], 16))
    else:
        value = re.sub(r'\\(.)', r'\1', value[1:-1])
    print(f"{name}={value}")
EOF
}

# shortcut LNK: the shell link's target, working folder and icon, one a line (its Unicode
# strings; the target from the Unicode local path when the link has one, else the ANSI one).
shortcut() {
  python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
assert struct.unpack_from("<I", data, 0)[0] == 0x4C, "not a shell link"
flags = struct.unpack_from("<I", data, 20)[0]
pos = 76
if flags & 0x1:  # the target's ID list
    pos += 2 + struct.unpack_from("<H", data, pos)[0]
target = ""
if flags & 0x2:  # LinkInfo
    size, header = struct.unpack_from("<II", data, pos)
    base = struct.unpack_from("<I", data, pos + 16)[0]
    if header >= 0x24 and struct.unpack_from("<I", data, pos + 28)[0]:
        start = pos + struct.unpack_from("<I", data, pos + 28)[0]
        end = start
        while data[end:end + 2] != b"\0\0":
            end += 2
        target = data[start:end].decode("utf-16-le")
    elif base:
        target = data[pos + base:data.index(b"\0", pos + base)].decode("latin-1")
    pos += size
strings = {}
for bit, name in ((0x4, "name"), (0x8, "relative"), (0x10, "workdir"), (0x20, "args"),
                  (0x40, "icon")):
    if flags & bit:
        count = struct.unpack_from("<H", data, pos)[0]
        strings[name] = data[pos + 2:pos + 2 + 2 * count].decode("utf-16-le")
        pos += 2 + 2 * count
print(target)
print(strings.get("workdir", ""))
print(strings.get("icon", ""))
EOF
}

# expect_value VALUES NAME WANT: the entry's value NAME is WANT.
expect_value() {
  local got
  got=$(grep -m1 "^$2=" <<<"$1" | cut -d= -f2-) || true
  [ "$got" = "$3" ] || fail "the entry's $2 is '$got', want '$3'"
}

# expect_install DIR_W ROOT LNK: DIR_W holds exactly the installer's files and the uninstaller,
# each as the build made it; the ROOT entry describes that install; LNK starts its window
# program; the other root has no entry.
expect_install() {
  local dir_w=$1 root=$2 lnk=$3 dir values other kib got want
  dir=$(unix "$dir_w")
  got=$(cd "$dir" && find . -type f | sed 's#^\./##' | LC_ALL=C sort)
  want=$( (cat "$build/zip/files"; echo uninstall.exe) | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "installed in $dir_w: $(echo $got), want: $(echo $want)"
  while IFS= read -r f; do
    cmp -s "$stage/$f" "$dir/$f" || fail "$dir_w\\$f differs from the build's"
  done <"$build/zip/files"
  values=$(reg_values "$root")
  [ -n "$values" ] || fail "no Add/Remove Programs entry in $root"
  expect_value "$values" DisplayName "Marlin Bundler"
  expect_value "$values" DisplayVersion "$version"
  expect_value "$values" Publisher "Marlin Bundler developers"
  expect_value "$values" DisplayIcon "$dir_w\\marlin-bundler-window.exe,0"
  expect_value "$values" InstallLocation "$dir_w"
  expect_value "$values" UninstallString "\"$dir_w\\uninstall.exe\""
  expect_value "$values" QuietUninstallString "\"$dir_w\\uninstall.exe\" /S"
  expect_value "$values" NoModify 1
  expect_value "$values" NoRepair 1
  kib=$(du -s -k --apparent-size "$dir" | cut -f1)
  got=$(grep -m1 '^EstimatedSize=' <<<"$values" | cut -d= -f2)
  [ "$got" -ge $((kib - 64)) ] && [ "$got" -le $((kib + 64)) ] ||
    fail "EstimatedSize $got KiB, the folder holds $kib KiB"
  other=HKLM
  [ "$root" = HKCU ] || other=HKCU
  [ -z "$(reg_values "$other")" ] || fail "an entry in $other too"
  [ -f "$lnk" ] || fail "no Start-menu shortcut $lnk"
  mapfile -t got < <(shortcut "$lnk")
  # Wine writes the target in the ANSI code page only, in which each Thai letter is a '?'.
  want=$(python3 -c 'import sys; print("".join(c if ord(c) < 128 else "?" for c in sys.argv[1]))' \
    "$dir_w\\marlin-bundler-window.exe")
  [ "${got[0],,}" = "${dir_w,,}\\marlin-bundler-window.exe" ] || [ "${got[0],,}" = "${want,,}" ] ||
    fail "the shortcut starts '${got[0]}', not the window program in $dir_w"
  [ "${got[1]}" = "$dir_w" ] || fail "the shortcut's working folder is '${got[1]}', not $dir_w"
  [ "${got[2]}" = "$dir_w\\marlin-bundler-window.exe" ] || fail "the shortcut's icon is '${got[2]}'"
}

# expect_gone DIR_W ROOT LNK [LEFT]: the install is gone: no entry, no shortcut, and of DIR_W
# only the files LEFT (space-separated) are left, or not even the folder without them.
expect_gone() {
  local dir left
  dir=$(unix "$1")
  [ -z "$(reg_values "$2")" ] || fail "the $2 entry is still there"
  [ ! -e "$3" ] || fail "the shortcut $3 is still there"
  if [ -z "${4:-}" ]; then
    [ ! -e "$dir" ] || fail "$1 is still there: $(ls -A "$dir" | tr '\n' ' ')"
  else
    left=$(ls -A "$dir" | LC_ALL=C sort | tr '\n' ' ')
    [ "$left" = "$4 " ] || fail "left in $1: '$left', want '$4 '"
  fi
}

# The current user's install, as a double-click and the defaults make it.
run_setup
expect_status 0
expect_install "$default_w" HKCU "$programs_u/Marlin Bundler.lnk"
default_u=$(unix "$default_w")
PROGRAM=(wine "$default_u/marlin-bundler.exe")
run -version
expect_status 0
expect_out "marlin-bundler $version"
# The window program is a GUI-subsystem one: what it writes to a file or a pipe arrives there.
PROGRAM=(wine "$default_u/marlin-bundler-window.exe")
run -version
expect_status 0
expect_out "marlin-bundler $version"
PROGRAM=(wine "$default_u/marlin-bundler.exe")
run -input "$SRC/examples/library" -output "$T/parts"
expect_status 0
expect_out "Packaged 6 songs"
python3 "$SRC/tests/cli/check_parts.py" "$T/parts" 6 NKM ||
  fail "the installed program's parts do not read back"
run -verify "$T/parts" -input "$SRC/examples/library"
expect_status 0
expect_out "against 6 source songs: everything checks out"

# Installed again: an upgrade in place, which puts back what was changed.
printf 'damaged' >"$default_u/marlin-bundler.exe"
rm "$default_u/LICENSES/zlib.txt"
run_setup
expect_status 0
expect_install "$default_w" HKCU "$programs_u/Marlin Bundler.lnk"

# While the installed program runs, its files cannot be replaced: the silent upgrade gives up
# before it changes anything, with exit status 3. The run (level 9, one song at a time) lasts
# far longer than the installer, and is stopped with Ctrl-C after it.
make_slow_library "$T/slow" 40
"${PROGRAM[@]}" -input "$T/slow" -output "$T/slow-parts" -size 1 -level 9 -threads 1 \
  >"$T/out-bg" 2>&1 </dev/null &
pid=$!
wait_for_part "$T/slow-parts"
run_setup
kill -0 "$pid" 2>/dev/null || fail "the program's run ended before the installer did"
expect_status 3
kill -INT "$pid"
wait "$pid" || true
expect_install "$default_w" HKCU "$programs_u/Marlin Bundler.lnk"

# Into another folder (Thai names): the install moves there, nothing stays behind.
run_setup "/D=$thai_w"
expect_status 0
[ ! -e "$default_u" ] || fail "the earlier folder $default_w is still there: $(ls -A "$default_u")"
expect_install "$thai_w" HKCU "$programs_u/Marlin Bundler.lnk"
thai_u=$(unix "$thai_w")
PROGRAM=(wine "$thai_u/marlin-bundler.exe")
run -version
expect_status 0
expect_out "marlin-bundler $version"

# The silent uninstall, run in place (_?=) so that it is waited for: the browser profile goes; the
# user's settings, and a file of the user's in the install folder with its folder, stay.
mkdir -p "$local_u/marlin-bundler/browser/Default/Cache" "$appdata_u/marlin-bundler"
echo cached >"$local_u/marlin-bundler/browser/Default/Cache/data_0"
echo '{"output": "D:\\parts"}' >"$appdata_u/marlin-bundler/settings.json"
echo 'my notes' >"$thai_u/notes.txt"
set +e
wine "$thai_u/uninstall.exe" /S "_?=$thai_w" >"$T/out" 2>"$T/err" </dev/null
status=$?
set -e
expect_status 0
# Running in place, the uninstaller cannot remove itself: that is left to whoever ran it so.
rm -f "$thai_u/uninstall.exe"
expect_gone "$thai_w" HKCU "$programs_u/Marlin Bundler.lnk" notes.txt
[ ! -e "$local_u/marlin-bundler" ] ||
  fail "the browser profile is still there: $(find "$local_u/marlin-bundler")"
[ "$(cat "$appdata_u/marlin-bundler/settings.json")" = '{"output": "D:\\parts"}' ] ||
  fail "the user's settings were changed or removed"
rm -rf "$(unix 'C:\โปรแกรม')" "$appdata_u/marlin-bundler"

# For all users: Program Files, HKLM, every user's Start menu. Removed as Add/Remove Programs
# does it, with the entry's QuietUninstallString: the uninstaller copies itself away, returns at
# once, and the copy removes the folder, the uninstaller too.
run_setup /AllUsers
expect_status 0
expect_install "$all_w" HKLM "$common_programs_u/Marlin Bundler.lnk"
# The string is a quoted program and its options, as Windows starts it.
quiet=$(reg_values HKLM | grep -m1 '^QuietUninstallString=' | cut -d= -f2-)
uninstaller=${quiet#\"}
uninstaller=${uninstaller%%\"*}
read -r -a options <<<"${quiet##*\"}"
set +e
wine "$uninstaller" "${options[@]}" >"$T/out" 2>"$T/err" </dev/null
status=$?
set -e
expect_status 0
# The copy's work ends with the entry's removal; 30 s at most.
all_u=$(unix "$all_w")
for _ in $(seq 1 60); do
  [ ! -e "$all_u" ] && [ -z "$(reg_values HKLM)" ] && break
  sleep 0.5
done
expect_gone "$all_w" HKLM "$common_programs_u/Marlin Bundler.lnk"
echo "PASS: installer $version"
