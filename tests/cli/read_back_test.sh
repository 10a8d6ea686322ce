# Reading parts back from the command line: -list, -verify (alone, against the source, after
# packing) and -extract, with the exit status of each outcome: 0 clean, 3 a damaged part, 4 parts
# that differ from the source, 1 what cannot be read or written, 2 a command line that mixes
# modes.
source "$(dirname "$0")/common.sh"

cp -r "$SRC/examples/library" "$T/in"
expect_out_re() { grep -qE -- "$1" "$T/out" || fail "stdout does not match: $1"; }

# Packing with -verify reads the new parts back at the end.
run -input "$T/in" -output "$T/parts" -verify
expect_status 0
expect_out "🔎 Verifying 1 part(s) against the source..."
expect_out "✅ Verified 1 part(s), 6 songs, 12 files against the source: everything checks out."
part=$(ls "$T"/parts/part_*.zip)

pf=$(basename "$part")
run -list "$part"
expect_status 0
[ "$(head -1 "$T/out")" = $'part\tcode\ttitle\tartist\ttype\tfiles' ] || fail "no header row"
expect_out_re $'^part_[0-9_]+\.zip\train song\tฝนพรำ\tวงนกกระจิบ\tMIDI [A-Z]+\train song.mid [0-9.]+ [KB ]+AXM[1-3], rain song.lyr'
expect_out_re $'\tocean waves\t.*\tAUDIO [A-Z]+\tocean waves.mp3 4.9 KB raw$'
expect_out "$pf: 6 songs, 12 files"
# -long: each file on a line of its own below its song.
run -list "$part" -long
expect_status 0
[ "$(head -1 "$T/out")" = $'part\tcode\ttitle\tartist\ttype' ] || fail "no -long header row"
grep -A1 $'\tocean waves\t' "$T/out" | tail -1 | grep -qx '  ocean waves.mp3 4.9 KB raw' ||
  fail "-long: no file line below its song"
[ "$(grep -c '^  ' "$T/out")" -eq 12 ] || fail "-long: not one line per file"

# -list over several parts and folders, and -find: a Thai title, a code in another case, no match.
mkdir "$T/more" "$T/renamed"
cp "$part" "$T/more/"
for case in "ฝน|2" "OCEAN|2" "no such song|0"; do
  find=${case%%|*} n=${case#*|}
  run -list "$T/parts" "$T/more" -find "$find"
  expect_status 0
  expect_out "$n songs match \"$find\" in $n of 2 parts"
  [ "$(grep -c $'^part_[0-9_]*\.zip\t' "$T/out")" -eq "$n" ] || fail "-find $find: not $n lines"
done
run -list "$T/parts" "$T/more"
expect_status 0
expect_out "2 parts: 12 songs, 24 files"

# A part that was only renamed: one line says so, not one per row.
cp "$part" "$T/renamed/part_2_1.zip"
run -verify "$T/renamed/part_2_1.zip"
expect_status 3
[ "$(grep -c 'part_2_1.zip' "$T/out")" -eq 1 ] || fail "the rename took more than one line"
expect_out "part_2_1.zip: part_2_1.zip was written as $pf; its catalogue names the old name"

for target in "$part" "$T/parts"; do
  run -verify "$target" -input "$T/in"
  expect_status 0
  expect_out "Verified 1 parts"
  expect_out "against 6 source songs: everything checks out"
done

# A source that moved on since packing: a changed lyrics file and a new song.
cp -r "$T/in" "$T/in2"
printf 'changed' >>"$T/in2/lyrics/rain song.LYR"
printf 'karaoke' >"$T/in2/new song.kar"
run -verify "$T/parts" -input "$T/in2"
expect_status 4
expect_out_re 'rain song\.lyr differs from .*/in2/lyrics/rain song\.LYR'
expect_out_re 'not in any part: .*/in2/new song\.kar'
expect_out "problems: 1 file(s) differing from the source, 1 source song(s) in no part"

# Extraction restores the files; a second one keeps what is there unless -force.
run -extract "$part" -output "$T/x"
expect_status 0
expect_out "Extracted 6 songs, 12 files"
cmp "$T/x/rain song/rain song.lyr" "$T/in/lyrics/rain song.LYR" || fail "lyrics not restored"
cmp "$T/x/ocean waves/ocean waves.mp3" "$T/in/audio/Ocean Waves.mp3" || fail "audio not restored"
printf 'mine' >"$T/x/rain song/rain song.lyr"
run -extract "$part" -output "$T/x"
expect_status 1
expect_out "rain song/rain song.lyr: exists (use -force to overwrite)"
expect_err "12 file(s) or folder(s) could not be written into $T/x (listed above)"
[ "$(cat "$T/x/rain song/rain song.lyr")" = mine ] || fail "an existing file was overwritten"
run -extract "$part" -output "$T/x" -force
expect_status 0
cmp "$T/x/rain song/rain song.lyr" "$T/in/lyrics/rain song.LYR" || fail "-force did not restore"
[ -z "$(find "$T/x" -name '.*.part-*')" ] || fail "temporary files left behind"
# Many files already there: the first 20 by name, then a count.
mkdir "$T/many"
for i in $(seq 1 25); do cp "$T/in/karaoke/Starlight.kar" "$T/many/song$i.kar"; done
run -input "$T/many" -output "$T/many-parts"
expect_status 0
for pass in 1 2; do run -extract "$(ls "$T"/many-parts/part_*.zip)" -output "$T/x-many"; done
expect_status 1
[ "$(grep -c 'exists (use -force to overwrite)' "$T/out")" -eq 20 ] || fail "not 20 lines of files there"
expect_out "… and 5 more files already there (use -force to replace them)"

# A flipped byte in the middle of a bundle: the part is damaged for every mode.
python3 - "$part" "$T/bad.zip" <<'PY'
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
info = next(i for i in z.infolist() if i.filename.startswith("songs/rain song"))
data = bytearray(open(sys.argv[1], "rb").read())
at = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra) + info.compress_size // 2
data[at] ^= 0x55
open(sys.argv[2], "wb").write(data)
PY
run -verify "$T/bad.zip"
expect_status 3
expect_out_re '^bad\.zip: .*songs/rain song\.nkm.*(CRC-32|corrupt)'
# bad.zip is also a renamed part: the damage comes first, the rename last.
[ "$(tail -2 "$T/out" | head -1)" = "bad.zip: bad.zip was written as $pf; its catalogue names the old name" ] ||
  fail "the rename is not the last problem"
run -list "$T/bad.zip"
expect_status 3
run -extract "$T/bad.zip" -output "$T/x-bad"
expect_status 3
[ ! -e "$T/x-bad/rain song" ] || fail "the damaged song was extracted: $(ls "$T/x-bad/rain song")"
[ -f "$T/x-bad/lullaby/lullaby.mid" ] || fail "the sound songs were not extracted"

# Hand-made parts holding what the program never writes: each is refused with its reason, and
# extraction writes nothing for it, inside the target or outside.
python3 - "$T" <<'PY'
import os, sys, zipfile, zlib
t = sys.argv[1]
def part(name, entries):
    with zipfile.ZipFile(os.path.join(t, name), "w") as z:
        for info, data in entries:
            z.writestr(info, data)
def info(name, compress=zipfile.ZIP_STORED, attr=None):
    i = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
    i.compress_type = compress
    if attr is not None:
        i.external_attr = attr << 16
    return i
part("dotdot.zip", [(info("songs/../../evil.kar"), b"x")])
part("absolute.zip", [(info("/tmp/evil.kar"), b"x")])
part("link.zip", [(info("songs/a/a.kar", attr=0o120777), b"/etc/passwd")])
part("bomb.zip", [(info("songs/a/a.kar", zipfile.ZIP_DEFLATED), b"\0" * (64 << 20))])
# The bomb's central directory and local header then claim 100 bytes.
data = bytearray(open(os.path.join(t, "bomb.zip"), "rb").read())
for sig, off in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
    at = data.index(sig)
    data[at + off:at + off + 4] = (100).to_bytes(4, "little")
open(os.path.join(t, "bomb.zip"), "wb").write(data)
PY
for case in "dotdot:name has a \"..\" element" "absolute:name is absolute" \
            "link:is a symbolic link" "bomb:data inflates past its declared size of 100 bytes"; do
  name=${case%%:*}
  run -verify "$T/$name.zip"
  expect_status 3
  expect_out "${case#*:}"
  run -extract "$T/$name.zip" -output "$T/x-$name"
  expect_status 3
  [ -z "$(find "$T/x-$name" -type f 2>/dev/null)" ] || fail "$name.zip: extraction wrote a file"
done
[ ! -e "$T/evil.kar" ] && [ ! -e /tmp/evil.kar ] || fail "a file was written outside the target"

# What cannot be read or written, and command lines that mix modes.
run -extract "$part" -output "$part"
expect_status 1
expect_err "could not be written into $part"
run -verify "$T/nothing-here"
expect_status 1
expect_err "no such file or folder"
run -verify "$T/x"
expect_status 1
expect_err "no part_*.zip in"
for args in "-list $part -verify $part" "-extract $part" "-force -verify $part" \
            "-verify $part -output $T/o" "-list $part -level 5" "-verify"; do
  # shellcheck disable=SC2086
  run $args
  expect_status 2
done
echo "read back: ok"
