# Shared helpers for the command-line tests. Each test script sources this file with the
# executable as $1 and the source tree as $2, and gets its own temporary directory in $T. Scripts
# start the program as "${PROGRAM[@]}" ARGS...: the executable itself, or for the Windows build
# (a .exe) the executable under Wine (tests/cli/wine_runner.sh prepares Wine for a whole script).
set -euo pipefail
# A command that fails where no check expected it ends the script: say which, so that a failure
# without a FAIL line still tells where it happened (-E: in functions too).
set -E
# (Under set +e, where a script takes the status itself, nothing is said.)
trap 'status_=$?; [[ $- != *e* ]] ||
  echo "FAIL: line $LINENO of ${BASH_SOURCE[0]##*/}: $BASH_COMMAND (status $status_)" >&2' ERR
BIN=$1
SRC=$2
PROGRAM=("$BIN")
WINDOWS=0
case "${BIN,,}" in
  *.exe)
    WINDOWS=1
    # MARLIN_PROGRAM_WRAPPER: the command that starts a Windows program here (words split on
    # spaces).
    read -r -a wrapper <<<"${MARLIN_PROGRAM_WRAPPER:-wine}"
    PROGRAM=("${wrapper[@]}" "$BIN")
    # Headless, quiet, and in UTF-8, through which Wine passes non-ASCII names and arguments.
    export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
    export LC_ALL=C.UTF-8
    ;;
esac
T=$(mktemp -d "${TMPDIR:-/tmp}/marlin-cli-test.XXXXXX")
trap 'rm -rf "$T"' EXIT
# Never open a window from a test.
unset DISPLAY WAYLAND_DISPLAY

# skip REASON: the whole script does not apply to this program.
skip() {
  echo "SKIP: $*"
  exit 0
}
# linux_only REASON: true for the Linux program; for the Windows one, says which case is skipped
# and why, and is false. Usage: if linux_only "FIFOs"; then ...; fi
linux_only() {
  [ "$WINDOWS" -eq 1 ] || return 0
  echo "SKIP: $*"
  return 1
}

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
  "${PROGRAM[@]}" "$@" >"$T/out" 2>"$T/err" </dev/null
  status=$?
  set -e
}

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, want $1"; }
expect_out() { grep -qF -- "$1" "$T/out" || fail "stdout lacks: $1"; }
expect_err() { grep -qF -- "$1" "$T/err" || fail "stderr lacks: $1"; }
expect_err_re() { grep -qE -- "$1" "$T/err" || fail "stderr does not match: $1"; }

# Songs that take a while at level 5: 1.3 MB of base64 text each, compressible, so not stored.
make_slow_library() {  # make_slow_library DIR COUNT
  mkdir -p "$1"
  for i in $(seq 1 "$2"); do
    head -c 1000000 /dev/urandom | base64 -w 0 >"$1/song$i.kar"
  done
}
# start_run IN OUT: a slow run in the background, its pid in $pid, its output in $T/out-bg.
start_run() {
  "${PROGRAM[@]}" -input "$1" -output "$2" -size 1 -level 5 -threads 2 >"$T/out-bg" 2>&1 \
    </dev/null &
  pid=$!
}
wait_for_part() {  # wait_for_part OUT: until the first part is there
  for _ in $(seq 1 600); do
    ls "$1"/part_*.zip >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "no part appeared in $1"
}
# wait_for_stop_handler PID: until the program PID catches Ctrl-C, so that a SIGINT sent now
# stops it in order (before that, the signal's default action ends it, or in a background job is
# ignored). Linux only: its kernel shows the caught signals.
wait_for_stop_handler() {
  local caught
  for _ in $(seq 1 400); do
    caught=$(sed -n 's/^SigCgt:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null || true)
    # SIGINT is signal 2: bit 1 of the mask.
    [ -n "$caught" ] && (((16#$caught >> 1) & 1)) && return 0
    sleep 0.025
  done
  fail "the program did not catch SIGINT within 10 s"
}
only_parts() {  # only_parts OUT: the folder holds parts (and the skipped report) and nothing else
  local left
  left=$(ls -A "$1" | grep -v -E '^(part_[0-9]+_[0-9]+\.zip|skipped_[0-9]+\.tsv)$' || true)
  [ -z "$left" ] || fail "left behind in $1: $left"
}
# address_space_floor: the smallest address space, in MiB, in which the executable starts at all
# (about 20 without the window's libraries, over 400 with them), for tests that set a limit above
# what the program itself maps.
address_space_floor() {
  local mib
  for mib in $(seq 10 10 2000); do
    if (prlimit --as=$((mib << 20)) -- "$BIN" -version) >/dev/null 2>&1; then
      echo "$mib"
      return 0
    fi
  done
  fail "the executable does not start in 2000 MiB of address space"
}
