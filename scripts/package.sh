#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds the program with its window in
# Release with Debian's hardening flags (scripts/release-flags.sh) into build/pkg, and makes
# build/pkg/marlin-bundler_<version>_<arch>.deb with cpack. The package's path is the last line
# printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --window --package

source scripts/release-flags.sh
build=$release_build
# Tests and benchmarks off; warnings as errors as release-check.sh left them, if it ran (the same
# flags, so nothing it built is built again).
cmake "${release_cmake_args[@]}" -DMARLIN_BUILD_TESTS=OFF -DMARLIN_BUILD_BENCH=OFF
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/marlin-bundler_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/marlin-bundler_*.deb)
echo "$(pwd)/$deb"
