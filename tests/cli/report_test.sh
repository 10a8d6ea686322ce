# What a run tells beyond packing: the report of skipped songs, warnings about the output folder
# and replaced option values, the error on standard error, and the early check of the output.
source "$(dirname "$0")/common.sh"

in="$T/in"
mkdir -p "$in/a" "$in/b"
printf 'MThd' >"$in/a/good.kar"
: >"$in/a/empty.kar"                     # packed, with a warning
printf 'x' >"$in/a/lonely.lyr"           # no cursor file
printf 'x' >"$in/b/cursor only.cur"      # no lyrics
printf 'x' >"$in/b/no midi.lyr"; printf 'x' >"$in/b/no midi.cur"
printf 'x' >"$in/b/Tab"$'\t'"Name.lyr"   # a name the report must quote
printf 'x' >"$in/cover.jpg"              # not a song file: listed, but not as a skipped song
skipped=4
if linux_only "a FIFO among the songs: Windows has no FIFOs (Wine shows one as a file)"; then
  mkfifo "$in/b/pipe.mid"                # left out by the scan
  skipped=5
fi

run -input "$in" -output "$T/out1" -nogui
expect_status 0
report=$(ls "$T"/out1/skipped_*.tsv)
stamp=${report##*/skipped_}; stamp=${stamp%.tsv}
ls "$T"/out1/part_1_"$stamp".zip >/dev/null || fail "the report's time is not the parts' time"
expect_out "⚠️ $skipped skipped, 1 packed with a warning; the list is in $report"
expect_out "   Skipped: $skipped, packed with a warning: 1; listed in $report"
expect_out "💾 Wrote part_1_${stamp}.zip: 2 songs, "
expect_out "📋 Summary:"
expect_out 'ℹ️ 1 group(s) of files held no song file (pictures, text, other files): not songs, listed as "not a song file" in the report.'
python3 - "$report" "$skipped" <<'PY' || fail "the report does not read back"
import csv, sys
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    rows = list(csv.reader(f, delimiter="\t"))
assert rows[0] == ["status", "song", "files", "reason"], rows[0]
got = sorted(tuple(r) for r in rows[1:])
want = sorted([
    ("warning", "empty", "a/empty.kar", "packed with an empty file: empty.kar"),
    ("skipped", "lonely", "a/lonely.lyr", "lyrics (.lyr) without a cursor file (.cur)"),
    ("skipped", "cursor only", "b/cursor only.cur", "a cursor file (.cur) without lyrics (.lyr)"),
    ("skipped", "no midi", "b/no midi.lyr; b/no midi.cur",
     "lyrics and cursor files without a MIDI file (.mid)"),
    ("skipped", "tab\tname", "b/Tab\tName.lyr", "lyrics (.lyr) without a cursor file (.cur)"),
    ("skipped", "", "b/pipe.mid", "not a regular file (FIFO)"),
    ("ignored", "cover", "", "not a song file"),
])
if sys.argv[2] == "4":
    want.remove(("skipped", "", "b/pipe.mid", "not a regular file (FIFO)"))
assert got == want, "\n".join(map(repr, got))
PY

# A second run into the same folder, which lies inside the input, with replaced values.
mkdir -p "$in/parts"
# (-level and -threads out of range are refused by the command line: usage_test.sh.)
run -input "$in/a" -output "$T/out1" -size 0 -nogui
expect_status 0
expect_out "⚠️ The output folder already holds 1 part(s) from an earlier run; the new parts are added beside them."
expect_out "⚠️ -size 0 MB is not a part size; using 500 MB."
expect_out "| max part: 500 MB"
run -input "$in" -output "$in/parts" -nogui
expect_status 0
expect_out "⚠️ The output folder lies inside the input folder."

# An output path that is a file fails before the scan, and says so on standard error too.
mkdir -p "$T/big"
(cd "$T/big" && for d in $(seq 1 10); do mkdir $d && (cd $d && touch $(seq -f "%g.mid" 1 1000)); done)
printf 'x' >"$T/a file"
started=$(date +%s%N)
run -input "$T/big" -output "$T/a file" -nogui
took_ms=$(( ($(date +%s%N) - started) / 1000000 ))
expect_status 1
expect_out "❌ Packing error: failed to create output directory: mkdir $T/a file: Not a directory"
expect_err "marlin-bundler: failed to create output directory: mkdir $T/a file: Not a directory"
! grep -q "Scanning files" "$T/out" || fail "the tree was scanned before the output was checked"
echo "early failure took ${took_ms} ms"
echo "report: ok"
