// What the desktop layer promises on every system: the browser it starts receives each argument
// whole, whatever the URL and the profile's path hold, and the browser profile's folder follows
// the user's cache folder. The rest, which differs between systems, is in desktop_posix_test.cc
// and desktop_windows_test.cc.
#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/desktop_stand_ins.h"
#include "tests/system_cases.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using ::marlin::testing::kOnWindows;
using ::marlin::testing::ScopedEnvironmentVariable;
using ::marlin::testing::StandInBrowser;

using DesktopAppWindowTest = ::marlin::testing::TempDirTest;

// `path` as the system writes it: Windows programs take '\' between the elements.
std::string SystemPath(std::string path) {
  if (kOnWindows) std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

TEST_F(DesktopAppWindowTest, BrowserGetsEachArgumentWhole) {
  StandInBrowser browser;
  ASSERT_NO_FATAL_FAILURE(browser.Install(root() + "/browser"));
  if (::testing::Test::IsSkipped()) return;

  // Addresses and profile folders with what a shell or a command line would split or change:
  // spaces, '&', quotes, backslashes before a quote and at the end, '$' and Thai letters.
  struct Case {
    const char* name;
    std::string url;
    std::string profile;
  };
  const Case cases[] = {
      {"plain", "http://127.0.0.1:8123/", root() + "/profile"},
      {"query", "http://127.0.0.1:8123/?token=a1b2&x=1 2;3|4", root() + "/my profile"},
      {"quotes and backslashes", "http://127.0.0.1:8123/a\"b\\\"c\\", root() + "/pro file/"},
      {"thai", "http://127.0.0.1:8123/เพลง ไทย?ชื่อ=ลูกทุ่ง#ท้าย", root() + "/โปรไฟล์ ของฉัน"},
      {"shell words", "http://127.0.0.1:8123/$(id)`id`*?'x'", root() + "/$HOME 'q'"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto launch = OpenAppWindow(c.url, c.profile, 360, 420);
    ASSERT_TRUE(launch.ok()) << launch.error().message();
    EXPECT_TRUE(launch->app_window);
    EXPECT_EQ(launch->browser, browser.program());

    std::vector<std::string> expected = {
        "--app=" + c.url, "--window-size=360,420",      "--user-data-dir=" + SystemPath(c.profile),
        "--no-first-run", "--no-default-browser-check",
    };
    // Chromium refuses to run as root with its sandbox; it is kept everywhere else.
    if (::marlin::testing::RunsAsSuperUser()) expected.push_back("--no-sandbox");
    const auto starts = browser.Starts(i + 1);
    ASSERT_EQ(starts.size(), i + 1) << "the browser did not start";
    EXPECT_EQ(starts[i], expected);
  }
}

// The environment variables the profile's folder is found from on this system.
#ifdef _WIN32
constexpr char kCacheVariable[] = "LOCALAPPDATA";
constexpr char kHomeSubfolder[] = "/AppData/Local";
#else
constexpr char kCacheVariable[] = "XDG_CACHE_HOME";
constexpr char kHomeSubfolder[] = "/.cache";
#endif

TEST(DesktopProfileFolderTest, FollowsTheUsersCacheFolder) {
  const std::string home = kOnWindows ? "C:/Users/ผู้ใช้" : "/home/ผู้ใช้";
  const std::string cache = kOnWindows ? "D:/แคช" : "/var/cache/แคช";
  struct Case {
    const char* name;
    std::optional<std::string> cache;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"cache folder set", cache, home, cache + "/marlin-bundler/browser"},
      {"cache folder unset", std::nullopt, home, home + kHomeSubfolder + "/marlin-bundler/browser"},
      {"cache folder empty", "", home, home + kHomeSubfolder + "/marlin-bundler/browser"},
#ifndef _WIN32
      // The cache folder must be absolute; a relative one would move with the working folder.
      {"cache folder relative", "cache", home, home + "/.cache/marlin-bundler/browser"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironmentVariable cache_variable(kCacheVariable, c.cache);
    ScopedEnvironmentVariable home_variable(::marlin::testing::kHomeVariable, c.home);
    EXPECT_EQ(BrowserProfileFolder(), c.expected);
  }
}

}  // namespace
}  // namespace marlin
