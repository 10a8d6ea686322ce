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

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund </dev/null
  touch node_modules
fi

CONTROL_PAGE="$page" node --test --test-timeout=120000 control_page.test.js </dev/null
