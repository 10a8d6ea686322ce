#!/usr/bin/env bash
# Runs the control page's browser tests in headless Chromium.
# Usage: bash tests/page/run.sh <path to control_page.html>
# Installs the node modules first when they are missing or older than the lock file.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: bash tests/page/run.sh <path to control_page.html>" >&2
  exit 2
fi
if [ ! -f "$1" ]; then
  echo "run.sh: no such file: $1" >&2
  exit 2
fi
page="$(realpath -- "$1")"
here="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)"
cd -- "$here"

# The test runner (node:test with per-test time limits) and playwright-core 1.61 need Node.js 18.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 18 ]; then
  echo "run.sh: the page tests need Node.js 18 or later, found $(node --version 2>/dev/null || echo none); install Debian 12's nodejs (apt-get install nodejs) or a newer one" >&2
  exit 1
fi

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund </dev/null
  touch node_modules
fi

CONTROL_PAGE="$page" node --test control_page.test.js </dev/null
