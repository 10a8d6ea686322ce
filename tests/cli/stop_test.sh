# SIGINT in the middle of a run: finished parts stay whole, the part being written and the
# staging folder go, and the exit status is 130.
source "$(dirname "$0")/common.sh"

mkdir "$T/in"
for i in $(seq 1 60); do
  head -c 2000000 /dev/urandom > "$T/in/song$i.mp3"
done
"$BIN" -input "$T/in" -output "$T/parts" -size 1 -level 9 -threads 2 >"$T/out" 2>"$T/err" </dev/null &
pid=$!
for _ in $(seq 1 300); do
  ls "$T/parts"/part_*.zip >/dev/null 2>&1 && break
  sleep 0.1
done
kill -INT "$pid"
set +e
wait "$pid"
status=$?
set -e
expect_status 130
expect_out "⛔ Stop requested"
expect_out "⛔ Packing stopped."
left=$(ls -A "$T/parts" | grep -v -E '^part_[0-9]+_[0-9]+\.zip$' || true)
[ -z "$left" ] || fail "left behind: $left"
n=$(ls "$T/parts" | wc -l)
[ "$n" -ge 1 ] && [ "$n" -lt 60 ] || fail "$n parts after the stop"
python3 "$SRC/tests/cli/check_parts.py" "$T/parts" "$n" NKM || fail "a kept part is damaged"
echo "stop: ok"
