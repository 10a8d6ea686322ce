// The POSIX desktop layer against stand-in programs: shell scripts named chromium, zenity,
// xdg-open and so on, in a folder that PATH holds alone for the test. Each writes down the
// arguments it was started with, then prints and exits as the case wants.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/files.h"
#include "tests/desktop_stand_ins.h"
#include "tests/system_cases.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace testing {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name,
                                                     const std::optional<std::string>& value)
    : name_(std::move(name)), old_(EnvironmentVariable(name_)) {
  SetEnvVar(name_.c_str(), value ? value->c_str() : nullptr);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  SetEnvVar(name_.c_str(), old_ ? old_->c_str() : nullptr);
}

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// One start of a stand-in: the name it was started by, and its arguments after that.
struct Start {
  std::string program;
  std::vector<std::string> args;
};

// The starts the stand-ins wrote to `log`. Each start is a record of NUL-terminated fields: the
// count of its arguments, its name, then the arguments; a record still being written is left out.
std::vector<Start> ReadStarts(const std::string& log) {
  std::vector<Start> starts;
  auto bytes = ReadFileBytes(log);
  if (!bytes.ok()) return starts;
  const std::string text(AsChars(*bytes));
  std::vector<std::string> fields;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    if (end == std::string::npos) break;
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i + 1 < fields.size();) {
    const size_t count = std::stoul(fields[i]);
    if (i + 2 + count > fields.size()) break;
    Start start{fields[i + 1], {}};
    start.args.assign(fields.begin() + static_cast<ptrdiff_t>(i + 2),
                      fields.begin() + static_cast<ptrdiff_t>(i + 2 + count));
    starts.push_back(std::move(start));
    i += 2 + count;
  }
  return starts;
}

// Waits up to ten seconds until `log` holds `count` starts; returns those it holds.
std::vector<Start> WaitForStarts(const std::string& log, size_t count) {
  std::vector<Start> starts;
  for (int i = 0; i < 1000; ++i) {
    starts = ReadStarts(log);
    if (starts.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return starts;
}

// Writes the stand-in `name` into `folder`: a script that appends its start to the log
// MARLIN_STAND_IN_LOG names, then runs `then`. Commands other than the shell's own need their
// full path in `then`: PATH holds the stand-ins alone.
::testing::AssertionResult WriteStandIn(const std::string& folder, const std::string& name,
                                        const std::string& then = "exit 0") {
  const std::string path = folder + "/" + name;
  const std::string script =
      "#!/bin/sh\n"
      "printf '%s\\0' \"$#\" \"${0##*/}\" \"$@\" >> \"$MARLIN_STAND_IN_LOG\"\n" +
      then + "\n";
  if (!MakeFolderTree(folder).ok()) return ::testing::AssertionFailure() << "mkdir " << folder;
  const Status written = WriteFileBytes(path, AsBytes(script));
  if (!written.ok()) return ::testing::AssertionFailure() << written.error().message();
  return SetMode(path, 0755);
}

}  // namespace

StandInBrowser::~StandInBrowser() = default;

void StandInBrowser::Install(const std::string& folder) {
  ASSERT_TRUE(WriteStandIn(folder, "chromium"));
  program_ = folder + "/chromium";
  log_ = folder + "/starts";
  log_variable_.emplace("MARLIN_STAND_IN_LOG", log_);
  path_.emplace("PATH", folder);
}

std::vector<std::vector<std::string>> StandInBrowser::Starts(size_t count) const {
  std::vector<std::vector<std::string>> args;
  for (Start& start : WaitForStarts(log_, count)) args.push_back(std::move(start.args));
  return args;
}

}  // namespace testing

namespace {

using ::marlin::testing::ScopedEnvironmentVariable;
using ::marlin::testing::Start;
using ::marlin::testing::WaitForStarts;
using ::marlin::testing::WriteStandIn;

// A folder of stand-ins that PATH holds alone, and the log they write to.
class DesktopPosixTest : public ::marlin::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bin_ = root() + "/bin";
    log_ = root() + "/starts";
    ASSERT_TRUE(MakeFolder(bin_).ok());
    log_variable_.emplace("MARLIN_STAND_IN_LOG", log_);
    path_.emplace("PATH", bin_);
  }
  void TearDown() override {
    path_.reset();
    log_variable_.reset();
  }

  ::testing::AssertionResult StandIn(const std::string& name, const std::string& then = "exit 0") {
    return WriteStandIn(bin_, name, then);
  }
  std::vector<Start> Starts(size_t count) const { return WaitForStarts(log_, count); }

  std::string bin_;
  std::string log_;

 private:
  std::optional<ScopedEnvironmentVariable> log_variable_;
  std::optional<ScopedEnvironmentVariable> path_;
};

using DesktopBrowserSearchTest = DesktopPosixTest;

TEST_F(DesktopBrowserSearchTest, TakesTheFirstBrowserInItsOrder) {
  const std::string url = "http://127.0.0.1:8123/?token=abc&x=1";
  struct Case {
    const char* name;
    std::vector<const char*> installed;
    std::vector<const char*> not_executable;
    const char* started;  // null: nothing, an error
    bool app_window;
    bool without_profile = false;
  };
  const Case cases[] = {
      {"all of them",
       {"google-chrome-stable", "google-chrome", "chromium-browser", "chromium", "xdg-open"},
       {},
       "chromium",
       true},
      {"chromium-browser before chrome",
       {"google-chrome", "chromium-browser", "xdg-open"},
       {},
       "chromium-browser",
       true},
      {"google-chrome", {"google-chrome-stable", "google-chrome"}, {}, "google-chrome", true},
      {"google-chrome-stable",
       {"google-chrome-stable", "xdg-open"},
       {},
       "google-chrome-stable",
       true},
      {"a chromium that cannot run is passed over",
       {"google-chrome"},
       {"chromium"},
       "google-chrome",
       true},
      {"the default browser", {"xdg-open"}, {"chromium"}, "xdg-open", false},
      // The browser would use the user's own profile.
      {"no profile folder", {"chromium", "xdg-open"}, {}, "xdg-open", false, true},
      {"nothing", {}, {"chromium", "xdg-open"}, nullptr, false},
  };
  size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ToFsPath(bin_));
    ASSERT_TRUE(MakeFolder(bin_).ok());
    for (const char* name : c.installed) ASSERT_TRUE(StandIn(name));
    for (const char* name : c.not_executable) {
      ASSERT_TRUE(StandIn(name));
      ASSERT_TRUE(::marlin::testing::SetMode(bin_ + "/" + name, 0644));
    }

    auto launch = OpenAppWindow(url, c.without_profile ? "" : root() + "/profile", 360, 420);
    if (c.started == nullptr) {
      ASSERT_FALSE(launch.ok());
      EXPECT_EQ(launch.error().message(),
                "no browser to show the window in: neither Chromium, Google Chrome nor xdg-open "
                "is in PATH");
      continue;
    }
    ASSERT_TRUE(launch.ok()) << launch.error().message();
    EXPECT_EQ(launch->app_window, c.app_window);
    EXPECT_EQ(launch->browser,
              c.app_window ? bin_ + "/" + c.started : std::string("the default browser"));
    const auto starts = Starts(++started);
    ASSERT_EQ(starts.size(), started);
    EXPECT_EQ(starts.back().program, c.started);
    if (c.app_window) {
      ASSERT_FALSE(starts.back().args.empty());
      EXPECT_EQ(starts.back().args[0], "--app=" + url);
    } else {
      EXPECT_EQ(starts.back().args, std::vector<std::string>{url});
    }
  }
  // Nothing started twice, and nothing when there was nothing to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Starts(started).size(), started);
}

// The fields of /proc/PID/stat after the program's name: state, parent, process group, session.
std::vector<std::string> StatFields(const std::string& stat) {
  std::vector<std::string> fields;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

TEST_F(DesktopBrowserSearchTest, BrowserRunsInItsOwnSessionAndLeavesNoZombie) {
  // The browser writes down its own /proc entry: its session, and its process id.
  ASSERT_TRUE(StandIn("chromium",
                      "read -r stat < /proc/$$/stat\n"
                      "printf '%s\\n' \"$stat\" > \"$MARLIN_STAND_IN_LOG.stat.part\"\n"
                      "/bin/mv \"$MARLIN_STAND_IN_LOG.stat.part\" "
                      "\"$MARLIN_STAND_IN_LOG.stat\""));
  auto launch = OpenAppWindow("http://127.0.0.1:1/", root() + "/profile", 360, 420);
  ASSERT_TRUE(launch.ok()) << launch.error().message();

  std::string stat;
  for (int i = 0; i < 1000 && stat.empty(); ++i) {
    auto bytes = ReadFileBytes(log_ + ".stat");
    if (bytes.ok()) {
      stat = std::string(AsChars(*bytes));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_FALSE(stat.empty()) << "the browser did not start";
  const pid_t pid = static_cast<pid_t>(std::stol(stat));
  const auto fields = StatFields(stat);
  ASSERT_GE(fields.size(), 4u) << stat;
  // A session of its own: the terminal's Ctrl-C and hang-up do not reach it.
  EXPECT_EQ(fields[3], std::to_string(pid)) << "not the leader of a session of its own";
  EXPECT_NE(fields[3], std::to_string(::getsid(0)));

  // Once it exits, it is waited for: its /proc entry goes instead of staying as a zombie.
  const std::string proc = "/proc/" + std::to_string(pid) + "/stat";
  std::string last;
  for (int i = 0; i < 1000; ++i) {
    auto bytes = ReadFileBytes(proc);
    if (!bytes.ok()) break;
    last = std::string(AsChars(*bytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ReadFileBytes(proc).ok()) << "still there after ten seconds: " << last;
}

using DesktopPickFolderTest = DesktopPosixTest;

constexpr char kTitle[] = "เลือกโฟลเดอร์เพลง - 'songs'";

TEST_F(DesktopPickFolderTest, ZenityTellsTheChoiceOrTheCancel) {
  const std::string start = root() + "/เพลง ลูกทุ่ง";
  ASSERT_TRUE(MakeFolder(start).ok());
  const std::string file = root() + "/a file";
  ASSERT_TRUE(WriteFileBytes(file, AsBytes("x")).ok());
  struct Case {
    const char* name;
    std::string then;
    std::string start;
    std::optional<std::string> filename_arg;  // --filename=..., none when not a folder
    std::optional<std::string> chosen;
    std::string error;  // what the error says, when there is one
  };
  const Case cases[] = {
      {"chosen", "printf '%s\\n' '/srv/โฟลเดอร์ ใหม่/ a '", start, start + "/",
       "/srv/โฟลเดอร์ ใหม่/ a "},
      {"start ending in '/'", "printf '/srv\\n'", start + "/", start + "/", "/srv"},
      {"start is a file", "printf '/srv\\n'", file, std::nullopt, "/srv"},
      {"start is missing", "printf '/srv\\n'", root() + "/missing", std::nullopt, "/srv"},
      {"no start", "printf '/srv\\n'", "", std::nullopt, "/srv"},
      {"cancelled", "exit 1", start, start + "/", std::nullopt},
      {"failed", "echo 'Gtk-WARNING: something' >&2\necho 'cannot open display: :9' >&2\nexit 255",
       start, start + "/", std::nullopt,
       "the folder picker " + bin_ + "/zenity failed (exit status 255): cannot open display: :9"},
      {"killed", "kill -TERM $$", start, start + "/", std::nullopt,
       "the folder picker " + bin_ + "/zenity failed (killed by signal 15)"},
  };
  ASSERT_TRUE(StandIn("kdialog", "exit 3"));  // never used while zenity is there
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StandIn("zenity", c.then));
    auto picked = PickFolder(kTitle, c.start);
    if (!c.error.empty()) {
      ASSERT_FALSE(picked.ok());
      EXPECT_EQ(picked.error().message(), c.error);
    } else {
      ASSERT_TRUE(picked.ok()) << picked.error().message();
      EXPECT_EQ(*picked, c.chosen);
    }
    std::vector<std::string> expected = {"--file-selection", "--directory",
                                         std::string("--title=") + kTitle};
    if (c.filename_arg) expected.push_back("--filename=" + *c.filename_arg);
    const auto starts = Starts(++count);
    ASSERT_EQ(starts.size(), count);
    EXPECT_EQ(starts.back().program, "zenity");
    EXPECT_EQ(starts.back().args, expected);
  }
}

TEST_F(DesktopPickFolderTest, KdialogWithoutZenity) {
  const std::string start = root() + "/เพลง";
  ASSERT_TRUE(MakeFolder(start).ok());
  struct Case {
    const char* name;
    std::string then;
    std::string start;
    std::vector<std::string> args;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"chosen",
       "printf '%s\\n' '/home/ผู้ใช้/เพลง'",
       start,
       {"--getexistingdirectory", start, "--title", kTitle},
       "/home/ผู้ใช้/เพลง"},
      {"no start",
       "printf '/x\\n'",
       root() + "/missing",
       {"--getexistingdirectory", "--title", kTitle},
       "/x"},
      {"cancelled",
       "exit 1",
       start,
       {"--getexistingdirectory", start, "--title", kTitle},
       std::nullopt},
  };
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StandIn("kdialog", c.then));
    auto picked = PickFolder(kTitle, c.start);
    ASSERT_TRUE(picked.ok()) << picked.error().message();
    EXPECT_EQ(*picked, c.chosen);
    const auto starts = Starts(++count);
    ASSERT_EQ(starts.size(), count);
    EXPECT_EQ(starts.back().program, "kdialog");
    EXPECT_EQ(starts.back().args, c.args);
  }
}

TEST_F(DesktopPickFolderTest, NoPickerInstalled) {
  auto picked = PickFolder(kTitle, root());
  ASSERT_FALSE(picked.ok());
  EXPECT_EQ(picked.error().message(),
            "no folder picker is installed (zenity or kdialog): type the folder's path");
}

using DesktopOpenTest = DesktopPosixTest;

TEST_F(DesktopOpenTest, XdgOpenGetsThePathAndItsStatusCounts) {
  const std::string path = root() + "/ส่วน 1 & 'two'.zip";
  struct Case {
    const char* name;
    std::string then;
    std::string failure;
  };
  const Case cases[] = {
      {"opened", "exit 0", ""},
      {"missing file", "echo \"xdg-open: file '$1' does not exist\" >&2\nexit 2",
       "cannot open " + path + ": xdg-open failed (exit status 2): xdg-open: file '" + path +
           "' does not exist"},
      {"no handler", "exit 3", "cannot open " + path + ": xdg-open failed (exit status 3)"},
  };
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StandIn("xdg-open", c.then));
    EXPECT_EQ(OpenWithDesktop(path), c.failure);
    const auto starts = Starts(++count);
    ASSERT_EQ(starts.size(), count);
    EXPECT_EQ(starts.back().args, std::vector<std::string>{path});
  }
}

TEST_F(DesktopOpenTest, NoXdgOpen) {
  EXPECT_EQ(OpenWithDesktop("/srv/a"), "cannot open /srv/a: xdg-open is not in PATH");
}

TEST_F(DesktopOpenTest, XdgOpenThatStaysIsLeftRunningWithItsOutputRead) {
  // Without a desktop, xdg-open may run the file manager in its own place and stay until that
  // is closed. It is taken as started after a while, and what it writes later still has a
  // reader: this one dies of SIGPIPE otherwise, and never writes its mark.
  ASSERT_TRUE(StandIn("xdg-open",
                      "/bin/sleep 6\n"
                      "i=0; while [ $i -lt 2000 ]; do echo 'a warning' >&2; "
                      "i=$((i+1)); done\n"
                      ": > \"$MARLIN_STAND_IN_LOG.done\""));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(OpenWithDesktop(root()), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6))
      << "waited for xdg-open to end";
  bool done = false;
  for (int i = 0; i < 2000 && !done; ++i) {
    done = StatPath(log_ + ".done").ok();
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(done) << "xdg-open could not write once it was left running";
}

}  // namespace
}  // namespace marlin
