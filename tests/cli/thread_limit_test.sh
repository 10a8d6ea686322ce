# A run where the system refuses threads (a task limit): the program works with the threads it
# gets. With none to spare it still scans and validates every song on its own thread and ends with
# a clear packing error; with a few it packs the whole library. It never aborts.
source "$(dirname "$0")/common.sh"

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

# One task to spare (taken by a library's or the stop handler's thread): no packing thread.
run_limited 2 "$T/parts/none"
expect_status 1
expect_out "🎯 Validation complete. 8 / 8 songs are valid and ready to pack."
expect_out "❌ Packing error: failed to start the packing threads"
[ -z "$(ls -A "$T/parts/none" 2>/dev/null)" ] || fail "a failed run left files: $(ls -A "$T/parts/none")"

# A few to spare: fewer walkers, groupers, validators and workers than asked for.
run_limited 6 "$T/parts/few"
expect_status 0
expect_out "🎉 SUCCESS! Packaged 8 songs"
python3 - "$T/parts/few" <<'PY'
import os, sys, zipfile
[part] = [n for n in os.listdir(sys.argv[1]) if n.endswith(".zip")]
names = zipfile.ZipFile(os.path.join(sys.argv[1], part)).namelist()
assert sum(n.endswith(".nkm") for n in names) == 8, names
PY
echo "thread limit: ok"
