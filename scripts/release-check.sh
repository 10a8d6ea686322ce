#!/usr/bin/env bash
# Builds everything (program, window, tests, benchmarks) in the Release configuration with
# warnings as errors: GCC warns about some code (-Wrestrict, -Wstringop-overflow, ...) only when
# it optimises, which the Debug test build never does.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --window --tests --bench
cmake -S . -B build/release-werror -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLIN_WERROR=ON \
  -DMARLIN_WINDOW=ON -DMARLIN_BUILD_TESTS=ON -DMARLIN_BUILD_BENCH=ON
cmake --build build/release-werror -j"$(nproc)"
