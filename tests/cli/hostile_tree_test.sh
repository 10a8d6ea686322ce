# A tree that holds what a song library should not: FIFOs, sockets and devices (linked or not),
# a name too long for a staging file, names that all clean to "unknown", names that are not
# UTF-8, a path past PATH_MAX, and a name with a newline. The run goes on, says what it left
# out, and every song it packs reads back through its catalogue row.
source "$(dirname "$0")/common.sh"

in="$T/in"
mkdir "$in"
printf 'karaoke' >"$in/good.kar"
long=$(printf 'a%.0s' $(seq 1 251))
printf 'long' >"$in/$long.kar"
printf 'dots' >"$in/...kar"
printf 'unknown' >"$in/unknown.kar"
printf 'dot' >"$in/..kar"
# good, the long name, the three "unknown"s, and on Linux the two non-UTF-8 names.
songs=5 replaced=0
unix=0
if linux_only "FIFOs, a socket, links to devices, names that are not UTF-8 or hold a newline:" \
  "Unix kinds of file and names that no Windows folder holds (Wine shows a FIFO as a file)"; then
  unix=1 songs=7 replaced=2
  mkfifo "$in/fifo.mid"
  ln -s fifo.mid "$in/linked-fifo.kar"
  python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$in/sock.lyr"
  ln -s /dev/zero "$in/zero.lyr"
  printf 'x' >"$in/zero.cur"
  printf 'x' >"$in/zero.mid"
  ln -s /dev/null "$in/null.kar"
  printf 'ff' >"$in/"$'\xff'".kar"
  printf 'fe' >"$in/"$'\xfe'".kar"
  mkfifo "$in/evil"$'\n'"[00:00:00] 🎉 SUCCESS! forged.mid"
fi
# A song 90 folders of 50 letters deep: its path is past PATH_MAX (4096 bytes).
python3 - "$in" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
for _ in range(90):
    os.mkdir("d" * 50, dir_fd=fd)
    nfd = os.open("d" * 50, os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = nfd
with open(os.open("deep.kar", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
    f.write("deep")
PY

for level in 1 0; do
  out="$T/parts-$level"
  set +e
  timeout -k 5 120 "${PROGRAM[@]}" -input "$in" -output "$out" -level "$level" \
    >"$T/out" 2>"$T/err" </dev/null
  status=$?
  set -e
  expect_status 0
  if [ "$unix" -eq 1 ]; then
    expect_out "⚠️ Left out $in/fifo.mid: not a regular file (FIFO)"
    expect_out "⚠️ Left out $in/linked-fifo.kar: not a regular file (link to a FIFO)"
    expect_out "⚠️ Left out $in/sock.lyr: not a regular file (socket)"
    expect_out "⚠️ Left out $in/zero.lyr: not a regular file (link to a character device)"
    expect_out "⚠️ Left out $in/null.kar: not a regular file (link to a character device)"
    expect_out "⚠️ Left out $in/evil\n[00:00:00] 🎉 SUCCESS! forged.mid: not a regular file (FIFO)"
    ! grep -q '^\[00:00:00\] 🎉 SUCCESS! forged' "$T/out" || fail "a file name forged a log line"
  fi
  if [ "$WINDOWS" -eq 0 ]; then
    grep -q "path too long" "$T/out" || fail "the song past PATH_MAX was not reported"
  else
    # Windows takes paths up to 32,767 characters, but under Wine the folder lies on Linux,
    # which cannot list it past its PATH_MAX: the folder is left out with Linux's error.
    grep -qE "path too long|cannot list folder" "$T/out" ||
      fail "the song past Linux's PATH_MAX was not reported"
  fi
  mode=NKM
  [ "$level" -eq 0 ] && mode=RAW
  python3 "$SRC/tests/cli/check_parts.py" "$out" "$songs" "$mode" ||
    fail "the parts do not read back (level $level)"
  python3 - "$out" "$level" "$replaced" <<'PY' || fail "catalogue and entries disagree (level $level)"
import json, os, sqlite3, sys, tempfile, zipfile
out, level, replaced = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
[part] = [n for n in os.listdir(out) if n.endswith(".zip")]
z = zipfile.ZipFile(os.path.join(out, part))
with tempfile.TemporaryDirectory() as d:
    db = os.path.join(d, "t.db")
    open(db, "wb").write(z.read(z.infolist()[0]))
    rows = sqlite3.connect(db).execute("select code, path from tracks").fetchall()
codes = sorted(c for c, _ in rows)
assert codes.count("\ufffd") == replaced, codes  # each non-UTF-8 name in its own entry
assert "a" * 251 in codes, codes
entries = [json.loads(p)[0].split("|", 1)[1] for _, p in rows]
unknown = [e for e in entries if e.startswith("songs/unknown")]
assert len(unknown) == 3 and len(set(unknown)) == 3, unknown
for e in entries:
    z.getinfo(e.replace("|", "/"))  # every row names an entry that is there
PY
done
# Out of memory on one song (a 4 GiB lyrics file, then a 4 GiB MIDI file, under a 768 MiB
# address-space limit): validation leaves the song out with its error and goes on; packing ends
# the run in order with the song's error. (Not under a sanitizer, which needs far more address
# space than the limit.) glibc reserves 64 MiB of address space for each malloc arena it makes,
# up to 8 per core, and how many a run makes depends on how its threads meet: two keep the room
# the limit leaves for the threads the same from run to run.
if [ -z "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ] &&
  linux_only "out of memory on one song: prlimit's address-space limit is Linux's"; then
  run_limited() {  # run_limited OUT: the run under the address-space limit
    set +e
    GLIBC_TUNABLES=glibc.malloc.arena_max=2 prlimit --as=$((768 << 20)) -- \
      "$BIN" -input "$T/oom" -output "$1" >"$T/out" 2>"$T/err" </dev/null
    status=$?
    set -e
  }
  mkdir "$T/oom"
  printf 'karaoke' >"$T/oom/good.kar"
  truncate -s 4G "$T/oom/huge.lyr"
  printf 'x' >"$T/oom/huge.cur"
  printf 'x' >"$T/oom/huge.mid"
  run_limited "$T/oom-out"
  expect_status 0
  expect_out "⚠️ Left out huge: std::bad_alloc"
  expect_out "🎯 Validation complete. 1 / 2 songs are valid and ready to pack."
  rm "$T/oom/huge.lyr" "$T/oom/huge.cur" "$T/oom/huge.mid"
  truncate -s 4G "$T/oom/huge.kar"
  run_limited "$T/oom-out2"
  expect_status 1
  expect_out "❌ Packing error: failed to process song huge: compression worker panic: std::bad_alloc"
  [ ! -e "$T/oom-out2" ] || only_parts "$T/oom-out2"
fi
echo "hostile tree: ok"
