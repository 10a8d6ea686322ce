# Level 22 under an address-space limit that holds one encoder (about 674 MiB) but not two: with
# two workers, a song whose encoder cannot get its memory beside the other's is compressed again
# alone, and the run packs the whole library as one worker would, byte for byte xz's streams.
source "$(dirname "$0")/common.sh"

[ "$WINDOWS" -eq 0 ] || skip "memory limit: prlimit's address-space limit is Linux's"
# A sanitizer's runtime reserves terabytes of address space: no limit can be tried under one.
if [ -n "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ]; then
  echo "memory limit: skipped under a sanitizer"
  exit 0
fi

mkdir "$T/in"
for i in $(seq 1 8); do head -c 20000 /dev/urandom | base64 >"$T/in/song$i.kar"; done

# 1,400 MiB beside what the program maps to start (its libraries, with the window's or without).
limit=$((($(address_space_floor) + 1400) << 20))
run_limited() {  # run_limited THREADS OUT: a level-22 run in room for one encoder, not two
  set +e
  prlimit --as="$limit" -- "$BIN" -input "$T/in" -output "$2" -level 22 -threads "$1" -nogui \
    >"$T/out" 2>"$T/err" </dev/null
  status=$?
  set -e
}

run_limited 2 "$T/two"
expect_status 0
if ! grep -qF "| packing workers: 2 |" "$T/out"; then
  # Too little memory on this machine for two workers at level 22: the run was sized to one.
  echo "memory limit: skipped (this machine's memory allows one level-22 worker)"
  exit 0
fi
expect_out "🎉 SUCCESS! Packaged 8 songs"
expect_out "beside the other workers; compressed it again alone."
! grep -q "LZMA_MEM_ERROR" "$T/out" "$T/err" || fail "an encoder's memory error reached the log"
python3 "$SRC/tests/cli/check_parts.py" "$T/two" 8 NKM || fail "the parts do not read back"

# Every bundle's stream is what `xz` writes for its tar with the level's arguments.
python3 - "$T/two" <<'PY' || fail "a bundle's stream is not the one xz writes"
import lzma, os, subprocess, sys, zipfile
folder = sys.argv[1]
[part] = [n for n in os.listdir(folder) if n.endswith(".zip")]
z = zipfile.ZipFile(os.path.join(folder, part))
env = dict(os.environ, XZ_OPT="", XZ_DEFAULTS="")
bundles = [n for n in z.namelist() if n.endswith(".nkm")]
assert len(bundles) == 8, bundles
for name in bundles:
    stream = z.read(name)[8:]
    xz = subprocess.run(["xz", "-T1", "-c", "--check=crc32", "--lzma2=preset=9e,lc=2,lp=0,pb=0"],
                        input=lzma.decompress(stream), capture_output=True, check=True, env=env)
    assert xz.stdout == stream, name
PY
echo "memory limit: ok"
