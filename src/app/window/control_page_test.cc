#include "app/window/control_page.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"

namespace marlin {
namespace {

TEST(ControlPageTest, EmbeddedPageIsTheFileByteForByte) {
  auto file = ReadFileBytes(MARLIN_SOURCE_DIR "/src/app/window/control_page.html");
  ASSERT_TRUE(file.ok()) << file.error().message();
  const std::string_view page = ControlPageHtml();
  ASSERT_EQ(page.size(), file->size());
  EXPECT_TRUE(std::equal(page.begin(), page.end(), file->begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  EXPECT_EQ(kControlPageHtml[page.size()], '\0');
  // Loaded as a C string, so the page itself must hold no NUL.
  EXPECT_EQ(page.find('\0'), std::string_view::npos);
}

// Runs of white space as one space, so that indentation does not count.
std::string CollapseSpace(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  return out;
}

// The header draws the program's icon inline (the page loads nothing): the drawing must be the
// one of the icon file, so that the two never drift apart.
TEST(ControlPageTest, HeaderDrawsTheApplicationIcon) {
  const std::string_view icon(kAppIconSvg, kAppIconSvgSize);
  const size_t from = icon.find("</title>");
  const size_t to = icon.rfind("</svg>");
  ASSERT_NE(from, std::string_view::npos);
  ASSERT_NE(to, std::string_view::npos);
  const std::string drawing = CollapseSpace(icon.substr(from + 8, to - from - 8));
  ASSERT_NE(drawing.find("<defs>"), std::string::npos) << drawing;
  const std::string page = CollapseSpace(ControlPageHtml());
  const size_t logo = page.find("<svg class=\"logo\"");
  ASSERT_NE(logo, std::string::npos);
  EXPECT_EQ(page.find(drawing, logo), page.find('>', logo) + 2) << "the logo is not the icon";
}

}  // namespace
}  // namespace marlin
