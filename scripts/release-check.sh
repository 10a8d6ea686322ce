#!/usr/bin/env bash
# Builds everything (program, window, tests, benchmarks) in the Release configuration with
# warnings as errors: GCC warns about some code (-Wrestrict, -Wstringop-overflow, ...) only when
# it optimises, which the Debug test build never does. Built where and as the package is
# (scripts/release-flags.sh), so that package.sh afterwards only packs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --window --tests --bench --package
source scripts/release-flags.sh
cmake "${release_cmake_args[@]}" -DMARLIN_WERROR=ON -DMARLIN_BUILD_TESTS=ON -DMARLIN_BUILD_BENCH=ON
cmake --build "$release_build" -j"$(nproc)"
