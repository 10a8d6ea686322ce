#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not installed yet.
# Usage: scripts/install-deps.sh [--window] [--tests] [--fuzz] [--bench] [--lint] [--package]
#                                [--windows]
#   (none)    what the command line needs to build and run
#   --window  also the WebKitGTK/GTK development packages and the fonts of the window (emoji,
#             DejaVu's condensed faces, a Thai font for the song names and lyrics, and the SVG
#             image loader that draws the window's icon)
#   --tests   also GoogleTest and the readers and tools the tests use (xz, bsdtar, unzip, sqlite3,
#             Python), and for the window's tests a virtual display, the WebKit WebDriver, GTK for
#             Python (a stand-in file manager to drag folders from), Chromium with its WebDriver
#             (the window in a browser) and Node.js (18 or later)
#   --fuzz    also clang and its fuzzing runtime (scripts/fuzz.sh)
#   --bench   also Google Benchmark (the programs under bench/)
#   --lint    also clang-tidy (scripts/lint.sh)
#   --package also what builds and checks the Debian package (scripts/package.sh and
#             scripts/package-check.sh): dpkg-dev and file (library dependencies), lintian,
#             desktop-file-utils, man-db, bash-completion and xmllint
#   --windows also what cross-builds the Windows program and runs its tests
#             (scripts/windows-build.sh): the MinGW-w64 compilers (POSIX threads), binutils and
#             tools, zlib for MinGW, dpkg-dev, make and Tcl (to fetch and build liblzma and SQLite
#             from Debian's sources), GoogleTest's sources, rsvg-convert and icotool (the icon),
#             zip, NSIS (the installer), Wine (the tests) and the Linux readers with which the
#             command-line tests check the Windows program's parts (Python, xz, unzip, bsdtar,
#             sqlite3), Chromium with its WebDriver, which shows the Windows program's window,
#             and a virtual display with xdotool, on which Wine makes windows (the folder picker)
set -euo pipefail

pkgs=(g++ cmake ninja-build pkg-config libsqlite3-dev zlib1g-dev nlohmann-json3-dev libfmt-dev
      liblzma-dev libcpp-httplib-dev)
need_node=0
for arg in "$@"; do
  case "$arg" in
    --window) pkgs+=(libwebkit2gtk-4.1-dev libgtk-3-dev fonts-noto-color-emoji fonts-dejavu-extra
                    fonts-thai-tlwg librsvg2-common) ;;
    --tests)
      pkgs+=(libgtest-dev libgmock-dev xz-utils python3 libarchive-tools unzip sqlite3
             xvfb xauth xdotool x11-utils python3-gi gir1.2-gtk-3.0 webkit2gtk-driver chromium
             chromium-driver)
      # Node.js may come from elsewhere than Debian; only install it when there is none.
      command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
      command -v npm >/dev/null 2>&1 || pkgs+=(npm)
      need_node=1
      ;;
    --fuzz) pkgs+=(clang libclang-rt-14-dev) ;;
    --bench) pkgs+=(libbenchmark-dev) ;;
    --lint) pkgs+=(clang-tidy) ;;
    --package)
      pkgs+=(dpkg-dev file lintian desktop-file-utils man-db bash-completion libxml2-utils) ;;
    --windows)
      pkgs+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
             libz-mingw-w64-dev dpkg-dev make tcl googletest librsvg2-bin icoutils zip nsis
             wine wine64 python3 xz-utils unzip libarchive-tools sqlite3 chromium chromium-driver
             xvfb xauth xdotool) ;;
    *) echo "install-deps.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q </dev/null
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# The page tests' runner and playwright-core need Node.js 18 or later (what Debian 12 ships).
if [ "$need_node" -eq 1 ]; then
  node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if [ "$node_major" -lt 18 ]; then
    echo "install-deps.sh: the page tests need Node.js 18 or later, but 'node' is $(node --version 2>/dev/null || echo missing) ($(command -v node || echo not on PATH)); remove it or put Node.js 18+ first on PATH (Debian 12: apt-get install nodejs)" >&2
    exit 1
  fi
fi
