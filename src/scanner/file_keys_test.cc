/*
 * Runs tables of raw names through the two key functions and compares each result with the exact
 * key expected.
 */
#include "scanner/file_keys.h"

#include <gtest/gtest.h>

namespace marlin {
namespace {

// Stripping repeats until an unknown extension: "Song.Mid.Nkm.Zst" loses three, "a.b.mid" stops at
// "a.b". A name that is all extension gives an empty key.
TEST(FileKeysTest, SongBaseName) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Song.mid", "song"},
      {"  My Song .MID  ", "my song"},
      {"a.mid.xz", "a"},
      {"a.b.mid", "a.b"},
      {"Song.txt", "song.txt"},
      {".mid", ""},
      {"C:\\Songs\\X.Lyr", "x"},
      {"/music/A/B/Track.KAR", "track"},
      {"dir/sub/", "sub"},
      {"Song.Mid.Nkm.Zst", "song"},
      {"song.midi", "song"},
      {"song.midix", "song.midix"},
      {"\u0E40\u0E1E\u0E25\u0E07.lyr", "\u0E40\u0E1E\u0E25\u0E07"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The brackets make blank inputs visible in a failure message.
    EXPECT_EQ(NormalizeSongBaseName(c.in), c.want) << "input [" << c.in << "]";
  }
}

// Extensions stay here, and "C:" goes even with no separator after it.
TEST(FileKeysTest, FileName) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"A/Song.MID", "song.mid"},
      {" B\\Song.Lyr ", "song.lyr"},
      {"song.midi", "song.midi"},
      {"C:Track.cur", "track.cur"},
      {"  ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeFileName(c.in), c.want) << "input [" << c.in << "]";
  }
}

}  // namespace
}  // namespace marlin
