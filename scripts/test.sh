#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --window --tests
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARLIN_WERROR=ON -DMARLIN_WINDOW=ON
cmake --build build/test -j"$jobs"
# The tests labelled slow (a 9 GiB file through both levels) run in .ci/run.
ctest --test-dir build/test --output-on-failure -j"$jobs" -LE slow
