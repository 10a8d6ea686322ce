#!/usr/bin/env bash
# Installs what is missing, builds the release executable and packs the sample library in
# examples/library into out/sample-parts.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLIN_BUILD_TESTS=OFF
cmake --build build/release -j"$(nproc)"
rm -rf out/sample-parts
mkdir -p out
./build/release/marlin-bundler -input examples/library -output out/sample-parts
