# SIGINT, SIGTERM or SIGHUP (the terminal closed) in the middle of a run: finished parts stay
# whole, the part being written and the staging folder go, and the exit status is 130.
source "$(dirname "$0")/common.sh"

make_slow_library "$T/in" 24
signals="INT TERM HUP"
# Under Wine, SIGINT reaches the program's console handler as Ctrl-C; SIGTERM and SIGHUP are Unix
# signals that Windows has no counterpart of (Wine ends the process on them).
linux_only "SIGTERM and SIGHUP: no such signals on Windows" || signals=INT
for sig in $signals; do
  out="$T/parts-$sig"
  start_run "$T/in" "$out"
  wait_for_part "$out"
  kill -"$sig" "$pid"
  set +e
  wait "$pid"
  status=$?
  set -e
  cp "$T/out-bg" "$T/out"
  expect_status 130
  expect_out "⛔ Stop requested"
  expect_out "⛔ Packing stopped."
  only_parts "$out"
  n=$(ls "$out" | wc -l)
  [ "$n" -ge 1 ] && [ "$n" -lt 24 ] || fail "$n parts after SIG$sig"
  python3 "$SRC/tests/cli/check_parts.py" "$out" "$n" NKM || fail "a kept part is damaged (SIG$sig)"
done
echo "stop: ok"
