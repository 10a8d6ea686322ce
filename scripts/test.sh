#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --window --tests
jobs=$(nproc)
# A unity build (sources compiled in batches) takes well under half the CPU of one compiler run per
# file: the test files share gtest and the library's templates. Every file still compiles on its
# own in the lint build (scripts/lint.sh).
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARLIN_WERROR=ON -DMARLIN_WINDOW=ON \
  -DCMAKE_UNITY_BUILD=ON
cmake --build build/test -j"$jobs"
# The tests labelled slow (an 8 GiB file through both levels, two 4 GiB ZIP64 entries) run in
# .ci/run.
ctest --test-dir build/test --output-on-failure -j"$jobs" -LE slow
