# A song file just over 8 GiB (sparse, so it costs no disk of its own) at level 1 and at level 0:
# its size must come back whole from the part, past what a ustar size field holds (8 GiB - 1),
# read by bsdtar and by Python's tarfile; level 0 streams it with bounded memory. Needs about
# 18 GiB free for the staged bundle and the part; it says so and passes when there is less.
source "$(dirname "$0")/common.sh"

size=$(((8 << 30) + 4096))
free_kb=$(df -Pk "$T" | awk 'NR == 2 {print $4}')
if [ "$free_kb" -lt $((18 << 20)) ]; then
  echo "big file: skipped, needs 18 GiB free in $T (has $((free_kb >> 20)) GiB)"
  exit 0
fi
mkdir "$T/in"
truncate -s "$size" "$T/in/huge8.mp3"

# Level 1: a bundle of one stored .xz stream of a tar that holds the file.
run -input "$T/in" -output "$T/nkm" -size 20000
expect_status 0
part=$(ls "$T"/nkm/part_*.zip)
listed=$(unzip -p "$part" songs/huge8.nkm | tail -c +9 | xz -dc | bsdtar -tvf - 2>&1) \
  || fail "bsdtar could not read the bundle: $listed"
echo "$listed" | grep -q " $size " || fail "bsdtar lists: $listed"
python3 - "$part" "$size" <<'PY' || fail "tarfile reads a wrong size"
import lzma, sys, tarfile, zipfile
part, size = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(part).open("songs/huge8.nkm") as f:
    assert f.read(8) == b"NKMXZ01\n"
    # The headers are at the start of the tar: decode just enough of the stream to reach them.
    head = lzma.LZMADecompressor().decompress(f.read(1 << 20), max_length=1 << 16)
member = tarfile.open(fileobj=__import__("io").BytesIO(head + bytes(1 << 16)), mode="r|").next()
assert (member.name, member.size) == ("huge8.mp3", size), (member.name, member.size)
PY
rm -rf "$T/nkm"

# Level 0: the file goes into the part as it is (ZIP64), streamed: at most 2 GiB of address
# space (each thread's malloc arena alone reserves 64 MiB of it), far below the file's 8 GiB.
limit=(prlimit --as=$((2 << 30)) --)
linux_only "the level-0 run's address-space limit: prlimit limits Linux processes" || limit=()
set +e
"${limit[@]}" "${PROGRAM[@]}" -input "$T/in" -output "$T/raw" -size 20000 -level 0 \
  >"$T/out" 2>"$T/err" </dev/null
status=$?
set -e
expect_status 0
python3 - "$T/raw" "$size" <<'PY' || fail "the raw part does not hold the whole file"
import os, sys, zipfile
folder, size = sys.argv[1], int(sys.argv[2])
[part] = os.listdir(folder)
info = zipfile.ZipFile(os.path.join(folder, part)).getinfo("songs/huge8/huge8.mp3")
assert (info.file_size, info.compress_size) == (size, size), info
PY
echo "big file: ok"
