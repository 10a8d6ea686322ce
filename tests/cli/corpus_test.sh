# A run over a library built from the shared corpus (real MIDI, karaoke MIDI, malformed files and
# Thai text), with every part read back.
source "$(dirname "$0")/common.sh"

corpus="$SRC/../shared/corpus"
if [ ! -d "$corpus/midi" ]; then
  echo "SKIP: the shared corpus is absent ($corpus); this test needs it"
  exit 0
fi
python3 "$SRC/tools/make_corpus_library.py" "$corpus" "$T/in" 300 --mp3-every 100 >/dev/null
run -input "$T/in" -output "$T/parts" -size 2
expect_status 0
expect_out "🎯 Validation complete. 300 / 300 songs are valid and ready to pack."
expect_out "🎉 SUCCESS! Packaged 300 songs"
python3 "$SRC/tests/cli/check_parts.py" "$T/parts" 300 NKM || fail "the parts do not read back"
echo "corpus: ok"
