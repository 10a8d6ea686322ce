#!/usr/bin/env bash
# Packs the same libraries with the Windows program (under Wine) and the Linux program and checks
# that the parts hold the same bytes apart from their time stamps (tools/compare_parts.py, with
# every xz stream of the Windows parts remade by the xz program), that the Windows program's
# -verify -input passes on its own parts, and that the Linux program's passes on them too.
#
# Usage: scripts/windows-compare.sh WINDOWS_EXE [LINUX_PROGRAM]
#   The libraries: the sample library at levels 0, 1 and 9, and a library made from
#   ../shared/corpus (its Thai lyrics among them) at level 1 when the corpus is there.
#   Without LINUX_PROGRAM: the test build's (build/test), or else the Release build of
#   scripts/run-sample.sh (build/release), built here when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "$1")
if [ $# -ge 2 ]; then
  linux=$(realpath "$2")
elif [ -x build/test/marlin-bundler ]; then
  linux=$PWD/build/test/marlin-bundler
else
  bash scripts/install-deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLIN_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release -j"$(nproc)"
  linux=$PWD/build/release/marlin-bundler
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export WINEPREFIX=${WINEPREFIX:-$PWD/build/windows/wineprefix}
windows() { bash cmake/wine-run.sh "$WINEPREFIX" "$exe" "$@"; }
# Wine's server starts here with its output elsewhere, so that it holds no pipe of the caller's
# open, and stops at the end.
windows -version >/dev/null 2>&1 </dev/null
WINEDEBUG=-all wineserver -p >/dev/null 2>&1 </dev/null || true  # already running: fine
trap 'rm -rf "$work"; WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1 || true' EXIT

# The xz program's options for a level, as the packer uses liblzma for it.
xz_args() {
  local level=$1 preset
  if [ "$level" -le 2 ]; then preset=0; elif [ "$level" -le 20 ]; then preset=$(((level + 1) / 2 - 1)); else preset=9e; fi
  echo "-T1 -c --check=crc32 --lzma2=preset=$preset,lc=2,lp=0,pb=0"
}

compare() {
  local name=$1 library=$2 level=$3
  local lin="$work/$name-$level-linux" win="$work/$name-$level-windows"
  "$linux" -nogui -input "$library" -output "$lin" -level "$level" >"$work/log" 2>&1 ||
    { cat "$work/log"; echo "windows-compare: the Linux program failed on $name" >&2; exit 1; }
  windows -nogui -input "$library" -output "$win" -level "$level" >"$work/log" 2>&1 ||
    { cat "$work/log"; echo "windows-compare: the Windows program failed on $name" >&2; exit 1; }
  local args=()
  [ "$level" -gt 0 ] && args=(--xz="$(xz_args "$level")")
  echo "== $name at level $level"
  python3 tools/compare_parts.py --any-order "${args[@]}" "$lin" "$win"
  windows -verify "$win" -input "$library" >"$work/log" 2>&1 ||
    { cat "$work/log"; echo "windows-compare: -verify -input failed on the Windows parts" >&2; exit 1; }
  "$linux" -verify "$win" -input "$library" >"$work/log" 2>&1 ||
    { cat "$work/log"; echo "windows-compare: the Linux -verify failed on the Windows parts" >&2; exit 1; }
  echo "   -verify -input passed on the Windows parts, in both programs"
}

for level in 0 1 9; do compare sample examples/library "$level"; done
corpus=../shared/corpus
if [ -d "$corpus" ]; then
  python3 tools/make_corpus_library.py "$corpus" "$work/corpus-library" >/dev/null
  compare corpus "$work/corpus-library" 1
else
  echo "windows-compare: $corpus is absent: only the sample library was compared"
fi
