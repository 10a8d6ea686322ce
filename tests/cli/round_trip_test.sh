# Round trips over the shared corpus: every corpus MIDI and karaoke file (malformed ones among
# them) with Thai lyrics, packed at levels 0, 1 and 22, verified against the source, extracted,
# and compared with the source. Lyrics, cursor and unchanged files must come back byte for byte;
# a re-encoded MIDI file comes back rebuilt (the same events, not always the same bytes), so the
# extracted tree is verified against the part too: each rebuilt MIDI file must encode to the very
# payload the part holds.
source "$(dirname "$0")/common.sh"

corpus="$SRC/../shared/corpus"
if [ ! -d "$corpus/midi" ]; then
  echo "SKIP: the shared corpus is absent ($corpus); this test needs it"
  exit 0
fi
python3 "$SRC/tools/make_corpus_library.py" "$corpus" "$T/all" >/dev/null
# Level 22 takes a 64 MiB dictionary per song: a subset of 60 songs keeps it quick.
python3 "$SRC/tools/make_corpus_library.py" "$corpus" "$T/some" 60 >/dev/null

for case in 0:all 1:all 22:some; do
  level=${case%%:*}
  src="$T/${case#*:}"
  parts="$T/parts-$level"
  run -input "$src" -output "$parts" -level "$level" -size 1 -verify
  expect_status 0
  expect_out "everything checks out."
  run -verify "$parts" -input "$src"
  expect_status 0
  for part in "$parts"/part_*.zip; do
    run -extract "$part" -output "$T/x-$level"
    expect_status 0
    run -verify "$part" -input "$T/x-$level"
    # The extracted tree holds the songs of every part extracted so far: only this part's songs
    # must match, so songs of other parts may be reported as missing (status 4), never damaged.
    [ "$status" -eq 0 ] || [ "$status" -eq 4 ] || fail "$part against its extraction: $status"
    if grep -v '^not in any part: ' "$T/out" | grep -qv '^Verified '; then
      fail "$part differs from its extraction"
    fi
  done
  python3 - "$src" "$T/x-$level" "$level" <<'PY' || fail "level $level: files not restored"
import os, sys
src, out, level = sys.argv[1], sys.argv[2], int(sys.argv[3])
sources = {}
for root, _, names in os.walk(src):
    for n in names:
        sources[n.lower()] = os.path.join(root, n)
restored = 0
for root, _, names in os.walk(out):
    for n in names:
        data = open(os.path.join(root, n), "rb").read()
        original = open(sources[n.lower()], "rb").read()
        is_midi = n.lower().endswith((".mid", ".midi", ".kar"))
        if level == 0 or not is_midi:
            assert data == original, f"{n} differs from its source"
        restored += 1
assert restored == len(sources), f"{restored} files restored of {len(sources)}"
PY
done
echo "round trip: ok"
