#!/usr/bin/env bash
# Cross-builds the Windows programs on Debian 12 with MinGW-w64: the statically linked 64-bit
# marlin-bundler.exe (the console program) and marlin-bundler-window.exe (the same program for
# the Start menu and double-clicks, without a console window), and the test program, in
# build/windows; packs the portable ZIP
#   build/windows/marlin-bundler-X.Y.Z-windows-x64.zip
# with both programs, a README for Windows users (packaging/windows/README.txt) and the licence
# texts of the program and of every library linked into it; and makes the installer of the same
# files with NSIS (packaging/windows/installer.nsi)
#   build/windows/marlin-bundler-X.Y.Z-windows-x64-setup.exe
#
# Usage: scripts/windows-build.sh [--no-tests] [--test] [-jN]
#   --no-tests  build the program only, not the test program
#   --test      then run the tests under Wine (scripts/windows-test.sh; the installer's test,
#               tests/cli/installer_test.sh, is one of them)
#   -jN         N jobs at once (default: the number of cores)
# MARLIN_WINDOWS_BUILD, when set, is the build folder instead of build/windows.
#
# Installs what it needs (scripts/install-deps.sh --windows) and builds the libraries Debian has no
# MinGW build of from Debian's sources, once (scripts/windows-deps.sh; several minutes the first
# time, cached in build/windows-deps/ after).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
build_tests=ON
run_tests=0
for arg in "$@"; do
  case "$arg" in
    --no-tests) build_tests=OFF ;;
    --test) run_tests=1 ;;
    -j*) jobs=${arg#-j} ;;
    *) sed -n '2,12p' "$0" >&2; exit 2 ;;
  esac
done
if [ "$run_tests" -eq 1 ] && [ "$build_tests" = OFF ]; then
  echo "windows-build.sh: --test needs the tests (leave out --no-tests)" >&2
  exit 2
fi
triplet=x86_64-w64-mingw32
build=${MARLIN_WINDOWS_BUILD:-build/windows}

bash scripts/install-deps.sh --windows
prefix=$(bash scripts/windows-deps.sh -j"$jobs" | tail -n 1)

# Libraries built anew (another key) go to another prefix: what CMake found in the old one is
# forgotten (--fresh). The prefix of the last good configuration is kept beside its cache.
fresh=()
last_prefix=$(cat "$build/deps-prefix" 2>/dev/null || true)
if [ -f "$build/CMakeCache.txt" ] && [ "$last_prefix" != "$prefix" ]; then
  fresh=(--fresh)
fi
# Release at -O2, as Debian builds, with warnings as errors (what GCC says about Windows' 32-bit
# long is a real fault there); in batches of sources (a unity build), as the other builds.
cmake "${fresh[@]}" -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
  -DMARLIN_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON -DMARLIN_WERROR=ON \
  -DMARLIN_WINDOW=OFF -DMARLIN_BUILD_TESTS="$build_tests"
echo "$prefix" >"$build/deps-prefix"
cmake --build "$build" -j"$jobs"

# The programs must need no DLL that Windows does not have: a MinGW runtime, libstdc++, zlib or
# winpthreads DLL would mean that something was linked dynamically. marlin-bundler.exe is a
# console program (subsystem 3), marlin-bundler-window.exe a GUI one (2).
exe=$build/marlin-bundler.exe
window_exe=$build/marlin-bundler-window.exe
for program in "$exe:3" "$window_exe:2"; do
  file=${program%:*} want=${program##*:}
  dlls=$($triplet-objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -f)
  echo "${file##*/} imports: $(echo "$dlls" | tr '\n' ' ')"
  if echo "$dlls" | grep -qiE '^(lib|zlib)|winpthread|mingw'; then
    echo "windows-build.sh: ${file##*/} needs a DLL that Windows does not have" >&2
    exit 1
  fi
  subsystem=$($triplet-objdump -p "$file" | sed -n 's/^Subsystem[[:space:]]*0*\([0-9]*\).*/\1/p')
  if [ "$subsystem" != "$want" ]; then
    echo "windows-build.sh: ${file##*/} has subsystem $subsystem, not $want" >&2
    exit 1
  fi
done

# The portable ZIP: everything at its top, text files with Windows line ends. Dated by the last
# commit (strip stamps the program with SOURCE_DATE_EPOCH too), so one commit makes the same ZIP.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=marlin-bundler-$version-windows-x64
stage=$build/zip/$name
rm -rf "$build/zip"
mkdir -p "$stage/LICENSES"
$triplet-strip -o "$stage/marlin-bundler.exe" "$exe"
$triplet-strip -o "$stage/marlin-bundler-window.exe" "$window_exe"
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }
sed "s/@VERSION@/$version/g" packaging/windows/README.txt >"$stage/README.txt.lf"
crlf "$stage/README.txt.lf" "$stage/README.txt"
rm "$stage/README.txt.lf"
licence() { crlf "$2" "$stage/LICENSES/$1.txt"; }
licence marlin-bundler packaging/copyright
licence liblzma "$prefix/share/licenses/liblzma.txt"
licence sqlite "$prefix/share/licenses/sqlite.txt"
licence fmt "$prefix/share/licenses/fmt.txt"
licence nlohmann-json "$prefix/share/licenses/nlohmann-json.txt"
licence cpp-httplib "$prefix/share/licenses/cpp-httplib.txt"
licence zlib /usr/share/doc/libz-mingw-w64-dev/copyright
# The MinGW-w64 runtime and winpthreads; libgcc and libstdc++, under the GCC Runtime Library
# Exception.
licence mingw-w64-runtime /usr/share/doc/mingw-w64-x86-64-dev/copyright
licence gcc-runtime /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright
build_abs=$(cd "$build" && pwd)
zip=$build_abs/$name.zip
rm -f "$zip"
# -X: no extra fields (owners, access and change times).
(cd "$stage" && find . -type f | sed 's#^\./##' | LC_ALL=C sort >../files &&
  xargs -d '\n' touch -d "@$SOURCE_DATE_EPOCH" <../files &&
  TZ=UTC zip -q -X -9 "$zip" -@ <../files)
echo "windows-build.sh: $build/$name.zip"

# The installer: the ZIP's files, each named in a list that the installer installs and the
# uninstaller removes (Windows' '\' between the folders), with the program's icon. The same
# files with the same dates make the same installer.
setup=$build_abs/$name-setup.exe
files_nsh=$build_abs/zip/files.nsh
sed -e 's#/#\\#g' -e 's#.*#!insertmacro FILE "&"#' "$build/zip/files" >"$files_nsh"
rm -f "$setup"
makensis -V2 -WX -DVERSION="$version" -DSTAGE="$(cd "$stage" && pwd)" -DFILES="$files_nsh" \
  -DICON="$build_abs/windows/marlin-bundler.ico" -DOUTFILE="$setup" \
  packaging/windows/installer.nsi
echo "windows-build.sh: $build/$name-setup.exe"

if [ "$run_tests" -eq 1 ]; then
  bash scripts/windows-test.sh
  # The .exe's parts against the Linux program's, byte for byte apart from time stamps.
  MARLIN_WINDOWS_BUILD=$build WINEPREFIX=$build_abs/wineprefix \
    bash scripts/windows-compare.sh "$exe"
fi
