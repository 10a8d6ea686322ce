// Stand-ins for the programs the desktop layer starts, for its tests: each writes down the
// arguments it was started with, so that a test sees exactly what reached it. The parts that
// differ between systems are defined in src/platform/desktop_posix_test.cc and
// desktop_windows_test.cc.
#ifndef MARLIN_TESTS_DESKTOP_STAND_INS_H_
#define MARLIN_TESTS_DESKTOP_STAND_INS_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace marlin::testing {

// Gives the environment variable `name` the UTF-8 `value` (nullopt: removes it) for as long as
// it lives, then puts back what it was.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
  ~ScopedEnvironmentVariable();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The value of the environment variable `name`, or nullopt when it is not set.
std::optional<std::string> EnvironmentVariable(const std::string& name);

// A browser installed where OpenAppWindow looks first, and found there alone: on POSIX a script
// named chromium in a folder that PATH then holds alone; on Windows a copy of
// stand_in_browser.exe registered as msedge.exe under this user's App Paths key. Both write their
// arguments to a log in the folder given. Removed again, PATH and the registry restored, when it
// goes away.
class StandInBrowser {
 public:
  StandInBrowser() = default;
  StandInBrowser(const StandInBrowser&) = delete;
  StandInBrowser& operator=(const StandInBrowser&) = delete;
  ~StandInBrowser();

  // Installs it in `folder` (made here). Fails the test (ASSERT) when it cannot, or skips it when
  // installing it would change what the user has (on Windows, an msedge.exe of theirs registered
  // for them).
  void Install(const std::string& folder);

  // The program, as OpenAppWindow names it in BrowserLaunch::browser.
  const std::string& program() const { return program_; }

  // The arguments after the program's name of each time it was started, in order, once there
  // are `count` of them; fewer when they have not come within ten seconds (the browser is not
  // waited for, so its log lags behind OpenAppWindow).
  std::vector<std::vector<std::string>> Starts(size_t count) const;

 private:
  std::string program_;
  std::string log_;
  std::optional<ScopedEnvironmentVariable> path_;
  std::optional<ScopedEnvironmentVariable> log_variable_;
  bool registered_ = false;
};

}  // namespace marlin::testing

#endif  // MARLIN_TESTS_DESKTOP_STAND_INS_H_
