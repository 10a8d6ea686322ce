# A run where the system refuses threads (a task limit): the program works with the threads it
# gets. With none to spare it scans, validates and packs every song on its own thread; with a few
# it packs with fewer workers than asked for. Either way the whole library is packed, and it never
# aborts.
source "$(dirname "$0")/common.sh"

[ "$WINDOWS" -eq 0 ] || skip "thread limit: prlimit's task limit and setpriv are Linux's"
# The limit counts a user's tasks, and root is exempt from it: the runs are made as `nobody`.
if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1; then
  echo "thread limit: skipped (needs root to run as nobody)"
  exit 0
fi
# A sanitizer's runtime starts threads of its own.
if [ -n "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ]; then
  echo "thread limit: skipped under a sanitizer"
  exit 0
fi
chmod 755 "$T"
# Where `nobody` cannot reach the program or its libraries (a root folder that only root may
# enter, as in some chroots), the limit cannot be tried.
if ! setpriv --reuid=nobody --regid=nogroup --clear-groups "$BIN" -version >/dev/null 2>&1; then
  echo "thread limit: skipped (nobody cannot run $BIN here)"
  exit 0
fi
mkdir -p "$T/in/a/b" "$T/in/c"
for i in 1 2 3 4 5; do printf 'karaoke %s' "$i" >"$T/in/a/b/song$i.kar"; done
for i in 1 2 3; do printf 'mp3 %s' "$i" >"$T/in/c/tune$i.mp3"; done
mkdir -m 777 "$T/parts"

run_limited() {  # run_limited TASKS OUT: a run allowed TASKS tasks in all, the process among them
  set +e
  setpriv --reuid=nobody --regid=nogroup --clear-groups prlimit --nproc="$1" -- \
    "$BIN" -input "$T/in" -output "$2" -level 1 -threads 2 >"$T/out" 2>"$T/err" </dev/null
  status=$?
  set -e
}

check_parts() {  # check_parts OUT: one part holding all 8 songs, read back whole
  python3 "$SRC/tests/cli/check_parts.py" "$1" 8 NKM || fail "the parts in $1 do not read back"
}

# One task to spare, taken by the stop handler's thread: no packing thread, the songs are packed on
# the run's own thread. (With no task to spare at all, the window's libraries cannot start.)
for tasks in 2; do
  run_limited "$tasks" "$T/parts/alone-$tasks"
  expect_status 0
  expect_out "🎯 Validation complete. 8 / 8 songs are valid and ready to pack."
  expect_out "🎉 SUCCESS! Packaged 8 songs"
  check_parts "$T/parts/alone-$tasks"
done

# A few to spare: fewer walkers, groupers, validators and workers than asked for.
run_limited 6 "$T/parts/few"
expect_status 0
expect_out "🎉 SUCCESS! Packaged 8 songs"
check_parts "$T/parts/few"
echo "thread limit: ok"
