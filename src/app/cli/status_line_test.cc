#include "app/cli/status_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "base/text.h"
#include "tests/system_cases.h"

namespace marlin {
namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kErase = "\x1b[K";

TEST(StatusLineTest, DisplayWidth) {
  const struct {
    std::string text;
    int want;
  } cases[] = {
      {"", 0},
      {"Packing 12/40", 13},
      {"กี่", 1},   // consonant, vowel mark, tone mark
      {"น้ำ", 2},  // SARA AM takes a column of its own
      {"ที่นี่ครั้ง", 5},
      {"e\u0301", 1},         // combining acute
      {"a\u200Bb\u200D", 2},  // zero-width space and joiner
      {"中文", 4},
      {"カラオケ", 8},
      {"ｶﾗｵｹ", 4},  // halfwidth katakana
      {"한국어", 6},
      {"\U00020000", 2},  // CJK extension B
      {"🎤🎶", 4},
      {"✅✓", 3},       // an emoji and a plain check mark
      {"❤\uFE0F", 1},  // variation selector adds nothing
      {"·…", 2},
      {"\n\t\x1b\x7f\u0085", 0},  // control characters
      {"\xff", 1},                // invalid bytes: one replacement glyph each
      {"a\xe0\xb8", 3},           // a Thai character cut short
      {"\xc0\xaf", 2},            // overlong "/"
      {"\xed\xa0\x80", 3},        // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.want) << "[" << c.text << "]";
}

TEST(StatusLineTest, FitToWidth) {
  const struct {
    std::string text;
    int columns;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {"abc", 1, "…"},
      {"abc", 0, ""},
      {"abc", -4, ""},
      {"กี่ครั้ง", 4, "กี่ครั้ง"},  // four columns of eight characters
      {"กี่ครั้งแล้ว", 3, "กี่ค…"},
      {"กี่ครั้งแล้ว", 4, "กี่ครั้…"},  // both marks stay on ร
      {"กี่ครั้งแล้ว", 5, "กี่ครั้ง…"},
      {"น้ำตา", 3, "น้ำ…"},
      {"น้ำตา", 2, "…"},      // "น้ำ" is two columns and is not split
      {"中文歌", 4, "中…"},  // a wide character that does not fit is left out
      {"中文歌", 5, "中文…"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301…"},
      {"a\xff-\xfe-", 3, "a\xff…"},  // an invalid byte is one column
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitToWidth(c.text, c.columns), c.want) << "[" << c.text << "] to " << c.columns;
  }
}

// Marks that must never start the text left over after a cut.
bool IsMark(char32_t c) {
  return c == 0x0E31 || c == 0x0E33 || (c >= 0x0E34 && c <= 0x0E3A) ||
         (c >= 0x0E47 && c <= 0x0E4E) || c == 0xFE0F || c == 0x0301;
}

TEST(StatusLineTest, FitToWidthAtEveryWidth) {
  const std::string texts[] = {
      "ฉันชอบร้องเพลงน้ำตาแสงไต้ที่นี่กี่ครั้งก็ไม่เบื่อเลย",
      "🎤🎶 คาราโอเกะ 中文歌 ✅ カラオケ 한국어 ❤\uFE0F e\u0301!",
  };
  for (const std::string& text : texts) {
    const int full = DisplayWidth(text);
    for (int columns = -1; columns <= full + 1; ++columns) {
      SCOPED_TRACE(::testing::Message() << "[" << text << "] to " << columns);
      const std::string got = FitToWidth(text, columns);
      if (columns >= full) {
        EXPECT_EQ(got, text);
        continue;
      }
      if (columns <= 0) {
        EXPECT_EQ(got, "");
        continue;
      }
      EXPECT_LE(DisplayWidth(got), columns);
      // At most one column is lost to a wide character that did not fit.
      EXPECT_GE(DisplayWidth(got), columns - 1);
      ASSERT_THAT(got, ::testing::EndsWith(kEllipsis));
      const std::string kept = got.substr(0, got.size() - kEllipsis.size());
      ASSERT_TRUE(text.starts_with(kept));
      EXPECT_EQ(ToValidUtf8(kept), kept);
      char32_t next;
      ASSERT_GT(DecodeUtf8(text, kept.size(), next), 0u);
      EXPECT_FALSE(IsMark(next)) << "cut before U+" << std::hex << static_cast<uint32_t>(next);
    }
  }
}

TEST(StatusLineTest, FormatProgressLine) {
  constexpr int64_t kMiB = 1 << 20;
  // Plain fields, made into a snapshot in the loop (a table of structs holding strings trips a
  // false "may be used uninitialized" in GCC 12's optimised builds).
  const struct {
    const char* name;
    const char* phase;
    int64_t songs_done, songs_total, parts_finished, bytes_done, bytes_total;
    double elapsed_seconds;
    const char* want;
  } cases[] = {
      {"nothing counted yet", "Scanning", 0, 0, 0, 0, 0, 0, "Scanning"},
      {"no total yet", "Scanning", 1234567, 0, 0, 0, 0, 0, "Scanning 1,234,567 songs"},
      {"groups while validating", "Validating", 12, 3400, 0, 0, 0, 0, "Validating 12/3,400 songs"},
      {"no rate in the first second", "Packing", 0, 5000, 0, 3 * kMiB / 2, 100 * kMiB, 0.5,
       "Packing 0/5,000 songs · 1.5 MB read"},
      // Songs alone would say one song in a hundred is left: nearly done. Nine tenths of the
      // bytes are in the last song, so 90 s are left at 10 s per GiB.
      {"one large song left", "Packing", 99, 100, 1, 1024 * kMiB, 10240 * kMiB, 10,
       "Packing 99/100 songs · 1 part done · 1,024.0 MB at 102.4 MB/s · 1m 30s left"},
      {"byte total not known", "Packing", 10, 0, 2, 100 * kMiB, 0, 4,
       "Packing 10 songs · 2 parts done · 100.0 MB at 25.0 MB/s"},
      {"finished", "Packing", 5000, 5000, 3, 2048 * kMiB, 2048 * kMiB, 20,
       "Packing 5,000/5,000 songs · 3 parts done · 2,048.0 MB at 102.4 MB/s"},
      {"no bytes read in a second", "Packing", 0, 10, 0, 0, 100 * kMiB, 3, "Packing 0/10 songs"},
  };
  for (const auto& c : cases) {
    ProgressSnapshot s;
    s.phase = c.phase;
    s.songs_done = c.songs_done;
    s.songs_total = c.songs_total;
    s.parts_finished = c.parts_finished;
    s.bytes_done = c.bytes_done;
    s.bytes_total = c.bytes_total;
    s.elapsed_seconds = c.elapsed_seconds;
    EXPECT_EQ(FormatProgressLine(s), c.want) << c.name;
  }
}

TEST(StatusLineTest, TimeLeftIsRounded) {
  constexpr int64_t kMiB = 1 << 20;
  const struct {
    double seconds;  // at 1 MB/s
    const char* want;
  } cases[] = {
      {0.2, "1s left"},     {5, "5s left"},       {59.4, "59s left"},
      {59.6, "1m 0s left"}, {83, "1m 23s left"},  {3599.6, "1h 0m left"},
      {7500, "2h 5m left"}, {7529, "2h 5m left"}, {7531, "2h 6m left"},
  };
  for (const auto& c : cases) {
    ProgressSnapshot s{"Packing"};
    s.bytes_done = 10 * kMiB;
    s.elapsed_seconds = 10;
    s.bytes_total = s.bytes_done + static_cast<int64_t>(c.seconds * kMiB);
    EXPECT_THAT(FormatProgressLine(s), ::testing::EndsWith(std::string(" · ") + c.want))
        << c.seconds;
  }
}

// A status line writing to a pipe (a file on Windows): neither is a terminal.
class StatusLinePipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(output_.Open()); }
  std::string Written() { return output_.Take(); }
  int fd() const { return output_.fd(); }

  ::marlin::testing::WrittenOutput output_;
};

TEST_F(StatusLinePipeTest, ShowClearRedraw) {
  {
    StatusLine line(fd(), 10);
    line.Clear();
    line.Redraw();
    EXPECT_EQ(Written(), "") << "nothing to clear or draw yet";

    line.Show("Scanning");
    EXPECT_EQ(Written(), "\rScanning\x1b[K");
    line.Show("Packing 12/400 songs");
    EXPECT_EQ(Written(), "\rPacking …\x1b[K") << "cut to one column less than the width";
    line.Clear();
    EXPECT_EQ(Written(), "\r\x1b[K");
    line.Clear();
    EXPECT_EQ(Written(), "") << "already cleared";
    line.Redraw();
    EXPECT_EQ(Written(), "\rPacking …\x1b[K");
    line.Show("");
    EXPECT_EQ(Written(), "\r\x1b[K");
    line.Redraw();
    EXPECT_EQ(Written(), "");
    line.Show("x");
    EXPECT_EQ(Written(), "\rx\x1b[K");
  }
  EXPECT_EQ(Written(), "\r\x1b[K") << "the destructor clears a shown line";
}

TEST_F(StatusLinePipeTest, DestructorLeavesAClearedLineAlone) {
  {
    StatusLine line(fd(), 10);
    line.Show("a");
    line.Clear();
    EXPECT_EQ(Written(), "\ra\x1b[K\r\x1b[K");
  }
  EXPECT_EQ(Written(), "");
}

TEST_F(StatusLinePipeTest, TextCannotLeaveTheLine) {
  StatusLine line(fd(), 40);
  line.Show("a\nb\rc\x1b[2Jd\xff");
  EXPECT_EQ(Written(), "\ra b c [2Jd\uFFFD\x1b[K");
}

TEST_F(StatusLinePipeTest, NothingIsDrawnOnAPipeWithoutAFixedWidth) {
  StatusLine line(fd());
  line.Show("Packing");
  line.Clear();
  line.Redraw();
  EXPECT_EQ(Written(), "");
}

TEST(StatusLineTerminalTest, FollowsTheTerminalWidth) {
  MARLIN_SKIP_ON_WINDOWS("a terminal's width is set through a pseudo-terminal, which Windows "
                         "has not; the console's width comes from the console itself");
  ::marlin::testing::PseudoTerminal tty;
  ASSERT_NO_FATAL_FAILURE(tty.Open());
  const std::string text = "Packing กี่ครั้ง 中文 🎤 " + std::string(60, '.');
  StatusLine line(tty.terminal_fd());
  for (const int columns : {20, 33}) {
    SCOPED_TRACE(columns);
    ASSERT_NO_FATAL_FAILURE(tty.SetColumns(static_cast<unsigned short>(columns)));
    if (columns == 20) {
      line.Show(text);
    } else {
      line.Redraw();  // a resize is seen at the next draw
    }
    const std::string drawn = tty.ReadUntil(kErase);
    ASSERT_TRUE(drawn.starts_with("\r") && drawn.ends_with(kErase)) << drawn;
    const std::string shown = drawn.substr(1, drawn.size() - 1 - kErase.size());
    EXPECT_EQ(DisplayWidth(shown), columns - 1) << shown;
    EXPECT_THAT(shown, ::testing::EndsWith(kEllipsis));
  }
  line.Clear();
  EXPECT_EQ(tty.ReadUntil(kErase), "\r\x1b[K");
}

}  // namespace
}  // namespace marlin
