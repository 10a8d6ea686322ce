#!/usr/bin/env bash
# End-to-end packing benchmark: marlin-bundler against the shell script a capable user would
# write instead, and against the limit of the one-xz-child-per-song design.
#
#   bash bench/pack_e2e.sh [SONGS]        (default 2000 songs)
#   PACK_E2E_REPEAT=N      repeat the timed runs (a) and (b) N times, keeping the fastest of each
#   PACK_E2E_USER_BATCH=N  songs per `sh` in the user's script (default 16; 1 = one sh per song)
#   PACK_E2E_KEEP=DIR      copy the raw JSON results there
#   PACK_E2E_MEMORY="N..." also run (a) once at each of these song counts (e.g. "1000 4000 8000")
#                          and fit the peak RSS to a line: the bytes per song
#
# Builds a library of SONGS songs from ../shared/corpus in a temporary folder, then measures:
#   (a) marlin-bundler -level 1: wall time, its own CPU against its xz children's, peak RSS; again
#       at SONGS/4 songs (does memory grow with the song count?), and over 4 MiB MP3s against as
#       many small songs (are large files streamed?);
#   (b) tar | xz per song with the same xz arguments under xargs -P on all cores, then zip -0 and
#       a sqlite3 catalogue, grouping the files by base name itself;
#   (c) the same xz arguments run serially once per song over the tars inside our own bundles
#       (and, as (c'), over GNU tars of the raw files), CPU time divided by the cores; and (c||)
#       the same xz runs over our tars on all cores at once, the wall time xz alone needs. These
#       children get the environment ours get (C locale, no XZ_OPT); (c) is also run once in the
#       caller's locale, to show what that costs each child.
# bench/pack_e2e_report.py does the measuring and prints the figures and the goals.
# Everything is written under one temporary folder, removed at the end.
set -euo pipefail

songs=${1:-2000}
repeat=${PACK_E2E_REPEAT:-1}
user_batch=${PACK_E2E_USER_BATCH:-16}
repo=$(cd "$(dirname "$0")/.." && pwd)
corpus=${MARLIN_CORPUS_DIR:-$repo/../shared/corpus}
bin=${MARLIN_BIN:-$repo/build/bench/marlin-bundler}
report="python3 $repo/bench/pack_e2e_report.py"
xz_args=(-T1 -c --check=crc32 "--lzma2=preset=0,lc=2,lp=0,pb=0")  # what -level 1 passes to xz
mp3_songs=6
memory_counts=${PACK_E2E_MEMORY:-}

if [[ ! "$songs" =~ ^[0-9]+$ ]] || ((songs < 8)); then
  echo "usage: $0 [SONGS >= 8]" >&2
  exit 2
fi
for n in $memory_counts; do
  [[ "$n" =~ ^[0-9]+$ ]] && ((n >= 8)) || { echo "PACK_E2E_MEMORY: bad count $n" >&2; exit 2; }
done
if [[ ! -d "$corpus/midi" || ! -d "$corpus/thai" ]]; then
  echo "note: the shared corpus is not at $corpus (set MARLIN_CORPUS_DIR); benchmark skipped."
  exit 0
fi

# Tools of the user's script and of the build, installed only when absent.
missing=()
for pair in zip:zip sqlite3:sqlite3 xz:xz-utils tar:tar python3:python3 cmake:cmake \
            ninja:ninja-build; do
  command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
done
if [[ ! -x "$bin" ]] && ! dpkg -s libbenchmark-dev >/dev/null 2>&1; then
  missing+=(libbenchmark-dev)
fi
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  echo "installing ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Always bring the release build up to date (incremental), so that a stale binary is never
# measured; a binary given through MARLIN_BIN is used as it is. Built without the window: its
# libraries, loaded even on the command line, add a fixed ~41 MiB that would hide the packing's
# own memory (see README.md).
if [[ -z "${MARLIN_BIN:-}" ]]; then
  echo "building $bin"
  cmake -S "$repo" -B "$repo/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMARLIN_BUILD_BENCH=ON -DMARLIN_BUILD_TESTS=OFF -DMARLIN_WINDOW=OFF >/dev/null
  cmake --build "$repo/build/bench" --target marlin-bundler -j2 >/dev/null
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
gen "$tmp/lib-quarter" "$quarter"
gen "$tmp/lib-mp3" "$mp3_songs" --mp3-every 1
gen "$tmp/lib-mp3-baseline" "$mp3_songs"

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

ours() {  # ours NAME LIB
  rm -rf "$tmp/out-$1"
  $report measure "$res/$1.json" "$tmp/$1.log" -- "$bin" -input "$2" -output "$tmp/out-$1" -level 1
}

echo "load average before the timed runs: $load_before ($cores cores)"
# A first run of ours warms the caches and gives the tars (c) compresses: exactly those our xz
# children compressed, taken back out of our bundles.
echo "warm-up: (a) marlin-bundler over $songs songs"
ours ours_warmup "$tmp/lib"
packed=$($report tars-from-parts "$tmp/out-ours_warmup" "$tmp/tars-ours")
# The machines are shared and their speed drifts from minute to minute, so every run measures
# (a), (b) and (c) side by side and the ratios are taken within a run.
for ((r = 1; r <= repeat; r++)); do
  echo "run $r/$repeat: (a) marlin-bundler over $songs songs"
  ours "ours_run$r" "$tmp/lib"
  echo "run $r/$repeat: (b) the user's script"
  rm -rf "$tmp/out-user" "$tmp/work-user"
  $report measure "$res/user_run$r.json" "$tmp/user.log" -- \
    env BATCH="$user_batch" bash "$tmp/user_pack.sh" "$tmp/lib" "$tmp/out-user" "$tmp/work-user"
  echo "run $r/$repeat: (c) the xz limit, serially"
  $report limit-serial "$res/limit_run$r.json" "$tmp/tars-ours" -- xz "${xz_args[@]}"
done
echo "(a) at $quarter songs, over $mp3_songs MP3s and over $mp3_songs small songs"
ours ours_quarter "$tmp/lib-quarter"
ours ours_mp3 "$tmp/lib-mp3"
ours ours_mp3_baseline "$tmp/lib-mp3-baseline"
for n in $memory_counts; do
  echo "(a) at $n songs, for the memory series"
  gen "$tmp/lib-mem" "$n"
  ours "ours_mem_$n" "$tmp/lib-mem"
  rm -rf "$tmp/lib-mem" "$tmp/out-ours_mem_$n"
done

# (c) over exactly the tars our xz children compressed (taken back out of our bundles), and
# (c') over GNU tars of the raw files, as the user's script feeds them.
echo "(c) the xz limit: once more serially, on all cores, in the caller's locale; (c') raw tars"
user_songs=$(find "$tmp/work-user/songs" -name '*.nkm' | wc -l)
$report limit "$res/limit_ours.json" "$tmp/tars-ours" "$cores" -- xz "${xz_args[@]}"
mkdir -p "$tmp/tars-raw"
for l in "$tmp"/work-user/lists/*.list; do
  k=${l##*/}
  tar -C "$tmp/lib" -cf "$tmp/tars-raw/${k%.list}.tar" --null -T "$l" --transform 's|.*/||'
done
$report limit "$res/limit_raw.json" "$tmp/tars-raw" 1 -- xz "${xz_args[@]}"

workers=$(sed -n 's/.*packing workers: \([0-9]*\).*/\1/p' "$tmp/ours_run1.log")
cat >"$res/info.json" <<JSON
{"songs": $songs, "songs_quarter": $quarter, "mp3_songs": $mp3_songs, "cores": $cores,
 "workers": ${workers:-0}, "user_batch": $user_batch, "songs_packed": $packed, "songs_user": $user_songs,
 "xz_args": ["${xz_args[0]}", "${xz_args[1]}", "${xz_args[2]}", "${xz_args[3]}"],
 "load_before": "$load_before", "load_after": "$(cut -d' ' -f1-3 /proc/loadavg)",
 "lib_bytes": $(du -sb "$tmp/lib" | cut -f1), "lib_files": $(find "$tmp/lib" -type f | wc -l),
 "ours_bytes": $(cat "$tmp"/out-ours_run1/*.zip | wc -c),
 "ours_parts": $(find "$tmp/out-ours_run1" -name "*.zip" | wc -l),
 "user_bytes": $(stat -c %s "$tmp/out-user/part_1.zip")}
JSON
$report report "$res"
if [[ -n "${PACK_E2E_KEEP:-}" ]]; then
  cp -r "$res" "$PACK_E2E_KEEP"
  echo "raw results copied to $PACK_E2E_KEEP"
fi
