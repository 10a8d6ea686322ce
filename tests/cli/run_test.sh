# Command-line runs over an empty folder, a path that is a file, and the sample library.
source "$(dirname "$0")/common.sh"

mkdir "$T/empty"
run -input "$T/empty" -output "$T/parts"
expect_status 0
expect_out "🚀 Starting CLI Packer... Input: $T/empty | Output: $T/parts | Chunk: 500 MB"
expect_out "✅ Scan complete. Found 0 song groups. Parsing & validating..."
expect_out "🎯 Validation complete. 0 / 0 songs are valid and ready to pack."
expect_out "⚠️ No valid songs found in the specified directory."
[ ! -e "$T/parts" ] || fail "the output folder was created for a run without songs"
grep -qE '^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] 🔍 Scanning files in folder: ' "$T/out" \
  || fail "log lines lack their time prefix"

echo x > "$T/file.kar"
run -input "$T/file.kar" -output "$T/parts" -size 7
expect_status 1
expect_out "Chunk: 7 MB"
expect_out "❌ Scan error: selected path is not a directory: $T/file.kar"

run -nogui -input "$T/missing" -output "$T/parts"
expect_status 1
expect_out "❌ Scan error: stat $T/missing: No such file or directory"

run -input "$SRC/examples/library" -output "$T/parts" -size=0
expect_status 0
expect_out "✅ Scan complete. Found 9 song groups. Parsing & validating..."
expect_out "🎯 Validation complete. 6 / 9 songs are valid and ready to pack."
expect_out "🗜️ Compression request level 1 -> xz profile 'xz lzma2:0 lc2pb0 crc32' | packing workers: "
# -size 0 asks for the default part size, and the log says which size that is.
expect_out "| max part: 500 MB"
expect_out "📦 Starting Packing & ZIP/TAR.NKM Hybrid Compression..."
expect_out "🎉 SUCCESS! Packaged 6 songs into ZIP parts with per-song .nkm bundles in: $T/parts (elapsed: "
python3 "$SRC/tests/cli/check_parts.py" "$T/parts" 6 NKM || fail "the sample parts do not read back"

# Level 0 stores the raw files; every song still reads back.
run -input "$SRC/examples/library" -output "$T/raw" -level 0 -threads 2
expect_status 0
expect_out "xz profile 'raw' | packing workers: 2"
python3 "$SRC/tests/cli/check_parts.py" "$T/raw" 6 RAW || fail "the raw parts do not read back"
echo "run: ok"
