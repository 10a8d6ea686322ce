# One run per output folder: a second run into a folder that a run is writing fails at once and
# leaves it alone; a run killed outright (SIGKILL) leaves files that the next run removes.
source "$(dirname "$0")/common.sh"

make_slow_library "$T/in" 24

# A second run while the first is writing.
start_run "$T/in" "$T/a"
wait_for_part "$T/a"
started=$(date +%s%N)
run -input "$SRC/examples/library" -output "$T/a"
took_ms=$(( ($(date +%s%N) - started) / 1000000 ))
expect_status 1
expect_out "❌ Packing error: another run is writing into $T/a; wait for it to end or choose another output folder"
grep -q "Scanning files" "$T/out" && fail "the second run scanned before it gave up"
[ "$took_ms" -lt 5000 ] || fail "the second run took ${took_ms} ms to give up"
wait "$pid" || fail "the first run failed: $(cat "$T/out-bg")"
only_parts "$T/a"
python3 "$SRC/tests/cli/check_parts.py" "$T/a" 24 NKM || fail "the first run's parts are damaged"

# SIGKILL in the middle, then a new run into the same folder.
start_run "$T/in" "$T/b"
wait_for_part "$T/b"
sleep 0.3
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
ls -A "$T/b" | grep -q -E '^\.marlin-bundler-stage-' || fail "SIGKILL left no staging folder to clean"
kept=$(ls "$T/b" | grep -c -E '^part_' || true)
run -input "$SRC/examples/library" -output "$T/b"
expect_status 0
expect_out "unfinished file(s) left in the output folder by an interrupted run."
only_parts "$T/b"
[ "$(ls "$T/b" | grep -c -E '^part_')" -eq $((kept + 1)) ] ||
  fail "the killed run's finished parts were not kept"
echo "rerun: ok"
