/*
 * Checks the way from Windows-874 bytes to lyric lines in stages: single bytes, a whole buffer,
 * line splitting on plain strings, then ReadLyricsData on a file written to disk. The last test
 * also covers a group with no lyrics path and a path that can't be opened.
 */
#include "parser/lyrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "parser/windows874.h"

namespace marlin {
namespace {

using ::testing::ElementsAre;

TEST(Windows874Test, Table) {
  const struct {
    uint8_t byte;
    char32_t want;
  } cases[] = {
      {0x00, 0x0000}, {0x41, 0x0041}, {0x7F, 0x007F}, {0x80, 0x20AC}, {0x81, 0xFFFD},
      {0x85, 0x2026}, {0x90, 0xFFFD}, {0x91, 0x2018}, {0x92, 0x2019}, {0x93, 0x201C},
      {0x94, 0x201D}, {0x95, 0x2022}, {0x96, 0x2013}, {0x97, 0x2014}, {0x98, 0xFFFD},
      {0x9F, 0xFFFD}, {0xA0, 0x00A0}, {0xA1, 0x0E01}, {0xDA, 0x0E3A}, {0xDB, 0xFFFD},
      {0xDE, 0xFFFD}, {0xDF, 0x0E3F}, {0xFB, 0x0E5B}, {0xFC, 0xFFFD}, {0xFF, 0xFFFD},
  };
  for (const auto& c : cases) {
    // Streamed as an int because a uint8_t would print as a character.
    EXPECT_EQ(Windows874ToUnicode(c.byte), c.want) << "byte 0x" << std::hex << int{c.byte};
  }
  int unmapped = 0;
  for (int b = 0x80; b <= 0xFF; ++b) unmapped += Windows874ToUnicode(b) == 0xFFFD;
  // Covers upper-half bytes the table skips: 23 unmapped up to 0x9F, 4 from 0xDB and 4 from 0xFC.
  EXPECT_EQ(unmapped, 31);
}

TEST(Windows874Test, DecodesWholeBuffer) {
  const Bytes in = {'A', 0xA1, 0xFF, 0xE0, 0xBE, 0xC5, 0xA7, 0x80};
  auto text = DecodeWindows874(in);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "A\u0E01\uFFFD\u0E40\u0E1E\u0E25\u0E07\u20AC");
}

// In "\r\r\n" the first CR ends one line and the CR LF pair a second, which leaves an empty third.
TEST(LyricsTest, LineSplitting) {
  const struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"X\r\nY\rZ\n", {"X", "Y", "Z", ""}},
      {"\r\r\n", {"", "", ""}},
      {"  a  \r\n b", {"  a  ", " b"}},
      {"\n\n", {"", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitAtLineBreaks(c.in), c.want) << "input [" << c.in << "]";
  }
}

TEST(LyricsTest, Sources) {
  auto dir = TempDir::Create("", "lyrics-test-");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir->path() + "/a.lyr";
  ASSERT_TRUE(WriteFileBytes(path, Bytes{0xA1, '\r', '\n', 'b'}).ok());

  SongSourceFiles g;
  g.lyr_path = path;
  auto from_file = ReadLyricsData(g);
  ASSERT_TRUE(from_file.ok());
  EXPECT_THAT(*from_file, ElementsAre("\u0E01", "b"));

  SongSourceFiles none;
  auto missing = ReadLyricsData(none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no lyrics available");

  // A path that is set gets past the empty check, so the error here must be the file read's own,
  // passed on unchanged.
  none.lyr_path = dir->path() + "/gone.lyr";
  auto gone = ReadLyricsData(none);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "open " + none.lyr_path + ": No such file or directory");
}

}  // namespace
}  // namespace marlin
