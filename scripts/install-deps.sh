#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not installed yet.
# Usage: scripts/install-deps.sh [--window] [--tests]
#   --window  also the WebKitGTK/GTK development packages for the window
#   --tests   also the readers and tools the tests use (bsdtar, unzip, clang for fuzzing), and
#             for the window's tests a virtual display, the WebKit WebDriver, Chromium and Node.js
set -euo pipefail

pkgs=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      libsqlite3-dev zlib1g-dev nlohmann-json3-dev libfmt-dev xz-utils python3)
for arg in "$@"; do
  case "$arg" in
    --window) pkgs+=(libwebkit2gtk-4.1-dev libgtk-3-dev fonts-noto-color-emoji) ;;
    --tests)
      pkgs+=(libarchive-tools unzip clang libclang-rt-14-dev xvfb xauth xdotool webkit2gtk-driver chromium)
      # Node.js may come from elsewhere than Debian; only install it when there is none.
      command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
      command -v npm >/dev/null 2>&1 || pkgs+=(npm)
      ;;
    *) echo "install-deps.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q </dev/null
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
