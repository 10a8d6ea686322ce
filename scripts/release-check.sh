#!/usr/bin/env bash
# Builds the program, its window and the benchmarks in the Release configuration with warnings as
# errors: GCC warns about some code (-Wrestrict, -Wstringop-overflow, ...) only when it optimises,
# which the Debug test build never does. The tests are left out: what GCC finds in them at -O2
# says nothing about the program, and they would take most of the time. Built where and as the
# package is (scripts/release-flags.sh), so that package.sh afterwards only packs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --window --bench --package
source scripts/release-flags.sh
cmake "${release_cmake_args[@]}" -DMARLIN_WERROR=ON -DMARLIN_BUILD_TESTS=OFF -DMARLIN_BUILD_BENCH=ON
cmake --build "$release_build" -j"$(nproc)"
