#!/usr/bin/env bash
# Builds and runs the tests under a sanitizer.
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   scripts/sanitize.sh tsan   ThreadSanitizer, the tests of the concurrent parts
set -euo pipefail
cd "$(dirname "$0")/.."
# Both build in batches (a unity build), as scripts/test.sh does, for the build time.
bash scripts/install-deps.sh --tests
jobs=$(nproc)
case "${1:-}" in
  asan)
    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
      -DMARLIN_WERROR=ON -DMARLIN_USE_ASAN=ON -DMARLIN_WINDOW=OFF -DCMAKE_UNITY_BUILD=ON
    cmake --build build/asan -j"$jobs"
    # The slow-labelled tests stream 4 to 8 GiB each, or run the byte identity with the xz
    # program at the presets other than 0, 6 and 9 extreme; they run in the plain build, where
    # they take minutes, and are left out here, where they would take many (the other presets
    # differ only in liblzma's own work, which is not instrumented).
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build/asan --output-on-failure -j"$jobs" -LE slow
    ;;
  tsan)
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
      -DMARLIN_WERROR=ON -DMARLIN_USE_TSAN=ON -DMARLIN_WINDOW=OFF -DCMAKE_UNITY_BUILD=ON
    cmake --build build/tsan -j"$jobs" --target marlin_tests marlin-bundler
    # The suites that start threads: scan, validation pool, run state, queues,
    # bundles and the pack pipeline, verifying and extracting parts, the window's page server, and
    # the command-line runs.
    # The corpus round trip of the part check is left to the other builds: it takes minutes here,
    # and the other part-check tests drive the same threads.
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      ctest --test-dir build/tsan --output-on-failure -j"$jobs" \
      -R '^(Scan|WorkQueue|RunState|PackingRun|WindowRuns|CallBinding|PageServer|Compression|Bundle|Pipeline|PartCheck|PartExtract)|^cli\.' -LE slow \
      -E '^PartCheckTest\.CorpusRoundTrip$'
    ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan" >&2
    exit 2
    ;;
esac
