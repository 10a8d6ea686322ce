# -size is the most bytes a part file may have: with -size 1 every part is at most 1,048,576
# bytes, all of it counted, except the part that holds a song too large for any part, alone; that
# song is a warning and its part is marked in the summary. Levels 1 and 0; the parts read back.
source "$(dirname "$0")/common.sh"

run -h
expect_status 0
expect_out "Max chunk size in MB (default: 500): the maximum size of a part file, 1 MB = 1,048,576 bytes"

mkdir "$T/in"
# Songs that do not compress, 20 to 120 KB: about a dozen to a part.
for i in $(seq 10 49); do
  head -c $(((i * 7919 % 100 + 20) * 1024)) /dev/urandom >"$T/in/song$i.mp3"
done
head -c 1500000 /dev/urandom >"$T/in/big.mp3"

for level in 1 0; do
  out="$T/parts$level"
  run -input "$T/in" -output "$out" -size 1 -level "$level" -threads 2
  expect_status 0
  expect_out "| max part: 1 MB"
  grep -qE "⚠️ big \(1\.4 MB\) is larger than the part size of 1 MB: it goes alone into part_[0-9]+_[0-9]+\.zip$" "$T/out" \
    || fail "level $level: no warning for the song larger than a part"
  grep -qE "^\[[0-9:]{8}\]    part_[0-9]+_[0-9]+\.zip  1 songs  1\.4 MB  \(one song larger than the part size\)$" "$T/out" \
    || fail "level $level: the summary does not mark the part of the large song"
  [ "$(grep -c "one song larger than the part size" "$T/out")" -eq 1 ] \
    || fail "level $level: more than one part is marked"
  mode=$([ "$level" = 0 ] && echo RAW || echo NKM)
  python3 "$SRC/tests/cli/check_parts.py" "$out" 41 "$mode" >/dev/null \
    || fail "level $level: the parts do not read back"
  python3 - "$out" <<'PY' || fail "level $level: a part is larger than 1 MB"
import os, sys, zipfile
folder = sys.argv[1]
parts = [p for p in os.listdir(folder) if p.startswith("part_")]
assert len(parts) >= 4, parts
for p in parts:
    size = os.path.getsize(os.path.join(folder, p))
    songs = {n.split("/")[1] for n in zipfile.ZipFile(os.path.join(folder, p)).namelist()[1:]}
    if size > 1048576:
        assert songs in ({"big.nkm"}, {"big"}), (p, size, songs)
    else:
        assert "big.nkm" not in songs and "big" not in songs, (p, size, songs)
PY
  for part in "$out"/part_*.zip; do
    unzip -tq "$part" >/dev/null || fail "unzip rejects $part"
  done
done
echo "size limit: ok"
