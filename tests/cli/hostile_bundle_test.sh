# A part whose bundle holds more files than a song ever has: one file over the limit of 4,096
# makes the part damaged for -list, -verify and -extract alike (exit 3), and extraction writes
# nothing of that song; a bundle of exactly 4,096 files reads and extracts in full. Then the next
# extraction removes what a killed one left under its temporary names, and nothing else.
source "$(dirname "$0")/common.sh"

mkdir "$T/in"
printf 'karaoke' >"$T/in/song.kar"
run -input "$T/in" -output "$T/parts" -nogui
expect_status 0
part=$(ls "$T"/parts/part_*.zip)
name=$(basename "$part")

# The packed part with its bundle replaced by one of 4,096 and by one of 4,097 one-byte files, in
# $T/p4096 and $T/p4097 under the part's own name, which its catalogue rows give.
python3 - "$part" "$T" <<'PY'
import io, lzma, os, sys, tarfile, zipfile
part, t = sys.argv[1], sys.argv[2]
for count in (4096, 4097):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for i in range(count):
            info = tarfile.TarInfo("f%04d.mp3" % i)
            info.size = 1
            tar.addfile(info, io.BytesIO(b"x"))
    # tarfile pads the archive to whole records; a bundle ends right after its end marker.
    raw = buf.getvalue()[:count * 1024 + 1024]
    assert raw[-1024:] == b"\0" * 1024
    bundle = b"NKMXZ01\n" + lzma.compress(raw, check=lzma.CHECK_CRC32)
    os.mkdir(os.path.join(t, "p%d" % count))
    out = os.path.join(t, "p%d" % count, os.path.basename(part))
    with zipfile.ZipFile(part) as zin, zipfile.ZipFile(out, "w") as zout:
        for info in zin.infolist():
            zout.writestr(info, bundle if info.filename.endswith(".nkm") else zin.read(info))
PY

over="$T/p4097/$name"
run -list "$over"
expect_status 3
expect_out "songs/song.nkm: bundle holds more than 4,096 files"
run -verify "$over"
expect_status 3
expect_out "$name: songs/song.nkm: bundle holds more than 4,096 files"
run -extract "$over" -output "$T/x-over"
expect_status 3
expect_out "song: bundle holds more than 4,096 files (no file of the song extracted)"
[ -z "$(ls -A "$T/x-over")" ] || fail "extraction wrote for the refused song: $(ls -A "$T/x-over")"

full="$T/p4096/$name"
run -list "$full"
expect_status 0
expect_out "$name: 1 songs, 4,096 files"
run -verify "$full"
expect_status 0
expect_out "everything checks out"
run -extract "$full" -output "$T/x"
expect_status 0
expect_out "Extracted 1 songs, 4,096 files"
[ "$(find "$T/x/song" -type f -name 'f*.mp3' | wc -l)" -eq 4096 ] || fail "not every file extracted"
[ -z "$(find "$T/x" -name '.*.part-*')" ] || fail "temporary files left behind"

# What a killed extraction leaves, and look-alikes that the next one must keep.
printf 'old' >"$T/x/song/.f0001.mp3.part-ABC123"
printf 'old' >"$T/x/song/.x.part-zZ09aQ"
printf 'keep' >"$T/x/song/.x.part-ABC12"
printf 'keep' >"$T/x/song/x.part-ABC123"
mkdir "$T/x/song/.d.part-ABC123"
want=".d.part-ABC123 .l.part-ABC123 .x.part-ABC12 x.part-ABC123 "
if linux_only "a symbolic link among the leftovers: Wine shows a Unix link as its target"; then
  ln -s "$T/in/song.kar" "$T/x/song/.l.part-ABC123"
else
  want=".d.part-ABC123 .x.part-ABC12 x.part-ABC123 "
fi
run -extract "$full" -output "$T/x" -force
expect_status 0
expect_out "Extracted 1 songs, 4,096 files"
expect_out "Removed 2 unfinished file(s)"
left=$(find "$T/x/song" -mindepth 1 -maxdepth 1 ! -name 'f[0-9][0-9][0-9][0-9].mp3' -printf '%f\n' |
  LC_ALL=C sort | tr '\n' ' ')
[ "$left" = "$want" ] ||
  fail "after the leftovers were removed the song folder holds: $left"
[ "$(cat "$T/in/song.kar")" = karaoke ] || fail "a link's target was touched"
echo "hostile bundle: ok"
