/*
 * Checks the exact bytes of tar output at two levels. MakeTarHeader and the pax record builders
 * are called directly and compared field by field, while the archive tests run a TarWriter into an
 * in-memory sink and index the result in 512-byte blocks. Their calls follow the order the writer
 * needs: WriteHeader, then payload up to the declared size, then Close. The large-size test also
 * hands the headers to Python's tarfile, so the result does not rest on this code's own reading of
 * the format.
 */
#include "packer/tar_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/run_tool.h"

namespace marlin {
namespace {

// Copies a fixed-width field with its NULs and padding, so a comparison covers the terminator as
// well as the digits. The caller must keep off + len within the block.
std::string Field(const Bytes& h, size_t off, size_t len) {
  return std::string(reinterpret_cast<const char*>(&h[off]), len);
}

TEST(TarWriterTest, UstarHeaderFields) {
  const Bytes h = MakeTarHeader("song.mid", 27, 1718000000, '0');
  ASSERT_EQ(h.size(), 512u);
  // The explicit length of 9 keeps the final NUL; without it the string constructor would stop at
  // that NUL and the terminator would go unchecked.
  EXPECT_EQ(Field(h, 0, 9), std::string("song.mid\0", 9));
  EXPECT_EQ(Field(h, 100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(Field(h, 108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(Field(h, 116, 8), std::string("0000000\0", 8));
  // 27 is 33 in octal (3 * 8 + 3), zero-padded to 11 digits plus a NUL.
  EXPECT_EQ(Field(h, 124, 12), std::string("00000000033\0", 12));
  EXPECT_EQ(Field(h, 136, 12), std::string("14631514600\0", 12));
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(Field(h, 157, 100), std::string(100, '\0'));  // link name
  // The literal is split because "\000" would be read as one octal escape, losing the two version
  // digits.
  EXPECT_EQ(Field(h, 257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(Field(h, 265, 64), std::string(64, '\0'));  // user and group names
  EXPECT_EQ(Field(h, 329, 8), std::string("0000000\0", 8));
  EXPECT_EQ(Field(h, 337, 8), std::string("0000000\0", 8));
  // The 155-byte prefix and the 12 bytes of padding, which run to the end of the block.
  EXPECT_EQ(Field(h, 345, 167), std::string(167, '\0'));
  // Checksum: byte sum with the field taken as spaces, 6 octal digits, NUL, space.
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  char want[9];
  // Six digits are enough for any block: 512 * 255 is 130560, or 377000 in octal.
  std::snprintf(want, sizeof want, "%06o", sum);
  EXPECT_EQ(Field(h, 148, 8), std::string(want, 6) + std::string("\0 ", 2));
}

TEST(TarWriterTest, PaxPathRecordCountsItsOwnLength) {
  const struct {
    std::string name, want;
  } cases[] = {
      {"a", "9 path=a\n"},  // 9 = "9 path=a\n".size()
      {std::string(90, 'x'), "99 path=" + std::string(90, 'x') + "\n"},
      // One byte more and a length of 100 cannot be right: the record jumps to 101.
      {std::string(91, 'x'), "101 path=" + std::string(91, 'x') + "\n"},
      {"\u0E40\u0E1E\u0E25\u0E07.lyr", "25 path=\u0E40\u0E1E\u0E25\u0E07.lyr\n"},
  };
  for (const auto& c : cases) {
    const std::string rec = PaxPathRecord(c.name);
    EXPECT_EQ(rec, c.want) << c.name;
    // Checks the number against the record's real size, independently of the expected strings
    // above.
    EXPECT_EQ(std::to_string(rec.size()), rec.substr(0, rec.find(' ')));
  }
}

TEST(TarStreamTest, LayoutOfAnArchive) {
  BytesSink sink;
  TarWriter tar(sink);
  ASSERT_TRUE(tar.WriteHeader("a.cur", 3, 0).ok());
  ASSERT_TRUE(tar.Write(AsBytes("abc")).ok());
  ASSERT_TRUE(tar.WriteHeader("\u0E01.lyr", 512, 0).ok());  // non-ASCII: pax header first
  // A payload of exactly one block must get no padding, unlike the 3-byte entry before it.
  ASSERT_TRUE(tar.Write(Bytes(512, 'z')).ok());
  ASSERT_TRUE(tar.Close().ok());
  const Bytes& out = sink.bytes();
  // a.cur: header + 1 padded block; pax header + record block; entry header + 1 block; 2 zero
  // blocks and nothing after them.
  ASSERT_EQ(out.size(), 512u * (2 + 2 + 2 + 2));
  EXPECT_EQ(out[512 * 2 + 156], 'x');
  // The length counts UTF-8 bytes: the Thai letter takes 3, so 3 + 4 + 7 + 2 digits is 16.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[512 * 3]), 16), "16 path=\u0E01.lyr\n");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[512 * 4]), 5), std::string(".lyr\0", 5));
  EXPECT_EQ(Bytes(out.end() - 1024, out.end()), Bytes(1024, 0));
}

TEST(TarStreamTest, SizeMismatchesAreErrors) {
  BytesSink sink;
  TarWriter tar(sink);
  ASSERT_TRUE(tar.WriteHeader("a", 2, 0).ok());
  Status too_long = tar.Write(AsBytes("abc"));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "tar entry a: write past the declared size of 2 bytes");
  // One byte still fits because the refused write counted for nothing; the next header then
  // reports 1 of 2 bytes missing, not 0.
  ASSERT_TRUE(tar.Write(AsBytes("a")).ok());
  Status missing = tar.WriteHeader("b", 0, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "tar entry a: 1 of 2 bytes missing");
  EXPECT_FALSE(tar.Close().ok());
}

// Sizes past the 11 octal digits of the ustar field (8 GiB and more) travel in a pax "size"
// record; Python's tarfile reads the size back from the headers alone.
TEST(TarStreamTest, SizesOf8GiBAndMoreGoInAPaxRecord) {
  const struct {
    int64_t size;
    bool pax;
  } cases[] = {
      {kTarMaxUstarSize, false},
      {kTarMaxUstarSize + 1, true},
      {int64_t{9} << 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    BytesSink sink;
    TarWriter tar(sink);
    // Only headers are produced, so no gigabytes are written; the entry is left unfinished and
    // Close is not called.
    ASSERT_TRUE(tar.WriteHeader("huge.mp3", c.size, 0).ok());
    const Bytes& out = sink.bytes();
    ASSERT_EQ(out.size(), c.pax ? 3 * kTarBlockSize : kTarBlockSize);
    // The entry's own header is the last block in both cases, whether or not a pax header and its
    // record block come first.
    const Bytes header(out.end() - kTarBlockSize, out.end());
    if (c.pax) {
      EXPECT_EQ(out[156], 'x');
      const std::string record = PaxRecord("size", std::to_string(c.size));
      EXPECT_EQ(Field(out, kTarBlockSize, record.size()), record);
      EXPECT_EQ(Field(header, 124, 12), std::string("00000000000\0", 12));
    } else {
      EXPECT_EQ(Field(header, 124, 12), std::string("77777777777\0", 12));
    }
    MARLIN_SKIP_WITHOUT_READERS();
    const auto read = ::marlin::testing::RunTool(
        {"python3", "-c",
         "import io,sys,tarfile;t=tarfile.open(fileobj=io.BytesIO(sys.stdin.buffer.read()),"
         "mode='r:');print(t.firstmember.name,t.firstmember.size)"},
        {.stdin_text = std::string(AsChars(out))});
    ASSERT_TRUE(read.ok()) << read.Describe();
    EXPECT_EQ(read.out, "huge.mp3 " + std::to_string(c.size) + "\n");
  }
}

}  // namespace
}  // namespace marlin
