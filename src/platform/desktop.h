// The desktop around the program's window when a browser shows it: the browser itself, the
// folder picker, the file manager and the clipboard.
#ifndef MARLIN_PLATFORM_DESKTOP_H_
#define MARLIN_PLATFORM_DESKTOP_H_

#include <optional>
#include <string>

#include "base/error.h"

namespace marlin {

// What OpenAppWindow started.
struct BrowserLaunch {
  // The browser program started (its full path), or "the default browser".
  std::string browser;
  // True when the page opened as an application window of its own (no tabs, no address bar),
  // false when it went to the default browser as an ordinary page.
  bool app_window = false;
};

// Opens `url` as an application window of `width` x `height` (--app=URL --window-size=W,H) in the
// first browser found that can: Microsoft Edge, then Google Chrome on Windows (each looked up in
// the App Paths registry key, then in its usual install folders); Chromium, then Google Chrome
// on POSIX (looked up in PATH). The browser runs with `profile_dir` as its profile, so that the
// user's own browsing profile is neither used nor changed. Without such a browser, or with an
// empty `profile_dir`, the URL goes to the default browser. The browser is started detached: it is not waited for, and it outlives
// the program. An error only when nothing could be started.
Result<BrowserLaunch> OpenAppWindow(const std::string& url, const std::string& profile_dir,
                                    int width, int height);

// Why no window can be shown on this machine at all; empty when one can. On POSIX a window needs
// a display (DISPLAY or WAYLAND_DISPLAY); Windows always has its desktop.
std::string DisplayProblem();

// Where the program keeps the browser profile of its window: %LOCALAPPDATA%\marlin-bundler\browser
// on Windows, $XDG_CACHE_HOME/marlin-bundler/browser (or ~/.cache/...) on POSIX; empty when
// neither can be found.
std::string BrowserProfileFolder();

// Shows the system's folder picker titled `title`, open at `start_folder` when that is a folder,
// in front of the window the user is working in, and waits for the user (blocking the calling
// thread, for as long as the user takes). Returns the chosen folder's path (UTF-8, with '/'
// between its elements on Windows too, as the program writes paths), nullopt when the user
// cancelled, or an error when no picker can be shown. Windows: IFileOpenDialog with
// FOS_PICKFOLDERS, COM entered on the calling thread and left again. POSIX: zenity, else kdialog,
// when installed.
Result<std::optional<std::string>> PickFolder(const std::string& title,
                                              const std::string& start_folder);

// Shows `path` (a folder or a file) in the file manager or the file's default application.
// Returns empty when it was started, else why not. On POSIX that is xdg-open's exit status; an
// xdg-open still running after three seconds (without a desktop it may run the file manager in
// its own place) is taken as started and left running.
std::string OpenWithDesktop(const std::string& path);

// Puts `text` (UTF-8) on the clipboard, with "\r\n" line ends on Windows. Returns empty when it
// is there, else why not. On POSIX it always fails: the page copies through the browser there.
std::string CopyTextToClipboard(const std::string& text);

}  // namespace marlin

#endif  // MARLIN_PLATFORM_DESKTOP_H_
