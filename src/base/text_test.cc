/*
 * Checks the text helpers mostly through tables of inputs and wanted outputs, with failure
 * messages that show the input. The tables put invalid, truncated and multi-byte sequences beside
 * plain ASCII, since that is where byte positions and character boundaries part.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace marlin {
namespace {

TEST(TextTest, TrimUnicodeSpace) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\r\n", "x"},
      {"\u00A0\u3000title\u2029\u0085", "title"},
      {"\u200Bz", "\u200Bz"},  // zero-width space is not white space
      {"\u0E01\u0E02 ", "\u0E01\u0E02"},
      {"\xFF a \xFE", "\xFF a \xFE"},  // invalid bytes are not trimmed and not dropped
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << "input [" << c.in << "]";
  }
}

TEST(TextTest, ToLowerUnicode) {
  // The invalid-byte row splits its literals because a hex escape takes in every hex digit that
  // follows, and 'B' is one.
  const struct {
    std::string in, want;
  } cases[] = {
      {"Song.MID", "song.mid"},
      {"ÄÖÜ ÉCOLE", "äöü école"},
      {"ΑΒΓ", "αβγ"},
      {"\u0E40\u0E1E\u0E25\u0E07", "\u0E40\u0E1E\u0E25\u0E07"},  // Thai has no case
      {"A\xFF" "B", "a\xFF" "b"},                                  // invalid byte kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerUnicode(c.in), c.want) << "input [" << c.in << "]";
  }
}

TEST(TextTest, GroupThousands) {
  EXPECT_EQ(GroupThousands(0), "0");
  EXPECT_EQ(GroupThousands(999), "999");
  EXPECT_EQ(GroupThousands(1000), "1,000");
  EXPECT_EQ(GroupThousands(1234567), "1,234,567");
  // The sign must not count as a digit when the groups are formed.
  EXPECT_EQ(GroupThousands(-1234), "-1,234");
}

TEST(TextTest, ToValidUtf8) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"ทะเล", "ทะเล"},
      {"\xff.kar", "\uFFFD.kar"},
      {"a\xe0\xb8", "a\uFFFD\uFFFD"},          // a Thai character cut short
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong "/"
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in), c.want) << c.in;
    // Ties the two functions together: a text is valid exactly when the replacement leaves it
    // unchanged.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want) << c.in;
  }
}

TEST(TextTest, CutUtf8NeverSplitsACharacter) {
  // The limits 11 and 9 both give nine bytes, while 2 gives an empty text because the first
  // character needs three. With a leading "a", 4 bytes hold it and one whole Thai character.
  const std::string thai = "ทะเล";  // four characters of three bytes
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"}, {"abc", 2, "ab"}, {thai, 12, thai}, {thai, 11, "ทะเ"},
      {thai, 9, "ทะเ"},  {thai, 2, ""},    {"a" + thai, 4, "aท"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(TextTest, EscapeControlCharacters) {
  // The row with the NUL byte passes an explicit length of 3, as a string built from a plain
  // literal would end at the NUL.
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain ทะเล", "plain ทะเล"},
      {"a\nb", "a\\nb"},
      {"\r\t", "\\r\\t"},
      {std::string("\0\x1b\x7f", 3), "\\x00\\x1b\\x7f"},
      {"x.kar\n[12:00:00] 🎉 SUCCESS!", "x.kar\\n[12:00:00] 🎉 SUCCESS!"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace marlin
