# A full disk while writing parts: the run fails, names the real cause, and leaves only whole
# parts. Needs to mount a small tmpfs (root); says so and passes otherwise.
source "$(dirname "$0")/common.sh"

mkdir "$T/small"
if ! mount -t tmpfs -o size=3m tmpfs "$T/small" 2>/dev/null; then
  echo "disk full: skipped, cannot mount a tmpfs here (needs root)"
  exit 0
fi
trap 'umount "$T/small" 2>/dev/null; rm -rf "$T"' EXIT
make_slow_library "$T/in" 8
for level in 1 0; do
  run -input "$T/in" -output "$T/small/out-$level" -size 1 -level "$level"
  expect_status 1
  expect_out "No space left on device"
  # A run that kept no part removes the output folder it made.
  [ -d "$T/small/out-$level" ] || continue
  only_parts "$T/small/out-$level"
  n=$(ls "$T/small/out-$level" | wc -l)
  if [ "$n" -gt 0 ]; then
    python3 "$SRC/tests/cli/check_parts.py" "$T/small/out-$level" -1 "$([ $level -eq 0 ] && echo RAW || echo NKM)" \
      || fail "a kept part is damaged (level $level)"
  fi
  rm -rf "$T/small/out-$level"
done
echo "disk full: ok"
