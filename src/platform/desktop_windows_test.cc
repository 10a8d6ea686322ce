// The Windows desktop layer under Windows or Wine, against stand_in_browser.exe (built beside
// the test program), which writes down the command line it was started with: placed where Edge
// or Chrome is looked for, or made the program that opens a kind of file. What the tests put in
// the registry is under this user's key and removed after; a test that would change what the
// user has there, or start a browser that is really installed, is skipped instead.
#include "platform/windows_util.h"
// After <windows.h>, which <shellapi.h> needs.
#include <gtest/gtest.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/files.h"
#include "tests/desktop_stand_ins.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace testing {
namespace {

std::wstring Wide(const std::string& text) {
  std::wstring wide;
  EXPECT_TRUE(windows::Widen(text, wide)) << "not UTF-8: " << text;
  return wide;
}

// `path` with '\' between its elements, as Windows programs and the registry take it.
std::wstring SystemPath(const std::string& path) {
  std::wstring wide = Wide(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

// `path` with '/' between its elements, as the program writes paths.
std::string ProgramPath(const std::string& path) { return windows::ProgramPath(SystemPath(path)); }

// stand_in_browser.exe, beside this test program.
std::string StandInProgram() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return {};
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  self.resize(self.find_last_of(L"\\/") + 1);
  return windows::ProgramPath(self + L"stand_in_browser.exe");
}

// Puts a copy of the stand-in at `path`, making its folders.
::testing::AssertionResult CopyStandIn(const std::string& path) {
  auto bytes = ReadFileBytes(StandInProgram());
  if (!bytes.ok()) {
    return ::testing::AssertionFailure() << "the stand-in browser: " << bytes.error().message();
  }
  const std::string folder = path.substr(0, path.find_last_of('/'));
  if (const Status made = MakeFolderTree(folder); !made.ok()) {
    return ::testing::AssertionFailure() << made.error().message();
  }
  if (const Status written = WriteFileBytes(path, *bytes); !written.ok()) {
    return ::testing::AssertionFailure() << written.error().message();
  }
  return ::testing::AssertionSuccess();
}

constexpr wchar_t kAppPaths[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

bool KeyExists(HKEY root, const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

// Sets the default value of `key` (made when missing) to the text `value`.
::testing::AssertionResult SetDefaultValue(HKEY root, const std::wstring& key,
                                           const std::wstring& value) {
  const LONG rc = RegSetKeyValueW(root, key.c_str(), nullptr, REG_SZ, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "RegSetKeyValue: error " << rc;
}

// A key this test made, removed with everything below it when it goes away.
class ScopedKey {
 public:
  ScopedKey(HKEY root, std::wstring key) : root_(root), key_(std::move(key)) {}
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  ~ScopedKey() { RegDeleteTreeW(root_, key_.c_str()); }

 private:
  HKEY root_;
  std::wstring key_;
};

// The command lines written to `log` by the stand-in, each split as the browsers split theirs
// (CommandLineToArgvW), its program first. A line still being written is left out.
std::vector<std::vector<std::string>> ReadCommandLines(const std::string& log) {
  std::vector<std::vector<std::string>> lines;
  auto bytes = ReadFileBytes(log);
  if (!bytes.ok()) return lines;
  const std::string text(AsChars(*bytes));
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(Wide(text.substr(at, end - at)).c_str(), &count);
    std::vector<std::string> args;
    for (int i = 0; argv != nullptr && i < count; ++i) args.push_back(windows::Narrow(argv[i]));
    if (argv != nullptr) LocalFree(argv);
    lines.push_back(std::move(args));
    at = end + 1;
  }
  return lines;
}

// Waits up to ten seconds until `log` holds `count` command lines; returns those it holds.
std::vector<std::vector<std::string>> WaitForCommandLines(const std::string& log, size_t count) {
  std::vector<std::vector<std::string>> lines;
  for (int i = 0; i < 1000; ++i) {
    lines = ReadCommandLines(log);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

}  // namespace

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name,
                                                     const std::optional<std::string>& value)
    : name_(std::move(name)), old_(EnvironmentVariable(name_)) {
  EXPECT_TRUE(SetEnvironmentVariableW(Wide(name_).c_str(), value ? Wide(*value).c_str() : nullptr));
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  SetEnvironmentVariableW(Wide(name_).c_str(), old_ ? Wide(*old_).c_str() : nullptr);
}

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const std::wstring wide_name = Wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(0);
    const DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) return windows::Narrow(std::wstring_view(value.data(), n));
    value.resize(n);
  }
}

StandInBrowser::~StandInBrowser() {
  if (registered_) {
    RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(kAppPaths) + L"msedge.exe").c_str());
  }
}

void StandInBrowser::Install(const std::string& folder) {
  const std::wstring key = std::wstring(kAppPaths) + L"msedge.exe";
  if (KeyExists(HKEY_CURRENT_USER, key)) {
    GTEST_SKIP() << "msedge.exe is registered for this user; the test would change that";
  }
  program_ = ProgramPath(folder + "/msedge.exe");
  ASSERT_TRUE(CopyStandIn(program_));
  log_ = folder + "/starts.log";
  log_variable_.emplace("MARLIN_STAND_IN_LOG", log_);
  ASSERT_TRUE(SetDefaultValue(HKEY_CURRENT_USER, key, SystemPath(program_)));
  registered_ = true;
}

std::vector<std::vector<std::string>> StandInBrowser::Starts(size_t count) const {
  std::vector<std::vector<std::string>> starts;
  for (auto& line : WaitForCommandLines(log_, count)) {
    if (!line.empty()) line.erase(line.begin());
    starts.push_back(std::move(line));
  }
  return starts;
}

}  // namespace testing

namespace {

using ::marlin::testing::CopyStandIn;
using ::marlin::testing::kAppPaths;
using ::marlin::testing::KeyExists;
using ::marlin::testing::ScopedEnvironmentVariable;
using ::marlin::testing::ScopedKey;
using ::marlin::testing::SetDefaultValue;
using ::marlin::testing::SystemPath;
using ::marlin::testing::WaitForCommandLines;

using DesktopBrowserSearchTest = ::marlin::testing::TempDirTest;

TEST_F(DesktopBrowserSearchTest, EdgeThenChromeFromAppPathsThenInstallFolders) {
  for (const wchar_t* program : {L"msedge.exe", L"chrome.exe"}) {
    const std::wstring key = std::wstring(kAppPaths) + program;
    if (KeyExists(HKEY_LOCAL_MACHINE, key) || KeyExists(HKEY_CURRENT_USER, key)) {
      GTEST_SKIP() << "a browser is registered on this machine: the cases would start it";
    }
  }
  // The install folders are made here, in folders with Thai names.
  const std::string x86 = root() + "/โปรแกรม (x86)";
  const std::string programs = root() + "/โปรแกรม";
  const std::string local = root() + "/ข้อมูล local";
  // As the system sets them, with '\' between the elements.
  ScopedEnvironmentVariable x86_variable("ProgramFiles(x86)", windows::Narrow(SystemPath(x86)));
  ScopedEnvironmentVariable programs_variable("ProgramFiles",
                                              windows::Narrow(SystemPath(programs)));
  ScopedEnvironmentVariable local_variable("LOCALAPPDATA", windows::Narrow(SystemPath(local)));
  const std::string log = root() + "/starts.log";
  ScopedEnvironmentVariable log_variable("MARLIN_STAND_IN_LOG", log);
  const std::string edge = "/Microsoft/Edge/Application/msedge.exe";
  const std::string chrome = "/Google/Chrome/Application/chrome.exe";
  const std::string elsewhere = root() + "/อื่น/chrome.exe";

  struct Case {
    const char* name;
    std::vector<std::string> installed;
    std::optional<std::string> registered_edge;    // this user's App Paths value for msedge.exe
    std::optional<std::string> registered_chrome;  // and for chrome.exe
    std::string started;
  };
  const Case cases[] = {
      {"edge for this user", {local + edge}, std::nullopt, std::nullopt, local + edge},
      {"chrome for this user", {local + chrome}, std::nullopt, std::nullopt, local + chrome},
      {"edge before chrome",
       {local + chrome, programs + edge},
       std::nullopt,
       std::nullopt,
       programs + edge},
      {"program files (x86) first",
       {local + edge, programs + edge, x86 + edge},
       std::nullopt,
       std::nullopt,
       x86 + edge},
      {"app paths before the folders",
       {programs + chrome, elsewhere},
       std::nullopt,
       "\"" + elsewhere + "\"",
       elsewhere},
      {"a registered edge that is gone",
       {x86 + chrome},
       root() + "/gone/msedge.exe",
       std::nullopt,
       x86 + chrome},
  };
  const std::string url = "http://127.0.0.1:8123/เพลง?token=a&b=1";
  const std::string profile = local + "/marlin-bundler/browser";
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ToFsPath(x86));
    std::filesystem::remove_all(ToFsPath(programs));
    std::filesystem::remove_all(ToFsPath(local));
    for (const std::string& path : c.installed) ASSERT_TRUE(CopyStandIn(path));
    std::optional<ScopedKey> edge_key, chrome_key;
    if (c.registered_edge) {
      const std::wstring key = std::wstring(kAppPaths) + L"msedge.exe";
      edge_key.emplace(HKEY_CURRENT_USER, key);
      ASSERT_TRUE(SetDefaultValue(HKEY_CURRENT_USER, key, SystemPath(*c.registered_edge)));
    }
    if (c.registered_chrome) {
      const std::wstring key = std::wstring(kAppPaths) + L"chrome.exe";
      chrome_key.emplace(HKEY_CURRENT_USER, key);
      ASSERT_TRUE(SetDefaultValue(HKEY_CURRENT_USER, key, SystemPath(*c.registered_chrome)));
    }

    auto launch = OpenAppWindow(url, profile, 360, 420);
    ASSERT_TRUE(launch.ok()) << launch.error().message();
    EXPECT_TRUE(launch->app_window);
    EXPECT_EQ(launch->browser, ::marlin::testing::ProgramPath(c.started));
    const auto lines = WaitForCommandLines(log, ++count);
    ASSERT_EQ(lines.size(), count) << "the browser did not start";
    const std::vector<std::string> expected = {
        windows::Narrow(SystemPath(c.started)),
        "--app=" + url,
        "--window-size=360,420",
        windows::Narrow(L"--user-data-dir=" + SystemPath(profile)),
        "--no-first-run",
        "--no-default-browser-check",
    };
    EXPECT_EQ(lines.back(), expected);
  }
}

// The text on the clipboard, or nullopt when there is none or it cannot be read.
std::optional<std::string> ClipboardText() {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::string> text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
    if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data)); chars != nullptr) {
      text = windows::Narrow(chars);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

TEST(DesktopClipboardTest, TextComesBackWithWindowsLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"thai", "เพลงลูกทุ่ง \"ชุด 1\"", "เพลงลูกทุ่ง \"ชุด 1\""},
      {"lines", "C:/เพลง/a.zip\nC:/เพลง/b.zip\r\nend\n",
       "C:/เพลง/a.zip\r\nC:/เพลง/b.zip\r\nend\r\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = CopyTextToClipboard(c.text);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(ClipboardText(), c.expected);
  }
  EXPECT_EQ(CopyTextToClipboard("a\xff"), "cannot copy the text: it is not valid UTF-8");
  EXPECT_EQ(ClipboardText(), "") << "what was there stays";
}

using DesktopOpenTest = ::marlin::testing::TempDirTest;

// Whether this runs under Wine, whose ntdll has functions of its own.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(DesktopOpenTest, OpensWithTheProgramChosenForTheFile) {
  // Files ending in .marlinstandin are opened by the stand-in. On Windows the file type is
  // registered for this user. Wine's shell reads the machine's classes only, which anybody may
  // change there.
  const HKEY root_key = UnderWine() ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER;
  const std::wstring classes = UnderWine() ? L"" : L"Software\\Classes\\";
  const std::wstring extension = classes + L".marlinstandin";
  const std::wstring kind = classes + L"MarlinBundler.StandIn";
  if (KeyExists(root_key, extension) || KeyExists(root_key, kind)) {
    GTEST_SKIP() << "the test's file type is registered already";
  }
  const std::string program = root() + "/opener/stand_in.exe";
  ASSERT_TRUE(CopyStandIn(program));
  ScopedKey extension_key(root_key, extension);
  ScopedKey kind_key(root_key, kind);
  ASSERT_TRUE(SetDefaultValue(root_key, extension, L"MarlinBundler.StandIn"));
  ASSERT_TRUE(SetDefaultValue(root_key, kind + L"\\shell\\open\\command",
                              L"\"" + SystemPath(program) + L"\" \"%1\""));
  const std::string log = root() + "/starts.log";
  ScopedEnvironmentVariable log_variable("MARLIN_STAND_IN_LOG", log);

  const std::string file = root() + "/ส่วน 1 & 'สอง'.marlinstandin";
  ASSERT_TRUE(WriteFileBytes(file, AsBytes("x")).ok());
  EXPECT_EQ(OpenWithDesktop(file), "");
  const auto lines = WaitForCommandLines(log, 1);
  ASSERT_EQ(lines.size(), 1u) << "the program for the file did not start";
  ASSERT_EQ(lines[0].size(), 2u);
  EXPECT_EQ(lines[0][1], windows::Narrow(SystemPath(file)));
}

TEST_F(DesktopOpenTest, MissingFileIsReported) {
  const std::string missing = root() + "/ไม่มี.zip";
  const std::string failure = OpenWithDesktop(missing);
  EXPECT_TRUE(failure.starts_with("cannot open " + missing + ": ")) << failure;
}

using DesktopPickFolderTest = ::marlin::testing::TempDirTest;

// The folder picker shows a dialog and waits for a user: it is run by
// tests/window/wine_folder_picker.sh on a virtual display, which photographs the dialog and
// then, as MARLIN_FOLDER_PICKER_SHOT says, cancels it (Escape) or types the name of the folder
// "set 2" inside the start folder and presses Enter (xdotool types no Thai letters reliably: the
// Thai start folder's name still passes through the result).
TEST_F(DesktopPickFolderTest, ShowsTheSystemPicker) {
  const auto mode = ::marlin::testing::EnvironmentVariable("MARLIN_FOLDER_PICKER_SHOT");
  if (!mode) {
    GTEST_SKIP() << "shows a dialog that waits for a user; tests/window/wine_folder_picker.sh "
                    "runs it on a virtual display and closes it";
  }
  const std::string start = root() + "/เพลง ลูกทุ่ง";
  ASSERT_TRUE(MakeFolder(start).ok());
  ASSERT_TRUE(MakeFolder(start + "/ชุด 1").ok());
  ASSERT_TRUE(MakeFolder(start + "/set 2").ok());
  auto picked = PickFolder("Marlin Bundler: choose the songs folder", start);
  ASSERT_TRUE(picked.ok()) << picked.error().message();
  if (*mode == "choose") {
    EXPECT_EQ(*picked, start + "/set 2");
  } else {
    EXPECT_EQ(*picked, std::nullopt) << "the dialog was closed with Escape";
  }
}

}  // namespace
}  // namespace marlin
