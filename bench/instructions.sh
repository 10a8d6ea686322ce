#!/usr/bin/env bash
# Counts the instructions two builds of marlin-bundler execute for the same work, with callgrind:
# a count that does not depend on what else the machine is doing, so two builds can be compared
# on a busy machine where wall times cannot. Packs a library made from ../shared/corpus at
# -level 1, then verifies it against the library and extracts it, each with one worker.
#
#   bash bench/instructions.sh OLD_PROGRAM NEW_PROGRAM [SONGS]     (default 300 songs)
#
# Prints each step's count for both programs and the change in per cent.
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
songs=${3:-300}
repo=$(cd "$(dirname "$0")/.." && pwd)
corpus=${MARLIN_CORPUS_DIR:-$repo/../shared/corpus}
[ -d "$corpus" ] || { echo "instructions.sh: $corpus is absent" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "instructions.sh: needs valgrind" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$repo/tools/make_corpus_library.py" "$corpus" "$work/library" "$songs" >/dev/null

# Runs `program ARGS...` under callgrind and prints the instructions it executed.
count() {
  local log=$work/callgrind.log
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" >/dev/null 2>"$log"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$log"
}

printf '%-8s %16s %16s %9s\n' step old new change
for step in pack verify extract; do
  for which in old new; do
    bin=${!which}
    case $step in
      pack) n=$(count "$bin" -nogui -input "$work/library" -output "$work/parts-$which" -threads 1 -level 1) ;;
      verify) n=$(count "$bin" -verify "$work/parts-$which" -input "$work/library" -threads 1) ;;
      extract) n=$(count "$bin" -extract "$(ls "$work/parts-$which"/part_*.zip | head -1)" \
                   -output "$work/songs-$which" -threads 1) ;;
    esac
    eval "n_$which=$n"
  done
  printf '%-8s %16s %16s %+8.3f%%\n' "$step" "$n_old" "$n_new" \
    "$(python3 -c "print(($n_new - $n_old) * 100 / $n_old)")"
done
