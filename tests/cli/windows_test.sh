# What only the Windows program meets: Thai folder and file names through the whole round
# (pack, -list, -verify against the source, -extract), song and file names that Windows refuses
# in a part, paths longer than Windows' old limit of 260 characters, and a part name already
# taken in the output folder. Run for the Windows build only (a .exe, under Wine); the Linux
# program has its own tests of all but the names, which are valid names there.
source "$(dirname "$0")/common.sh"
[ "$WINDOWS" -eq 1 ] || skip "windows: the program is not a Windows build ($BIN)"

# Thai names: the library, its folders and a song's files, the output folder, the part's folder
# for -list and -verify, and the extraction's target.
lib="$T/คลังเพลง ไทย"
cp -r "$SRC/examples/library" "$lib"
mkdir "$lib/ลูกทุ่ง"
cp "$lib/audio/Ocean Waves.mp3" "$lib/ลูกทุ่ง/เพลงรัก.mp3"
out="$T/ผลลัพธ์ ชุดที่ 1"
run -input "$lib" -output "$out"
expect_status 0
expect_out "Input: $lib | Output: $out |"
expect_out "🎉 SUCCESS! Packaged 7 songs into ZIP parts with per-song .nkm bundles in: $out (elapsed: "
python3 "$SRC/tests/cli/check_parts.py" "$out" 7 NKM || fail "the parts in the Thai folder do not read back"
part=$(ls "$out"/part_*.zip)
run -list "$out" -find "เพลงรัก"
expect_status 0
expect_out "1 songs match \"เพลงรัก\" in 1 of 1 parts"
grep -qF $'\tเพลงรัก\t' "$T/out" || fail "-list: no row of the Thai song"
run -verify "$part" -input "$lib"
expect_status 0
expect_out "against 7 source songs: everything checks out"
x="$T/แตกไฟล์"
run -extract "$part" -output "$x"
expect_status 0
expect_out "Extracted 7 songs"
cmp "$x/เพลงรัก/เพลงรัก.mp3" "$lib/ลูกทุ่ง/เพลงรัก.mp3" || fail "the Thai song was not restored"
cmp "$x/rain song/rain song.lyr" "$lib/lyrics/rain song.LYR" || fail "lyrics not restored"

# A second run into a Thai folder that a run is writing: refused at once (the lock is a file the
# first run holds open, which Windows keeps from a second opener).
make_slow_library "$T/slow" 24
busy="$T/กำลังเขียน"
start_run "$T/slow" "$busy"
wait_for_part "$busy"
run -input "$lib" -output "$busy"
expect_status 1
expect_out "❌ Packing error: another run is writing into $busy; wait for it to end or choose another output folder"

# A part name already taken: the run stops with an error when the next part's name is there, and
# that file is never replaced; the parts before it are kept. The names follow the first part's
# time stamp, so the files are put there once the first part appears, for every later part.
stamp=$(ls "$busy"/part_1_*.zip)
stamp=${stamp##*_}; stamp=${stamp%.zip}
wait "$pid" || fail "the first run failed: $(cat "$T/out-bg")"
taken="$T/taken"
start_run "$T/slow" "$taken"
wait_for_part "$taken"
first=$(ls "$taken"/part_1_*.zip)
stamp=${first##*_}; stamp=${stamp%.zip}
for n in $(seq 3 24); do printf 'not a part %s' "$n" >"$taken/part_${n}_$stamp.zip"; done
set +e
wait "$pid"
status=$?
set -e
cp "$T/out-bg" "$T/out"
expect_status 1
expect_out "❌ Packing error: failed to close output file: rename $taken/part_"
expect_out ".zip: File exists"
for n in $(seq 3 24); do
  [ "$(cat "$taken/part_${n}_$stamp.zip")" = "not a part $n" ] || fail "part_${n}_$stamp.zip was replaced"
done
left=$(ls -A "$taken" | grep -v -E '^part_[0-9]+_[0-9]+\.zip$' || true)
[ -z "$left" ] || fail "left behind in $taken: $left"
mkdir "$T/kept"
for f in "$taken"/part_*.zip; do
  grep -q '^not a part' "$f" || cp "$f" "$T/kept/"
done
python3 "$SRC/tests/cli/check_parts.py" "$T/kept" -1 NKM || fail "a kept part is damaged"

# Names Windows refuses, in a part made elsewhere: a level-0 part of seven songs whose entries are
# renamed to song folders CON, "a:b", "dot." and "space " and files NUL.mid, "a:b.kar" and
# "t.kar.", beside a good song. Each refused name is reported and skipped, nothing is written for
# it, inside the target or outside, and the good song is extracted.
mkdir "$T/plain"
# (Neither named con nor nul here: Windows opens the devices for those names.)
for s in good one two three four five six seven; do printf 'karaoke %s' "$s" >"$T/plain/$s.kar"; done
run -input "$T/plain" -output "$T/plain-parts" -level 0
expect_status 0
python3 - "$(ls "$T"/plain-parts/part_*.zip)" "$T/names.zip" <<'PY'
import sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
renames = {
    "songs/one/one.kar": "songs/CON/one.kar",
    "songs/two/two.kar": "songs/a:b/two.kar",
    "songs/three/three.kar": "songs/dot./three.kar",
    "songs/four/four.kar": "songs/space /four.kar",
    "songs/five/five.kar": "songs/five/NUL.mid",
    "songs/six/six.kar": "songs/six/a:b.kar",
    "songs/seven/seven.kar": "songs/seven/t.kar.",
}
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w") as zout:
    names = zin.namelist()
    assert set(renames) <= set(names), names
    for info in zin.infolist():
        data = zin.read(info)
        info.filename = renames.get(info.filename, info.filename)
        zout.writestr(info, data)
PY
mkdir "$T/names-x"
touch "$T/before"
run -extract "$T/names.zip" -output "$T/names-x"
expect_status 1
for text in 'song name "CON" stands for the device CON on Windows' \
            "song name \"a:b\" holds a ':', which Windows refuses" \
            'song name "dot." ends in a dot, which Windows drops' \
            'song name "space " ends in a space, which Windows drops' \
            "five/NUL.mid: file name stands for the device NUL on Windows" \
            "six/a:b.kar: file name holds a ':', which Windows refuses" \
            "seven/t.kar.: file name ends in a dot, which Windows drops"; do
  expect_out "$text"
done
cmp "$T/names-x/good/good.kar" "$T/plain/good.kar" || fail "the good song was not extracted"
got=$(cd "$T/names-x" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
[ "$got" = "./good/good.kar " ] || fail "extraction wrote: $got"
new=$(find "$T" -newer "$T/before" -type f ! -path "$T/names-x/*" ! -name out ! -name err)
[ -z "$new" ] || fail "written outside the target: $new"

# Paths past 260 characters: a library folder, its song and the output folders 6 levels of 50
# digits deep (about 330 characters with the temporary folder), packed, verified and extracted;
# then the Thai library packed into a deep folder.
deep="$T"
for i in 1 2 3 4 5 6; do deep="$deep/$(printf "$i%.0s" $(seq 1 50))"; done
mkdir -p "$deep/library"
cp "$lib/audio/Ocean Waves.mp3" "$deep/library/a song with a long name.mp3"
[ ${#deep} -gt 300 ] || fail "the deep folder is only ${#deep} characters long"
# Each run at most 2 minutes: a run that loops on a long path fails here, not at CTest's timeout.
run() {
  set +e
  timeout -k 5 120 "${PROGRAM[@]}" "$@" >"$T/out" 2>"$T/err" </dev/null
  status=$?
  set -e
  [ "$status" -ne 124 ] || fail "$*: still running after 2 minutes"
}
run -input "$deep/library" -output "$deep/parts"
expect_status 0
expect_out "🎉 SUCCESS! Packaged 1 songs"
python3 "$SRC/tests/cli/check_parts.py" "$deep/parts" 1 NKM || fail "the deep part does not read back"
run -verify "$deep/parts" -input "$deep/library"
expect_status 0
expect_out "everything checks out"
run -extract "$(ls "$deep"/parts/part_*.zip)" -output "$deep/extracted"
expect_status 0
cmp "$deep/extracted/a song with a long name/a song with a long name.mp3" \
  "$deep/library/a song with a long name.mp3" || fail "the deep song was not restored"
# A library at a short path packed into a deep folder.
run -input "$lib" -output "$deep/ผลลัพธ์"
expect_status 0
python3 "$SRC/tests/cli/check_parts.py" "$deep/ผลลัพธ์" 7 NKM || fail "the parts in the deep folder do not read back"
echo "windows: ok"
