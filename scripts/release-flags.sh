# Sourced by package.sh and release-check.sh: the configure arguments of the Release build in
# build/pkg that both use. With the same flags, the package reuses what the Release check built.
#
# The flags Debian builds its own packages with: stack protector, _FORTIFY_SOURCE, format
# checks, read-only relocations bound at start. Without -g: the package's binary is stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export DEB_CXXFLAGS_MAINT_STRIP=-g
# The man page and the changelog are dated by the last commit, so that one commit always makes the
# same package (now, outside a git checkout).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
  export SOURCE_DATE_EPOCH
fi
release_build=build/pkg
# Built in batches of sources (a unity build), which takes well under half the CPU.
release_cmake_args=(-S . -B "$release_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLIN_WINDOW=ON
  -DCMAKE_UNITY_BUILD=ON
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
