#include "app/browser/browser_window.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/browser/page_server.h"
#include "app/run_state.h"
#include "app/window/control_page.h"
#include "app/window_settings.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/system.h"

namespace marlin {
namespace {

using namespace std::chrono_literals;

constexpr int kContentWidth = 360;
constexpr int kContentHeight = 420;
constexpr char kFolderDialogTitle[] = "Select Karaoke Songs Root Folder";
// A reload closes the page's event stream and opens a new one within about a second.
constexpr auto kPageGoneGrace = 5s;
// How long the program waits for the browser to show the page at all; a default browser that is
// not running yet may take a while to start.
constexpr auto kFirstContactTime = 120s;

// One folder picker at a time, as in the program's own window.
std::mutex picker_mu;

BindingReply SelectFolder(std::string_view args) {
  FolderRequest request;
  if (std::string error = DecodeFolderRequest(args, request); !error.empty()) {
    return {false, std::move(error)};
  }
  const std::unique_lock lock(picker_mu, std::try_to_lock);
  if (!lock.owns_lock()) return {false, "a folder dialog is already open"};
  const std::string title = request.title.empty() ? kFolderDialogTitle : request.title;
  std::string start = ExpandHomeFolder(request.start_folder);
  const Result<FileInfo> info = start.empty() ? Result<FileInfo>(Error("")) : StatPath(start);
  if (!info.ok() || info->kind != FileKind::kDirectory) start = HomeFolder();
  Result<std::optional<std::string>> picked = PickFolder(title, start);
  if (!picked.ok()) return {false, picked.error().message()};
  if (!picked->has_value()) return {false, "no folder was selected"};
  return {true, std::move(**picked)};
}

}  // namespace

BindingReply CallBrowserBinding(WindowRuns& runs, std::string_view name, std::string_view args) {
  if (name == "selectFolder") return SelectFolder(args);
  if (name == "copyToClipboard") {
    std::string text;
    if (std::string error = DecodeTextArgument(name, args, text); !error.empty()) {
      return {false, std::move(error)};
    }
    std::string failure = CopyTextToClipboard(text);
    if (!failure.empty()) return {false, std::move(failure)};
    return {true, ""};
  }
  if (name == "openOutputFolder" || name == "openSkipReport") {
    if (std::string error = CheckNoArguments(name, args); !error.empty()) {
      return {false, std::move(error)};
    }
    const std::string path = name == "openOutputFolder" ? runs.LastOutputDir()
                                                        : LastSkipReport(GlobalProcessState());
    const std::string failure =
        path.empty() ? std::string("there is nothing to open yet") : OpenWithDesktop(path);
    if (!failure.empty()) AddLog("⚠️ Could not open " + path + ": " + failure);
    return {true, OpenReplyJson(path, failure)};
  }
  return CallBinding(runs, name, args);
}

namespace {

// Says that the window cannot be shown, and how to run from the command line instead.
int CannotOpen(const std::string& why) {
  std::fprintf(stderr,
               "marlin-bundler: cannot open the window: %s. Run it from the command line "
               "instead:\n  %s\n",
               why.c_str(), CommandLineSynopsis().c_str());
  return 1;
}

}  // namespace

int RunBrowserWindow(const WindowStart& start) {
  AddLog("🌐 Starting Native Marlin Bundler Mini GUI...");
  if (const std::string problem = DisplayProblem(); !problem.empty()) return CannotOpen(problem);
  ProcessState& state = GlobalProcessState();
  WindowRuns runs(state, {}, WindowSettingsPath());
  const WindowSettings settings = StartSettings(start);
  Result<std::unique_ptr<PageServer>> started = PageServer::Start(
      PageWithStartValues(ControlPageHtml(), StartValuesJson(settings)),
      [&runs](std::string_view name, std::string_view args) {
        return CallBrowserBinding(runs, name, args);
      });
  if (!started.ok()) return CannotOpen(started.error().message());
  PageServer& server = **started;
  // Ctrl-C, or the console or session closing, ends the window as closing it would.
  const StopOnSignals signals([] {});
  const std::string url = server.Url();
  Result<BrowserLaunch> launch =
      OpenAppWindow(url, BrowserProfileFolder(), kContentWidth, kContentHeight);
  if (!launch.ok()) return CannotOpen(launch.error().message());
  std::printf("The window opens in %s. If it does not appear, open this address in a browser:\n"
              "  %s\n",
              launch->browser.c_str(), url.c_str());
  std::fflush(stdout);
  // Started by a double-click on the console program, its console window has nothing to show.
  DetachLoneConsole();

  const PageServer::PageEnd end =
      server.WaitForPageToClose(signals.token(), kPageGoneGrace, kFirstContactTime);
  bool running;
  {
    std::lock_guard lock(state.mu);
    running = state.is_running;
  }
  if (running) {
    AddLog(end == PageServer::PageEnd::kStopRequested
               ? "⛔ Stop requested: finishing the current step and cleaning up..."
               : "⛔ Window closed during a run: stopping it and cleaning up...");
  }
  runs.StopAndWait();
  server.Stop();
  if (end == PageServer::PageEnd::kNeverOpened) {
    std::fprintf(stderr,
                 "marlin-bundler: no browser opened the window's page within %lld seconds. Run "
                 "it from the command line instead:\n  %s\n",
                 static_cast<long long>(kFirstContactTime.count()), CommandLineSynopsis().c_str());
    return 1;
  }
  return 0;
}

}  // namespace marlin
