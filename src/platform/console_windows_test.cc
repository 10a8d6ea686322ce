// The stop request on Windows at logoff and shutdown, which reach a program with user32.dll
// loaded through its windows rather than its console handler.
#include "platform/windows_util.h"
// After <windows.h>.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/console.h"

namespace marlin {
namespace {

using namespace std::chrono_literals;

// This process's hidden window of the class that hears of the session's end; nullptr when it has
// none. Other programs of the tests may have one of their own.
HWND SessionWindow() {
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, L"MarlinBundlerSessionWatch", nullptr))) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

// Wine without a display cannot make top-level windows (Windows always can); scripts/
// windows-test.sh runs these tests again on a virtual display.
bool CanMakeWindows() {
  const HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                     nullptr, GetModuleHandleW(nullptr), nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

#define MARLIN_SKIP_WITHOUT_WINDOWS()                                                     \
  if (!CanMakeWindows()) {                                                                \
    GTEST_SKIP() << "no top-level windows here (Wine without a display): run it on one"; \
  }

TEST(StopOnSignalsWindowsTest, LogoffAndShutdownAreStopRequests) {
  MARLIN_SKIP_WITHOUT_WINDOWS();
  for (const LPARAM reason : {LPARAM{ENDSESSION_LOGOFF}, LPARAM{0}}) {
    SCOPED_TRACE(reason == 0 ? "shutdown" : "logoff");
    std::atomic<int> told{0};
    {
      const StopOnSignals signals([&] { ++told; });
      const HWND window = SessionWindow();
      ASSERT_NE(window, nullptr);
      EXPECT_FALSE(signals.token().stop_requested());
      // The session may end; the run is asked to stop.
      EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, reason), TRUE);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!signals.token().stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(signals.token().stop_requested());
      EXPECT_EQ(told, 1);
    }
    // Gone with the StopOnSignals.
    EXPECT_EQ(SessionWindow(), nullptr);
  }
}

TEST(StopOnSignalsWindowsTest, NoStopWithoutTheSessionEnding) {
  MARLIN_SKIP_WITHOUT_WINDOWS();
  const StopOnSignals signals([] {});
  const HWND window = SessionWindow();
  ASSERT_NE(window, nullptr);
  // A session end that another program cancelled: nothing to stop.
  SendMessageW(window, WM_ENDSESSION, FALSE, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(signals.token().stop_requested());
}

}  // namespace
}  // namespace marlin
