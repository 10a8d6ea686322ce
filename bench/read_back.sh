#!/usr/bin/env bash
# Reading parts back: how long marlin-bundler -verify takes against the xz program testing the
# same bundles, and how fast -extract writes a library back out against cp copying it.
#
#   bash bench/read_back.sh [SONGS]   (default 2000 songs, plus SONGS/20 MP3 songs of 4 MiB)
#   MARLIN_BIN=...                    measure this binary instead of building one in build/bench
#
# Makes a library from ../shared/corpus with tools/make_corpus_library.py in a temporary folder
# (removed at the end), packs it at -level 1 into parts of 200 MB, then measures, each on a warm
# page cache, the best of three:
#   xz -t        every bundle's xz stream (its 8-byte header cut off), one `xz -t` over all of
#                them (the xz program tests one stream at a time), and two at once (xargs -P2);
#   -verify      the parts alone, then against the source (which also scans and validates the
#                library and re-encodes every MIDI file to compare it);
#   -extract     every part into an empty folder, against unzip writing the parts' bundles out
#                (CRC-32 checked, nothing decoded) and cp -r of the library's files (nothing
#                checked), and the MP3 songs' parts against cp and against dd writing as many
#                bytes to the disk and flushing them.
# The goals: -verify of the parts within 1.5x the time of xz -t over the same bundles, and
# -extract at the speed of writing the files out.
set -euo pipefail

songs=${1:-2000}
repo=$(cd "$(dirname "$0")/.." && pwd)
corpus=${MARLIN_CORPUS_DIR:-$repo/../shared/corpus}
build=$repo/build/bench
bin=${MARLIN_BIN:-$build/marlin-bundler}

if [[ ! "$songs" =~ ^[0-9]+$ ]] || ((songs < 20)); then
  echo "usage: $0 [SONGS >= 20]" >&2
  exit 2
fi
if [[ ! -d "$corpus/midi" || ! -d "$corpus/thai" ]]; then
  echo "note: the shared corpus is not at $corpus (set MARLIN_CORPUS_DIR); benchmark skipped."
  exit 0
fi
missing=()
for pair in xz:xz-utils unzip:unzip python3:python3 cmake:cmake ninja:ninja-build pkg-config:pkg-config; do
  command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
if [[ -z "${MARLIN_BIN:-}" ]]; then
  echo "building marlin-bundler in $build"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMARLIN_BUILD_BENCH=ON -DMARLIN_BUILD_TESTS=OFF -DMARLIN_WINDOW=OFF >/dev/null
  cmake --build "$build" --target marlin-bundler -j2 >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/marlin-read-back.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$repo/tools/make_corpus_library.py" "$corpus" "$work/lib" "$songs" \
  --mp3-extra $((songs / 20)) >/dev/null
"$bin" -input "$work/lib" -output "$work/parts" -level 1 -size 200 >/dev/null
# The MP3 songs alone, whose files every level stores: at level 0 as ZIP entries, at level 1 in
# .xz streams of stored chunks.
for level in 0 1; do
  "$bin" -input "$work/lib/audio" -output "$work/audio-$level" -level "$level" -size 200 >/dev/null
done
python3 - "$work/parts" "$work/xz" <<'PY'
import os, sys, zipfile
parts, out = sys.argv[1], sys.argv[2]
os.makedirs(out)
n = 0
for name in sorted(os.listdir(parts)):
    with zipfile.ZipFile(os.path.join(parts, name)) as z:
        for info in z.infolist():
            if info.filename.endswith(".nkm"):
                n += 1
                with open(os.path.join(out, f"{n:06d}.xz"), "wb") as f:
                    f.write(z.read(info)[8:])
PY

calc() { python3 -c "print($1)"; }
# best SECONDS of three runs of "$@" (after one to warm the cache), into $best
best_of_three() {
  "$@" >/dev/null 2>&1 || true
  best=""
  for _ in 1 2 3; do
    local start end t
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    t=$(calc "$end - $start")
    if [[ -z "$best" ]] || [[ $(calc "int($t < $best)") == 1 ]]; then best=$t; fi
  done
}
xz_all() { find "$work/xz" -name '*.xz' -print0 | xargs -0 xz -t -T1; }
xz_two() { find "$work/xz" -name '*.xz' -print0 | xargs -0 -n 64 -P 2 xz -t -T1; }
# Each run writes into a folder of its own, removed only after the timing.
run_no=0
extract_all() {
  run_no=$((run_no + 1))
  for p in "$work"/parts/part_*.zip; do "$bin" -extract "$p" -output "$work/out-$run_no"; done
}
unzip_all() {
  run_no=$((run_no + 1))
  mkdir "$work/out-$run_no"
  for p in "$work"/parts/part_*.zip; do unzip -q -d "$work/out-$run_no" "$p"; done
}
copy_all() { run_no=$((run_no + 1)); cp -r "$work/lib" "$work/out-$run_no"; }
extract_audio() {  # extract_audio LEVEL
  run_no=$((run_no + 1))
  for p in "$work/audio-$1"/part_*.zip; do "$bin" -extract "$p" -output "$work/out-$run_no"; done
}
copy_audio() { run_no=$((run_no + 1)); cp -r "$work/lib/audio" "$work/out-$run_no"; }
# What the disk itself takes: as many bytes written and flushed to it.
disk_write() {
  run_no=$((run_no + 1))
  dd if=/dev/zero of="$work/out-$run_no" bs=1M count=$((audio_bytes >> 20)) conv=fsync
}

bundles=$(find "$work/xz" -name '*.xz' | wc -l)
lib_bytes=$(du -sb "$work/lib" | cut -f1)
part_bytes=$(du -cb "$work"/parts/part_*.zip | tail -1 | cut -f1)
echo "library: $songs songs + $((songs / 20)) MP3 songs, $((lib_bytes >> 20)) MiB;" \
  "parts: $((part_bytes >> 20)) MiB, $bundles bundles"
best_of_three xz_all; t_xz=$best
best_of_three xz_two; t_xz2=$best
best_of_three "$bin" -verify "$work/parts"; t_verify=$best
best_of_three "$bin" -verify "$work/parts" -input "$work/lib"; t_verify_src=$best
best_of_three extract_all; t_extract=$best
extracted=$(du -sb "$work/out-$run_no" | cut -f1)
rm -rf "$work"/out-*
best_of_three unzip_all; t_unzip=$best
rm -rf "$work"/out-*
best_of_three copy_all; t_copy=$best
rm -rf "$work"/out-*
best_of_three extract_audio 0; t_audio0=$best
rm -rf "$work"/out-*
best_of_three extract_audio 1; t_audio1=$best
rm -rf "$work"/out-*
best_of_three copy_audio; t_audio_copy=$best
rm -rf "$work"/out-*
audio_bytes=$(du -sb "$work/lib/audio" | cut -f1)
best_of_three disk_write; t_disk=$best
rm -rf "$work"/out-*
printf '%-44s %8.2f s\n' "xz -t, one process" "$t_xz" "xz -t, two processes (xargs -P2)" "$t_xz2" \
  "marlin-bundler -verify PARTS" "$t_verify" "marlin-bundler -verify PARTS -input LIB" \
  "$t_verify_src" "marlin-bundler -extract, every part" "$t_extract" \
  "unzip -q, every part (the bundles only)" "$t_unzip" "cp -r LIB" "$t_copy" \
  "-extract, MP3 songs only, level 0" "$t_audio0" "-extract, MP3 songs only, level 1" \
  "$t_audio1" "cp -r LIB/audio" "$t_audio_copy" "dd as many bytes, conv=fsync" "$t_disk"
ratio() { calc "round($1 / $2, 2)"; }
echo "verify -input / xz -t on two cores: $(ratio "$t_verify_src" "$t_xz2")   (goal: at most 1.5)"
echo "verify (parts alone) / xz -t on two cores: $(ratio "$t_verify" "$t_xz2");" \
  "/ xz -t in one process: $(ratio "$t_verify" "$t_xz")"
echo "extract: $(calc "round($extracted / 1048576 / $t_extract, 1)") MiB/s;" \
  "cp: $(calc "round($lib_bytes / 1048576 / $t_copy, 1)") MiB/s;" \
  "extract / unzip time: $(ratio "$t_extract" "$t_unzip");" \
  "extract / cp time: $(ratio "$t_extract" "$t_copy")"
mib() { calc "round($1 / 1048576 / $2, 1)"; }
echo "stored files ($((audio_bytes >> 20)) MiB of MP3): extract at level 0 $(mib "$audio_bytes" \
  "$t_audio0") MiB/s, at level 1 $(mib "$audio_bytes" "$t_audio1") MiB/s; cp" \
  "$(mib "$audio_bytes" "$t_audio_copy") MiB/s; the disk (dd, flushed) $(mib "$audio_bytes" \
  "$t_disk") MiB/s   (goal: the disk's speed)"
