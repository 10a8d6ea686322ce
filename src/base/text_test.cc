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

}  // namespace
}  // namespace marlin
