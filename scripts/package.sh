#!/usr/bin/env bash
# Builds the Debian package: installs what is missing, builds the program with its window in
# Release with Debian's hardening flags into build/pkg, and makes
# build/pkg/marlin-bundler_<version>_<arch>.deb with cpack. The package's path is the last line
# printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --window --package

# The flags Debian builds its own packages with: stack protector, _FORTIFY_SOURCE, format
# checks, read-only relocations bound at start.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# The man page and the changelog are dated by the last commit, so that one commit always makes the
# same package (now, outside a git checkout).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
  export SOURCE_DATE_EPOCH
fi

build=build/pkg
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLIN_BUILD_TESTS=OFF \
  -DMARLIN_WINDOW=ON -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/marlin-bundler_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/marlin-bundler_*.deb)
echo "$(pwd)/$deb"
