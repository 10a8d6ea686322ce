/*
 * Runs ProcessSongGroup, DescribeRejection, GroupFilePaths and CreateFileSource against small
 * files written into a temporary directory. Most tests are tables: each row builds a group of
 * paths, and the loop compares the returned record or error with the row's expectations. File
 * contents matter only for the lyrics and for the sizes, so the other files hold a few arbitrary
 * bytes. An ASSERT that fails inside a loop ends that whole test, leaving the later rows
 * unchecked.
 */
#include "parser/song_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using SongGroupTest = ::marlin::testing::TempDirTest;

// Reduces the record's files to their names, keeping bundle order, so that one comparison checks
// both which files were chosen and their sequence.
std::vector<std::string> Names(const SongMetadata& m) {
  std::vector<std::string> names;
  for (const auto& f : m.files) names.push_back(f.name);
  return names;
}

// Covers the choice of kind and its precedence. Several source names are in upper or mixed case
// while the expected names are lower case, so the table also pins the lowering of names.
TEST_F(SongGroupTest, KindMatrix) {
  const std::string mid = Write("Song.MID", "MThd-bytes");
  const std::string midi = Write("Other.midi", "MThd");
  const std::string lyr = Write("song.lyr", "T\r\nA\r\nK\r\n");
  const std::string cur = Write("SONG.cur", "cc");
  const std::string kar = Write("song.kar", "karaoke");
  const std::string mp3 = Write("song.mp3", "ID3");
  // Rows fill the group by position: base name, .mid, .lyr, .cur, .kar, .mp3, with "" for a file
  // the song lacks. Reordering the fields of SongSourceFiles would silently change what the rows
  // mean. Refused rows stop after the error, and their remaining fields stay empty or zero.
  const struct {
    const char* name;
    SongSourceFiles group;
    std::string error;  // empty when valid
    std::string sub_type;
    std::vector<std::string> files;
    int64_t total;
  } cases[] = {
      {"ncn", {"song", mid, lyr, cur}, "", "NCN", {"song.mid", "song.lyr", "song.cur"}, 10 + 9 + 2},
      {"ncn ignores kar and mp3", {"song", mid, lyr, cur, kar, mp3}, "", "NCN",
       {"song.mid", "song.lyr", "song.cur"}, 21},
      {"kar beats mid", {"song", mid, "", "", kar}, "", "KAR", {"song.kar"}, 7},
      {"plain mid", {"song", mid}, "", "KMID", {"song.mid"}, 10},
      {"midi keeps its name", {"other", midi}, "", "KMID", {"other.midi"}, 4},
      {"mp3", {"song", "", "", "", "", mp3}, "", "MP3", {"song.mp3"}, 3},
      {"only lyr", {"song", mid, lyr, "", kar, mp3}, "incomplete NCN: missing .cur or .lyr or .mid"},
      {"only cur", {"song", "", "", cur}, "incomplete NCN: missing .cur or .lyr or .mid"},
      {"lyr and cur without music", {"song", "", lyr, cur}, "unsupported file format"},
      {"lyr and cur with kar", {"song", "", lyr, cur, kar}, "", "KAR", {"song.kar"}, 7},
      {"nothing", {"cover"}, "unsupported file format"},
      {"missing lyrics file", {"song", mid, root() + "/no.lyr", cur},
       "corrupt lyrics file: open " + root() + "/no.lyr: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ProcessSongGroup(c.group);
    // A refused row has no record to inspect, so the loop moves on before anything dereferences
    // the result.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->code, c.group.base_name);
    EXPECT_EQ(r->type, c.sub_type == "MP3" ? "AUDIO" : "MIDI");
    EXPECT_EQ(r->sub_type, c.sub_type);
    EXPECT_EQ(Names(*r), c.files);
    // Indexing is valid because each accepted row lists at least one file; the first in bundle
    // order gives the record its file name.
    EXPECT_EQ(r->file_name, c.files[0]);
    EXPECT_EQ(r->total_size, c.total);
    // Without lyrics to read, the title falls back to the base name. The concatenation below is
    // empty only if all three texts are.
    if (c.sub_type != "NCN") {
      EXPECT_EQ(r->title, c.group.base_name);
      EXPECT_EQ(r->artist + r->key + r->lyric_title, "");
    }
  }
}

// Lines one to three of the lyrics give title, artist and key; the next three non-blank lines,
// joined by spaces, give the lyric title. With X, "Y Z", W and V after the key, the result is "X Y
// Z W" and V is dropped. The "trimmed" row holds Windows-874 bytes: 0xE0 becomes U+0E40, and the
// 0xA0 after the artist is trimmed as a space.
TEST_F(SongGroupTest, NcnMetadataFromLyrics) {
  const struct {
    const char* name;
    std::string lyrics;
    std::string title, artist, key, lyric_title;
  } cases[] = {
      {"one line", "Only", "Only", "", "", ""},
      {"empty file", "", "", "", "", ""},
      {"trimmed", " \xE0\xBE\xC5\xA7 \r\n\tArtist\xA0\r\n Key \r\n", "\u0E40\u0E1E\u0E25\u0E07",
       "Artist", "Key", ""},
      {"lyric title skips blanks and stops after three",
       "T\r\nA\r\nK\r\n\r\n   \r\nX\r\nY Z\r\n\r\nW\r\nV\r\n", "T", "A", "K", "X Y Z W"},
      {"fewer than three lyric lines", "T\r\nA\r\nK\r\nonly\r\n", "T", "A", "K", "only"},
  };
  const std::string mid = Write("s.mid", "m");
  const std::string cur = Write("s.cur", "c");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SongSourceFiles g{"s", mid, Write("s.lyr", c.lyrics), cur};
    auto r = ProcessSongGroup(g);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->title, c.title);
    EXPECT_EQ(r->artist, c.artist);
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->lyric_title, c.lyric_title);
  }
}

TEST_F(SongGroupTest, CorruptLyricsKeepsItsCause) {
  SongSourceFiles g;
  g.base_name = "s";
  g.mid_path = Write("s.mid", "m");
  g.cur_path = Write("s.cur", "c");
  // The path is set although no file exists there, so the group counts as having lyrics and fails
  // on reading them, not as an incomplete NCN.
  g.lyr_path = root() + "/missing.lyr";
  auto r = ProcessSongGroup(g);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrCorruptLyrics));
  EXPECT_FALSE(r.error().Is(Error("unsupported file format")));
}

// Each way a group is refused, in the words the report of skipped songs gives.
TEST_F(SongGroupTest, RejectionsInWords) {
  const std::string mid = Write("s.mid", "m");
  const std::string lyr = Write("s.lyr", "t");
  const std::string cur = Write("s.cur", "c");
  const std::string kar = Write("s.kar", "k");
  // ROOT stands for the temporary directory, whose path is known only at run time; the loop
  // substitutes it before comparing.
  const struct {
    SongSourceFiles group;
    const char* reason;
  } cases[] = {
      {{.base_name = "s", .lyr_path = lyr}, "lyrics (.lyr) without a cursor file (.cur)"},
      {{.base_name = "s", .mid_path = mid, .cur_path = cur},
       "a cursor file (.cur) without lyrics (.lyr)"},
      {{.base_name = "s", .lyr_path = lyr, .kar_path = kar},
       "lyrics (.lyr) without a cursor file (.cur)"},
      {{.base_name = "s", .lyr_path = lyr, .cur_path = cur},
       "lyrics and cursor files without a MIDI file (.mid)"},
      {{.base_name = "s", .mid_path = mid, .lyr_path = root() + "/gone.lyr", .cur_path = cur},
       "the lyrics file (.lyr) cannot be read: open ROOT/gone.lyr: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto song = ProcessSongGroup(c.group);
    ASSERT_FALSE(song.ok()) << c.reason;
    std::string want = c.reason;
    if (const size_t at = want.find("ROOT"); at != std::string::npos) want.replace(at, 4, root());
    // The error comes from the real refusal of the same group, so the two functions are checked as
    // a pair.
    EXPECT_EQ(DescribeRejection(c.group, song.error()), want);
    EXPECT_FALSE(GroupFilePaths(c.group).empty());
  }
  // Files the group lacks are left out of the list, not returned as empty strings.
  EXPECT_THAT(GroupFilePaths({.base_name = "s", .mid_path = mid, .cur_path = cur}),
              ::testing::ElementsAre(mid, cur));
}

TEST_F(SongGroupTest, FileSources) {
  const std::string path = Write("Track.MIDI", "12345");
  SongFileSource streamed = CreateFileSource(path);
  EXPECT_EQ(streamed.name, "track.midi");
  EXPECT_EQ(streamed.size, 5);

  // A missing file is no error here: the name is still derived from the path and the size is 0.
  SongFileSource gone = CreateFileSource(root() + "/Gone.mid");
  EXPECT_EQ(gone.name, "gone.mid");
  EXPECT_EQ(gone.size, 0);
}

}  // namespace
}  // namespace marlin
