#!/usr/bin/env bash
# Builds every libFuzzer target (src/*/*_fuzz.cc) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time, seeded with the MIDI files of the
# shared corpus when it is there and with parts of the sample library. Exits non-zero when a
# target crashes, trips a sanitizer or cannot be built or run.
#
# Usage: scripts/fuzz.sh [TOTAL_SECONDS]
#   TOTAL_SECONDS  time for all targets together, split evenly (default: $FUZZ_SECONDS or 60)
# Environment:
#   FUZZ_BUILD_DIR  build directory (default: <repo>/build-fuzz)
#   FUZZ_MAX_LEN    largest input the fuzzer generates, in bytes (default: 32768)
#   FUZZ_JOBS       parallel build jobs (default: 2)
#   FUZZ_CORPUS     seed corpus folder (default: <repo>/../shared/corpus; may be absent)
#   FUZZ_PACKER     a marlin-bundler executable that makes parts to seed with (default:
#                   <repo>/build/test/marlin-bundler; without one, no parts are seeds)
#
# Seeds are copied into a temporary directory, which is removed at the end; nothing is written
# into the source tree. Inputs that crash are kept under <build dir>/fuzz-artifacts.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
total=${1:-${FUZZ_SECONDS:-60}}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
max_len=${FUZZ_MAX_LEN:-32768}
jobs=${FUZZ_JOBS:-2}
corpus=${FUZZ_CORPUS:-$root/../shared/corpus}

if ! [[ "$total" =~ ^[0-9]+$ ]] || [ "$total" -lt 1 ]; then
  echo "fuzz.sh: the time must be a whole number of seconds, got '$total'" >&2
  exit 2
fi
bash "$root/scripts/install-deps.sh" --fuzz

mapfile -t sources < <(find "$root/src" -mindepth 2 -maxdepth 2 -name '*_fuzz.cc' | sort)
if [ ${#sources[@]} -eq 0 ]; then
  echo "fuzz.sh: no *_fuzz.cc target under src/" >&2
  exit 2
fi
targets=()
for src in "${sources[@]}"; do targets+=("$(basename "$src" .cc)"); done

echo "== configuring the fuzz build in $build"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DMARLIN_BUILD_FUZZ=ON -DMARLIN_BUILD_TESTS=OFF -DMARLIN_BUILD_BENCH=OFF -DMARLIN_WINDOW=OFF \
  -DCMAKE_UNITY_BUILD=ON \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
echo "== building ${targets[*]}"
cmake --build "$build" --target "${targets[@]}" -j "$jobs"

mapfile -t executables < <(find "$build" -maxdepth 1 -type f -perm -u+x -name '*_fuzz' | sort)
if [ ${#executables[@]} -eq 0 ]; then
  echo "fuzz.sh: the build produced no *_fuzz executable" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/marlin-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
seeds="$work/seeds"
mkdir -p "$seeds"
if [ -d "$corpus" ]; then
  for sub in midi kar non_mthd; do
    [ -d "$corpus/$sub" ] && cp -R "$corpus/$sub" "$seeds/"
  done
  echo "== seeds: $(find "$seeds" -type f | wc -l) files from $corpus"
else
  echo "== note: no corpus at $corpus; the fuzzers start from an empty corpus"
fi
# Real parts of the sample library, and their bundles, for the readers' targets to mutate: made
# with the test build's executable when there is one (the fuzz build makes none).
packer=${FUZZ_PACKER:-$root/build/test/marlin-bundler}
if [ -x "$packer" ]; then
  for level in 0 1 9; do
    "$packer" -input "$root/examples/library" -output "$work/parts-$level" -level "$level" \
      -size 1 >/dev/null
  done
  mkdir -p "$seeds/parts"
  cp "$work"/parts-*/part_*.zip "$seeds/parts/"
  python3 - "$seeds/parts" <<'PY'
import os, sys, zipfile
out = sys.argv[1]
for name in sorted(os.listdir(out)):
    with zipfile.ZipFile(os.path.join(out, name)) as z:
        for i, info in enumerate(z.infolist()):
            if info.filename.endswith(".nkm"):
                open(os.path.join(out, f"{name}.{i}.nkm"), "wb").write(z.read(info))
PY
  echo "== seeds: $(find "$seeds/parts" -type f | wc -l) parts and bundles made with $packer"
else
  echo "== note: no executable at $packer (set FUZZ_PACKER); no parts among the seeds"
fi

per=$((total / ${#executables[@]}))
[ "$per" -lt 1 ] && per=1
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
failed=()
for exe in "${executables[@]}"; do
  name=$(basename "$exe")
  mkdir -p "$work/$name/corpus"
  log="$work/$name/log"
  echo "== $name: ${per}s"
  start=$(date +%s)
  rc=0
  # New inputs go into the first directory; the seeds are only read.
  "$exe" -max_total_time="$per" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
    "$work/$name/corpus" "$seeds" >"$log" 2>&1 || rc=$?
  end=$(date +%s)
  grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$log" | sed 's/^/   /' || true
  if [ "$rc" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    echo "!! $name failed (exit $rc) after $((end - start))s; inputs kept in $artifacts" >&2
    grep -E -B 5 -A 30 'ERROR:|runtime error:|deadly signal' "$log" | head -70 >&2 || tail -40 "$log" >&2
    failed+=("$name")
  else
    echo "   ok after $((end - start))s"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: ${#executables[@]} target(s) ran without a fault"
