# Shared helpers for the command-line tests. Each test script sources this file with the
# executable as $1 and the source tree as $2, and gets its own temporary directory in $T.
set -euo pipefail
BIN=$1
SRC=$2
T=$(mktemp -d "${TMPDIR:-/tmp}/marlin-cli-test.XXXXXX")
trap 'rm -rf "$T"' EXIT
# Never open a window from a test.
unset DISPLAY WAYLAND_DISPLAY

fail() {
  echo "FAIL: $*" >&2
  for f in "$T"/out "$T"/err; do
    [ -f "$f" ] && { echo "--- ${f##*/}:" >&2; cat "$f" >&2; }
  done
  exit 1
}

# run ARGS...: runs the executable with stdout in $T/out, stderr in $T/err, status in $status.
run() {
  set +e
  "$BIN" "$@" >"$T/out" 2>"$T/err" </dev/null
  status=$?
  set -e
}

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, want $1"; }
expect_out() { grep -qF -- "$1" "$T/out" || fail "stdout lacks: $1"; }
expect_err() { grep -qF -- "$1" "$T/err" || fail "stderr lacks: $1"; }
expect_err_re() { grep -qE -- "$1" "$T/err" || fail "stderr does not match: $1"; }
