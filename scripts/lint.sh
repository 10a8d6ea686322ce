#!/usr/bin/env bash
# Checks the names in src/ against the Google C++ style that .clang-tidy sets out, with the
# compile commands of a build that has the tests and the window (so every file of src/ is seen).
# Exits non-zero on the first name out of style.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --window --tests --lint
cmake -S . -B build/lint -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARLIN_WINDOW=ON \
  -DMARLIN_BUILD_TESTS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The control page's embedded copy is generated; the files that include its header need it.
cmake --build build/lint --target marlin_page >/dev/null
run-clang-tidy -p build/lint -j "$(nproc)" -quiet "$(pwd)/src/"
