# Parts whose catalogue was made by someone else: its SQL is never run, its size is bounded by the
# part's entries, a stop request ends the reading, and what fails on this machine (no memory, no
# temporary folder) is a failure of the run (1), not damage in the part (3).
source "$(dirname "$0")/common.sh"

# A part of one catalogue entry, made with Python's sqlite3 and zipfile; extra entries on request.
make_part() {  # make_part NAME.zip COMPRESSION SQL [ENTRY...]
  python3 - "$T/$1" "$2" "$3" "${@:4}" <<'PY'
import os, sqlite3, sys, zipfile
part, method, sql, extra = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
db = part + ".db"
c = sqlite3.connect(db)
c.executescript(sql)
c.commit()
c.close()
with zipfile.ZipFile(part, "w", getattr(zipfile, method)) as z:
    z.write(db, "part_1_1.db")
    for name in extra:
        z.writestr(name, b"x")
os.remove(db)
PY
}
columns="id INTEGER PRIMARY KEY, mode, type, subType, title, artist, code, path, lyricTitle, \
fileName, key, tempo, createdAt, updatedAt"

# A view of endless rows, and a view of huge values: refused at once as damage, for both modes.
make_part endless.zip ZIP_DEFLATED "CREATE VIEW tracks AS WITH RECURSIVE c(x) AS (SELECT 1 UNION \
ALL SELECT x+1 FROM c) SELECT x id,'' mode,'' type,'' subType,'' title,'' artist,'' code,'[]' path,\
'' lyricTitle,'' fileName,'' key,NULL tempo,'' createdAt,'' updatedAt FROM c"
make_part huge.zip ZIP_DEFLATED "CREATE VIEW tracks AS SELECT 1 id, hex(randomblob(100000000)) \
mode, 2 type, 3 subType, 4 title, 5 artist, 6 code, '[]' path, 7 lyricTitle, 8 fileName, 9 key, \
10 tempo, 11 createdAt, 12 updatedAt"
# A table of 100 rows beside one bundle.
make_part rows.zip ZIP_DEFLATED "CREATE TABLE tracks($columns); WITH RECURSIVE c(x) AS (SELECT 1 \
UNION ALL SELECT x+1 FROM c LIMIT 100) INSERT INTO tracks(id, path) SELECT x, '[]' FROM c;" \
songs/a.nkm
for case in "endless:tracks is a view, not a plain table" "huge:tracks is a view, not a plain table" \
            "rows:tracks database has 100 rows, more than its part can hold (18)"; do
  name=${case%%:*}
  for mode in -list -verify; do
    set +e
    timeout 20 "${PROGRAM[@]}" "$mode" "$T/$name.zip" >"$T/out" 2>"$T/err" </dev/null
    status=$?
    set -e
    expect_status 3
    expect_out "${case#*:}"
  done
done

# A catalogue of 200 MB of zeros, 200 KB in the part: damage when it can be read, a failure with
# its cause when this machine has not the memory for it.
python3 - "$T/zeros.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("part_1_1.db", bytes(200 << 20))
PY
run -list "$T/zeros.zip"
expect_status 3
expect_out "tracks database is damaged: file is not a database"
# (A sanitizer's runtime reserves terabytes of address space: no limit can be tried under one.)
if [ -z "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ] &&
  linux_only "no memory for the catalogue: prlimit's address-space limit is Linux's"; then
  limit=$((($(address_space_floor) + 120) << 20))
  for mode in -list -verify; do
    set +e
    prlimit --as="$limit" "$BIN" "$mode" "$T/zeros.zip" >"$T/out" 2>"$T/err" </dev/null
    status=$?
    set -e
    expect_status 1
    grep -qF "Cannot allocate memory" "$T/out" "$T/err" || fail "$mode: the cause is not given"
  done
fi

# The catalogue is read in memory: no temporary folder is needed, and none is left.
run -input "$SRC/examples/library" -output "$T/parts"
expect_status 0
part=$(ls "$T"/parts/part_*.zip)
# (Under Wine, TMPDIR is where Wine looks for its server, and the program's temporary folder is
# the Wine prefix's.)
if linux_only "-list and -verify without a temporary folder: under Wine, TMPDIR is Wine's own"; then
  for mode in -list -verify; do
    set +e
    TMPDIR="$T/no-such-folder" "$BIN" "$mode" "$part" >"$T/out" 2>"$T/err" </dev/null
    status=$?
    set -e
    expect_status 0
  done
fi

# Ctrl-C while -list reads a large catalogue (4 million rows, refused only once read): stopped
# promptly, with the stop's status. Under Wine the read takes about as long as the program takes to
# start, and when its console handler is in place cannot be seen from here, so a Ctrl-C may come
# too early or too late: there stop_test checks Ctrl-C, during a packing run.
if linux_only "Ctrl-C during -list: under Wine its timing cannot be known (stop_test covers Ctrl-C)"; then
  make_part big.zip ZIP_STORED "PRAGMA journal_mode=OFF; CREATE TABLE tracks($columns); WITH \
RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 4000000) INSERT INTO tracks(id, path) \
SELECT x, '[]' FROM c;"
  mkdir "$T/tmp"
  TMPDIR="$T/tmp" "${PROGRAM[@]}" -list "$T/big.zip" >"$T/out" 2>"$T/err" </dev/null &
  pid=$!
  wait_for_stop_handler "$pid"
  kill -INT "$pid"
  set +e
  wait "$pid"
  status=$?
  set -e
  expect_status 130
  expect_out "stopped before the end"
  [ -z "$(ls -A "$T/tmp")" ] || fail "left in the temporary folder: $(ls -A "$T/tmp")"
fi
echo "hostile catalogue: ok"
