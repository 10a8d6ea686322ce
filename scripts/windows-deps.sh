#!/usr/bin/env bash
# Builds the libraries of the Windows program that Debian does not ship for MinGW-w64, once,
# from Debian's own source packages (apt-get source, with Debian's patches): liblzma (xz-utils),
# SQLite, fmt, nlohmann-json and cpp-httplib (its single header, which Debian's package splits
# into a shared library), and GoogleTest from /usr/src/googletest for the tests. All of them are
# static libraries or headers, installed with their licence texts into one prefix:
#
#   build/windows-deps/<key>/prefix/{include,lib,share/licenses}
#
# The key names the versions of the source packages, of GoogleTest and of the compiler, and a
# hash of this script and the toolchain file, so that a new version or a changed recipe builds
# afresh, and a rerun with the same ones finds the stamp file and builds nothing.
#
# Usage: scripts/windows-deps.sh [-jN]
# Prints the prefix as the last line of its standard output; everything else goes to standard
# error (and the build logs to build/windows-deps/<key>/logs/). Needs the packages of
# scripts/install-deps.sh --windows, and root or sudo the first time, to add Debian's deb-src
# lines to apt's sources.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
for arg in "$@"; do
  case "$arg" in
    -j*) jobs=${arg#-j} ;;
    *) echo "windows-deps.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done
triplet=x86_64-w64-mingw32
toolchain=$root/cmake/toolchain-mingw64.cmake
say() { echo "windows-deps: $*" >&2; }
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# Debian's deb-src lines, beside the deb lines of the Debian archives apt already uses (both
# source list formats), in a file of their own.
deb_src_list=/etc/apt/sources.list.d/marlin-deb-src.list
deb_src_lines() {
  local f
  # deb822 files: one deb-src line per suite of each Debian stanza of type deb.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() {
           if (types ~ /(^| )deb( |$)/ && uris ~ /\/debian(-security)?\/?( |$)/ &&
               enabled != "no") {
             n = split(suites, s, " "); split(uris, u, " ")
             opt = signed != "" ? "[signed-by=" signed "] " : ""
             for (i = 1; i <= n; i++) print "deb-src " opt u[1] " " s[i] " " comps
           }
           types = uris = suites = comps = signed = enabled = ""
         }
         /^[ \t]*#/ { next }
         /^[ \t]*$/ { flush(); next }
         { key = tolower($1); sub(/^[^:]*:[ \t]*/, "") }
         key == "types:" { types = $0 } key == "uris:" { uris = $0 }
         key == "suites:" { suites = $0 } key == "components:" { comps = $0 }
         key == "signed-by:" { signed = $0 } key == "enabled:" { enabled = $0 }
         END { flush() }' "$f"
  done
  # One-line files.
  local archive='[a-z]+://[^ \t]*/debian(-security)?/?'
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -nE "s#^deb[ \t]+((\[[^]]*\][ \t]+)?$archive[ \t].*)#deb-src \1#p" "$f"
  done
}
have_sources() { [ -n "$(apt-cache showsrc xz-utils 2>/dev/null)" ]; }
if ! have_sources; then
  if [ ! -f "$deb_src_list" ]; then
    lines=$(deb_src_lines | sort -u)
    if [ -z "$lines" ]; then
      say "no Debian archive found in apt's sources to take the source packages from"
      exit 1
    fi
    say "adding Debian's deb-src lines in $deb_src_list"
    {
      echo "# Added by marlin-bundler's scripts/windows-deps.sh: the source packages of the"
      echo "# libraries that its Windows build compiles."
      echo "$lines"
    } | $sudo tee "$deb_src_list" >/dev/null
  fi
  say "apt-get update (for the source package lists)"
  $sudo apt-get update -q </dev/null >&2
  have_sources || { say "apt still knows no source packages (see $deb_src_list)"; exit 1; }
fi

# The version apt-get source would fetch: the newest of the archives' (bookworm, its updates and
# its security fixes).
source_version() {
  local v
  # Lines of "'URI' FILE SIZE HASH"; FILE is not URL-encoded.
  v=$(apt-get source --print-uris "$1" 2>/dev/null | awk -v p="$1" '
        $2 ~ "^" p "_.*\\.dsc$" { sub("^" p "_", "", $2); sub(/\.dsc$/, "", $2); print $2; exit }')
  [ -n "$v" ] || say "apt-get source knows no package $1"
  echo "$v"
}
installed_version() { dpkg-query -W -f='${Version}' "$1"; }
declare -A versions=(
  [xz-utils]=$(source_version xz-utils)
  [sqlite3]=$(source_version sqlite3)
  [fmtlib]=$(source_version fmtlib)
  [nlohmann-json3]=$(source_version nlohmann-json3)
  [cpp-httplib]=$(source_version cpp-httplib)
  [googletest]=$(installed_version googletest)
  [g++-mingw-w64-x86-64-posix]=$(installed_version g++-mingw-w64-x86-64-posix)
  [mingw-w64-x86-64-dev]=$(installed_version mingw-w64-x86-64-dev)
)
for name in "${!versions[@]}"; do
  [ -n "${versions[$name]}" ] || { say "no version of $name found"; exit 1; }
done
recipe=$(cat scripts/windows-deps.sh cmake/toolchain-mingw64.cmake | sha256sum | cut -c1-8)
key="xz${versions[xz-utils]}_sqlite${versions[sqlite3]}_fmt${versions[fmtlib]}"
key+="_json${versions[nlohmann-json3]}_httplib${versions[cpp-httplib]}"
key+="_gtest${versions[googletest]}"
key+="_gcc${versions[g++-mingw-w64-x86-64-posix]}_crt${versions[mingw-w64-x86-64-dev]}_${recipe}"
key=$(echo "$key" | tr -c 'A-Za-z0-9.\n-' '_')
dir=$root/build/windows-deps/$key
prefix=$dir/prefix
if [ -f "$dir/stamp" ]; then
  say "cached: $dir"
  echo "$prefix"
  exit 0
fi

say "building into $dir (several minutes, once)"
start=$SECONDS
rm -rf "$dir"
mkdir -p "$dir/work" "$dir/logs" "$prefix/include" "$prefix/lib" "$prefix/share/licenses"
work=$dir/work
# Each step runs in a subshell of its own (its cd stays there) with its output in its log; a
# failing step shows the log's end.
step() {
  local name=$1 log=$dir/logs/$1.log t=$SECONDS status=0
  shift
  say "$name..."
  # Not "( ... ) || status=$?": in a list the subshell would ignore its own set -e.
  set +e
  (
    set -e
    "$@"
  ) >"$log" 2>&1 </dev/null
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 30 "$log" >&2
    say "$name failed (log: $log)"
    exit 1
  fi
  say "$name done in $((SECONDS - t)) s"
}
# apt-get source as root downloads unsandboxed, with a warning about the _apt user: fine here.
fetch() { (cd "$work" && apt-get source -q "$1=${versions[$1]}"); }
source_dir() { find "$work" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1; }
cmake_install() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DMARLIN_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$build" -j"$jobs"
  cmake --install "$build"
}

build_xz() {
  fetch xz-utils
  local src
  src=$(source_dir xz-utils)
  mkdir -p "$work/xz-build"
  cd "$work/xz-build"
  # Only the library: Vista's thread primitives (no winpthreads), static.
  "$src/configure" --host=$triplet --prefix="$prefix" CC=$triplet-gcc-posix CFLAGS=-O2 \
    --enable-threads=vista --disable-shared --enable-static --disable-xz --disable-xzdec \
    --disable-lzmadec --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc \
    --disable-nls
  make -j"$jobs"
  make install
  cp "$src/debian/copyright" "$prefix/share/licenses/liblzma.txt"
}

build_sqlite() {
  fetch sqlite3
  local src
  src=$(source_dir sqlite3)
  mkdir -p "$work/sqlite-build"
  cd "$work/sqlite-build"
  # The amalgamation (one sqlite3.c) is made by tools built for this machine, then compiled
  # for Windows with the options Debian builds its libsqlite3 with (debian/rules), so that the
  # program writes its catalogues as it does on Linux.
  "$src/configure" --disable-tcl
  make sqlite3.c
  $triplet-gcc-posix -O2 -fno-strict-aliasing -DSQLITE_SECURE_DELETE \
    -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS \
    -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY \
    -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW \
    -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1 \
    -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS3_TOKENIZER=1 \
    -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK \
    -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
    -c sqlite3.c -o sqlite3.o
  rm -f "$prefix/lib/libsqlite3.a"
  $triplet-ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$prefix/include/"
  cp "$src/debian/copyright" "$prefix/share/licenses/sqlite.txt"
}

build_fmt() {
  fetch fmtlib
  local src
  src=$(source_dir fmtlib)
  cmake_install "$src" "$work/fmt-build" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
  cp "$src/debian/copyright" "$prefix/share/licenses/fmt.txt"
}

build_json() {
  fetch nlohmann-json3
  local src
  src=$(source_dir nlohmann-json3)
  cmake_install "$src" "$work/json-build" -DJSON_BuildTests=OFF -DJSON_Install=ON
  cp "$src/debian/copyright" "$prefix/share/licenses/nlohmann-json.txt"
}

build_httplib() {
  fetch cpp-httplib
  local src
  src=$(source_dir cpp-httplib)
  cp "$src/httplib.h" "$prefix/include/"
  cp "$src/debian/copyright" "$prefix/share/licenses/cpp-httplib.txt"
}

build_gtest() {
  cmake_install /usr/src/googletest "$work/gtest-build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

step liblzma build_xz
step sqlite build_sqlite
step fmt build_fmt
step nlohmann-json build_json
step cpp-httplib build_httplib
step googletest build_gtest

for name in "${!versions[@]}"; do echo "$name ${versions[$name]}"; done | sort >"$dir/versions"
rm -rf "$work"
touch "$dir/stamp"
say "built in $((SECONDS - start)) s: $dir"
echo "$prefix"
