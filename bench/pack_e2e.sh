#!/usr/bin/env bash
# End-to-end packing benchmark: marlin-bundler against the shell script a capable user would
# write instead, and against two limits of the compression every bundle needs: the xz command
# run once per song, and the same streams made in one process with liblzma.
#
#   bash bench/pack_e2e.sh [SONGS]        (default 2000 songs)
#   PACK_E2E_REPEAT=N      repeat the side-by-side runs N times; ratios are judged on the median
#   PACK_E2E_USER_BATCH=N  songs per `sh` in the user's script (default 16; 1 = one sh per song)
#   PACK_E2E_KEEP=DIR      copy the raw JSON results there
#   PACK_E2E_MEMORY="N..." also run (a) at each of these song counts (e.g. "4000 16000") and
#                          fit the median peak RSS at each to a line: the bytes per song
#   PACK_E2E_MEMORY_REPEAT=N  runs at each of those counts (default 3)
#   PACK_E2E_L22_SONGS=N   songs of the -level 22 memory run (default 150; 0 skips it)
#   MARLIN_BIN, MARLIN_XZ_BENCH  use these binaries instead of building them in build/bench
#
# Builds a library of SONGS NCN/KAR/MIDI songs from ../shared/corpus in a temporary folder, and a
# mixed one: the same songs plus SONGS/20 MP3 songs of 3-6 MB (real MP3 frames: clips made with
# sox and encoded with lame, cached in build/bench/mp3-clips). Every run then measures, one
# after the other:
#   (a) marlin-bundler -level 1: wall time, its own CPU and its children's (there should be
#       none), peak RSS;
#   (b) tar | xz per song with the same xz arguments under xargs -P on all cores, then zip -0 and
#       a sqlite3 catalogue, grouping the files by base name itself;
#   (c) the same xz arguments run serially once per song over the tars inside our own bundles:
#       the xz command's CPU, divided by the cores;
#   (d) the same streams made serially in one process with liblzma (bench/xz_inprocess_bench.cc),
#       over the same tars, checked byte for byte against (c)'s output and our bundles: the
#       compression CPU no packer avoids, divided by the cores; run right before and right after
#       (a), which is set against the mean of the two;
#   (a) and (b) over the mixed library.
# Then, once: (a) at SONGS/4 songs (does memory grow with the song count?), over six MP3s against
# six small songs (are large files streamed?), at -level 22 over PACK_E2E_L22_SONGS songs (peak
# RSS against the workers' memory allowance), and (c') xz over GNU tars of the raw files.
# bench/pack_e2e_report.py does the measuring and prints the figures and the goals.
# Everything but the MP3 clips is written under one temporary folder, removed at the end.
set -euo pipefail

songs=${1:-2000}
repeat=${PACK_E2E_REPEAT:-1}
user_batch=${PACK_E2E_USER_BATCH:-16}
l22_songs=${PACK_E2E_L22_SONGS:-150}
repo=$(cd "$(dirname "$0")/.." && pwd)
corpus=${MARLIN_CORPUS_DIR:-$repo/../shared/corpus}
build=$repo/build/bench
bin=${MARLIN_BIN:-$build/marlin-bundler}
xz_bench=${MARLIN_XZ_BENCH:-$build/xz_inprocess_bench}
report="python3 $repo/bench/pack_e2e_report.py"
preset=0  # what -level 1 compresses with (the user's script below has it written in)
xz_args=(-T1 -c --check=crc32 "--lzma2=preset=$preset,lc=2,lp=0,pb=0")
mp3_songs=6
mixed_mp3=$((songs / 20 > 0 ? songs / 20 : 1))
memory_counts=${PACK_E2E_MEMORY:-}
memory_repeat=${PACK_E2E_MEMORY_REPEAT:-3}

if [[ ! "$songs" =~ ^[0-9]+$ ]] || ((songs < 8)); then
  echo "usage: $0 [SONGS >= 8]" >&2
  exit 2
fi
for n in $memory_counts; do
  [[ "$n" =~ ^[0-9]+$ ]] && ((n >= 8)) || { echo "PACK_E2E_MEMORY: bad count $n" >&2; exit 2; }
done
[[ "$memory_repeat" =~ ^[1-9][0-9]*$ ]] ||
  { echo "PACK_E2E_MEMORY_REPEAT: bad count $memory_repeat" >&2; exit 2; }
[[ "$l22_songs" =~ ^[0-9]+$ ]] || { echo "PACK_E2E_L22_SONGS: bad count $l22_songs" >&2; exit 2; }
if [[ ! -d "$corpus/midi" || ! -d "$corpus/thai" ]]; then
  echo "note: the shared corpus is not at $corpus (set MARLIN_CORPUS_DIR); benchmark skipped."
  exit 0
fi

# Tools of the user's script, of the MP3 clips and of the build, installed only when absent.
missing=()
for pair in zip:zip sqlite3:sqlite3 xz:xz-utils tar:tar python3:python3 sox:sox lame:lame \
            cmake:cmake ninja:ninja-build pkg-config:pkg-config; do
  command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
done
if [[ -z "${MARLIN_BIN:-}" || -z "${MARLIN_XZ_BENCH:-}" ]]; then
  for pkg in libbenchmark-dev liblzma-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
fi
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  echo "installing ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# Always bring the release build up to date (incremental), so that a stale binary is never
# measured; binaries given through MARLIN_BIN / MARLIN_XZ_BENCH are used as they are. Built
# without the window: its libraries, loaded even on the command line, add a fixed ~41 MiB that
# would hide the packing's own memory (see README.md).
targets=()
[[ -n "${MARLIN_BIN:-}" ]] || targets+=(marlin-bundler)
[[ -n "${MARLIN_XZ_BENCH:-}" ]] || targets+=(xz_inprocess_bench)
if ((${#targets[@]})); then
  echo "building ${targets[*]} in $build"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMARLIN_BUILD_BENCH=ON -DMARLIN_BUILD_TESTS=OFF -DMARLIN_WINDOW=OFF >/dev/null
  cmake --build "$build" --target "${targets[@]}" -j2 >/dev/null
fi

# The MP3 clips: pink noise under a tone sweep and a low square wave with its own tremolo, a
# different mix and length per clip (126-246 s, 3.0-5.9 MB at 192 kbit/s CBR), encoded by lame.
# Kept between runs; made again when this recipe (the function and the clip list) changes.
clips=$build/mp3-clips
clip_specs=(  # NAME SECONDS SWEEP SQUARE_HZ TREMOLO_HZ
  "clip1 126 220-880 55 2" "clip2 157 330/1760 82 3" "clip3 186 110-440 65 5"
  "clip4 215 440/3520 98 1.5" "clip5 246 660-165 73 4")
make_clip() {
  sox -R -n -r 44100 -c 2 -b 16 "$clips/$1.wav" synth "$2" pinknoise \
    synth "$2" sine mix "$3" synth "$2" square mix "$4" tremolo "$5" 40 gain -n -3
  lame --quiet -b 192 --cbr "$clips/$1.wav" "$clips/$1.mp3"
  rm "$clips/$1.wav"
}
recipe=$(declare -f make_clip; printf '%s\n' "${clip_specs[@]}")
if [[ ! -f "$clips/recipe" || "$(cat "$clips/recipe")" != "$recipe" ]]; then
  echo "making the MP3 clips in $clips (sox, lame)"
  rm -rf "$clips"
  mkdir -p "$clips"
  pids=()
  for spec in "${clip_specs[@]}"; do
    # shellcheck disable=SC2086  # each clip recipe is split into the function's arguments
    make_clip $spec &
    pids+=($!)
    if ((${#pids[@]} == 2)); then  # two at a time: the machine is shared
      for pid in "${pids[@]}"; do wait "$pid"; done
      pids=()
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  echo "$recipe" >"$clips/recipe"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pack-e2e.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
res=$tmp/results
mkdir -p "$res"
cores=$(nproc)
quarter=$((songs / 4))
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "building the libraries in $tmp (corpus: $corpus)"
gen() { python3 "$repo/tools/make_corpus_library.py" "$corpus" "$@" >/dev/null; }
gen "$tmp/lib" "$songs"
gen "$tmp/lib-mixed" "$songs" --mp3-extra "$mixed_mp3" --mp3-from "$clips"
gen "$tmp/lib-quarter" "$quarter"
gen "$tmp/lib-mp3" "$mp3_songs" --mp3-every 1 --mp3-from "$clips"
gen "$tmp/lib-mp3-baseline" "$mp3_songs"
((l22_songs == 0)) || gen "$tmp/lib-l22" "$l22_songs"

# (b) as its own script, so that its every step is inside the measurement.
cat >"$tmp/user_pack.sh" <<'USER'
#!/usr/bin/env bash
# Packs LIB into OUT/part_1.zip: one NKMXZ01 bundle per song (tar | xz), zip -0, sqlite3 catalogue.
set -euo pipefail
lib=$1 out=$2 work=$3
mkdir -p "$out" "$work/lists" "$work/songs"

# Group the song files by base name, whatever their folder and letter case; one NUL-separated
# list per song, and a CSV row with title, artist and key from the Windows-874 lyrics.
python3 - "$lib" "$work" <<'PY'
import csv, os, sys
lib, work = sys.argv[1:3]
songs = {}
for root, _, files in os.walk(lib):
    for name in files:
        stem, ext = os.path.splitext(name)
        if ext.lower() in (".mid", ".midi", ".kar", ".lyr", ".cur", ".mp3"):
            path = os.path.relpath(os.path.join(root, name), lib)
            songs.setdefault(stem.lower(), []).append(path)
with open(os.path.join(work, "tracks.csv"), "w", newline="", encoding="utf-8") as f:
    rows = csv.writer(f)
    for key, paths in sorted(songs.items()):
        with open(os.path.join(work, "lists", key + ".list"), "wb") as l:
            l.write(b"".join(os.fsencode(p) + b"\0" for p in paths))
        title, artist, tone = key, "", ""
        lyr = [p for p in paths if p.lower().endswith(".lyr")]
        if lyr:
            with open(os.path.join(lib, lyr[0]), encoding="cp874", errors="replace") as t:
                head = [t.readline().strip() for _ in range(3)]
            title, artist, tone = head[0] or key, head[1], head[2]
        rows.writerow([key, title, artist, tone, f"songs/{key}.nkm"])
PY

export LIB=$lib SONGS_DIR=$work/songs
find "$work/lists" -name '*.list' -print0 |
  xargs -0 -n "$BATCH" -P "$(nproc)" sh -c '
    for l; do
      k=${l##*/}; k=${k%.list}
      { printf "NKMXZ01\n"
        tar -C "$LIB" -cf - --null -T "$l" --transform "s|.*/||" |
          xz -T1 -c --check=crc32 --lzma2=preset=0,lc=2,lp=0,pb=0
      } >"$SONGS_DIR/$k.nkm" || exit 255
    done' sh

sqlite3 "$work/tracks.db" <<SQL
CREATE TABLE tracks (code TEXT PRIMARY KEY, title TEXT, artist TEXT, key TEXT, path TEXT);
.import --csv $work/tracks.csv tracks
SQL
cd "$work"
zip -q -0 -r "$out/part_1.zip" songs
zip -q "$out/part_1.zip" tracks.db
USER

ours() {  # ours NAME LIB [LEVEL]
  rm -rf "$tmp/out-$1"
  $report measure "$res/$1.json" "$tmp/$1.log" -- \
    "$bin" -input "$2" -output "$tmp/out-$1" -level "${3:-1}"
}
user() {  # user NAME LIB
  rm -rf "$tmp/out-$1" "$tmp/work-$1"
  $report measure "$res/$1.json" "$tmp/$1.log" -- \
    env BATCH="$user_batch" bash "$tmp/user_pack.sh" "$2" "$tmp/out-$1" "$tmp/work-$1"
}

echo "load average before the timed runs: $load_before ($cores cores)"
# A first run of ours warms the caches and gives the tars (c) and (d) compress: exactly those our
# bundles hold, taken back out of them.
echo "warm-up: (a) marlin-bundler over $songs songs"
ours ours_warmup "$tmp/lib"
packed=$($report tars-from-parts "$tmp/out-ours_warmup" "$tmp/tars-ours")
# The machines are shared and their speed drifts from minute to minute, so every run measures
# (a), (b), (c) and (d) side by side and the ratios are taken within a run. (d) runs right before
# and right after (a), and (a) is set against the mean of the two: the three take seconds, and the
# ratios that are hardest to meet are between them, so a drift in the machine's speed during the
# three weighs on both sides alike. (c) comes first, so that (d) can check its streams against
# xz's.
inprocess() {  # inprocess NAME
  $report inprocess "$res/$1.json" -- \
    "$xz_bench" --compare .again --compare .xz "$preset" "$tmp/tars-ours"
}
for ((r = 1; r <= repeat; r++)); do
  echo "run $r/$repeat: (c) xz once per song, serially"
  $report limit "$res/limit_run$r.json" "$tmp/tars-ours" -- xz "${xz_args[@]}"
  echo "run $r/$repeat: (d) liblzma in one process, serially, before (a)"
  inprocess "inprocess_before_run$r"
  echo "run $r/$repeat: (a) marlin-bundler over $songs songs"
  ours "ours_run$r" "$tmp/lib"
  echo "run $r/$repeat: (d) liblzma in one process, serially, after (a)"
  inprocess "inprocess_run$r"
  echo "run $r/$repeat: (b) the user's script"
  user user "$tmp/lib"
  mv "$res/user.json" "$res/user_run$r.json"
  echo "run $r/$repeat: (a) and (b) over the mixed library ($songs songs + $mixed_mp3 MP3s)"
  ours ours_mixed "$tmp/lib-mixed"
  mv "$res/ours_mixed.json" "$res/ours_mixed_run$r.json"
  user user_mixed "$tmp/lib-mixed"
  mv "$res/user_mixed.json" "$res/user_mixed_run$r.json"
done
$report bundle-kinds "$tmp/out-ours_mixed" >"$res/mixed_kinds.json"
mixed_ours_bytes=$(cat "$tmp"/out-ours_mixed/*.zip | wc -c)
mixed_ours_parts=$(find "$tmp/out-ours_mixed" -name "*.zip" | wc -l)
mixed_user_bytes=$(stat -c %s "$tmp/out-user_mixed/part_1.zip")
mixed_lib_bytes=$(du -sb "$tmp/lib-mixed" | cut -f1)
rm -rf "$tmp/out-ours_mixed" "$tmp/out-user_mixed" "$tmp/work-user_mixed" "$tmp/lib-mixed"

echo "(a) at $quarter songs, over $mp3_songs MP3s and over $mp3_songs small songs"
ours ours_quarter "$tmp/lib-quarter"
ours ours_mp3 "$tmp/lib-mp3"
ours ours_mp3_baseline "$tmp/lib-mp3-baseline"
if ((l22_songs > 0)); then
  echo "(a) at -level 22 over $l22_songs songs"
  ours ours_l22 "$tmp/lib-l22" 22
fi
# One peak is a maximum over the run of the workers' short-lived buffers, which moves by a few
# MiB from run to run: each count is run several times, alternating between the counts.
for n in $memory_counts; do gen "$tmp/lib-mem-$n" "$n"; done
for ((r = 1; r <= memory_repeat; r++)); do
  for n in $memory_counts; do
    echo "(a) at $n songs, for the memory series ($r/$memory_repeat)"
    ours "ours_mem_${n}_run$r" "$tmp/lib-mem-$n"
    rm -rf "$tmp/out-ours_mem_${n}_run$r"
  done
done
for n in $memory_counts; do rm -rf "$tmp/lib-mem-$n"; done

# (c') over GNU tars of the raw files, as the user's script feeds them to xz.
echo "(c') xz over GNU tars of the raw files"
user_songs=$(find "$tmp/work-user/songs" -name '*.nkm' | wc -l)
mkdir -p "$tmp/tars-raw"
for l in "$tmp"/work-user/lists/*.list; do
  k=${l##*/}
  tar -C "$tmp/lib" -cf "$tmp/tars-raw/${k%.list}.tar" --null -T "$l" --transform 's|.*/||'
done
$report limit "$res/limit_raw.json" "$tmp/tars-raw" -- xz "${xz_args[@]}"

workers() {  # the worker count a log of ours gives ("packing workers: N"), else 0
  local w
  w=$(sed -n 's/.*packing workers: \([0-9]*\).*/\1/p' "$1" | head -1)
  echo "${w:-0}"
}
l22_workers=0
((l22_songs == 0)) || l22_workers=$(workers "$tmp/ours_l22.log")
cat >"$res/info.json" <<JSON
{"songs": $songs, "songs_quarter": $quarter, "mp3_songs": $mp3_songs, "cores": $cores,
 "workers": $(workers "$tmp/ours_run1.log"), "user_batch": $user_batch,
 "songs_packed": $packed, "songs_user": $user_songs,
 "preset": "$preset",
 "xz_args": ["${xz_args[0]}", "${xz_args[1]}", "${xz_args[2]}", "${xz_args[3]}"],
 "load_before": "$load_before", "load_after": "$(cut -d' ' -f1-3 /proc/loadavg)",
 "lib_bytes": $(du -sb "$tmp/lib" | cut -f1), "lib_files": $(find "$tmp/lib" -type f | wc -l),
 "ours_bytes": $(cat "$tmp/out-ours_run$repeat"/*.zip | wc -c),
 "ours_parts": $(find "$tmp/out-ours_run$repeat" -name "*.zip" | wc -l),
 "user_bytes": $(stat -c %s "$tmp/out-user/part_1.zip"),
 "mixed_mp3": $mixed_mp3, "mixed_lib_bytes": $mixed_lib_bytes,
 "mixed_ours_bytes": $mixed_ours_bytes, "mixed_ours_parts": $mixed_ours_parts,
 "mixed_user_bytes": $mixed_user_bytes,
 "mp3_bytes": [$(find "$tmp/lib-mp3" -name '*.mp3' -printf '%s\n' | sort -n | paste -sd,)],
 "l22_songs": $l22_songs, "l22_workers": $l22_workers}
JSON
$report report "$res"
if [[ -n "${PACK_E2E_KEEP:-}" ]]; then
  cp -r "$res" "$PACK_E2E_KEEP"
  echo "raw results copied to $PACK_E2E_KEEP"
fi
