#include "app/window/control_page.h"

#include <gtest/gtest.h>

#include "base/file_util.h"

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

}  // namespace
}  // namespace marlin
