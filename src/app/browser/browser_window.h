// The window shown by a browser: the program serves the control page on the loopback interface
// (see page_server.h) and opens it as an application window of Edge, Chrome or Chromium, or in
// the default browser. This is the window on Windows, and on Linux with -browser or in a build
// without WebKitGTK.
#ifndef MARLIN_APP_BROWSER_BROWSER_WINDOW_H_
#define MARLIN_APP_BROWSER_BROWSER_WINDOW_H_

#include <string_view>

#include "app/bindings.h"
#include "app/cli/entry.h"

namespace marlin {

// Serves the page, opens it, and runs until the page is closed (its browser window closed, or no
// browser came to it), or the user asks the program to stop (Ctrl-C, or the console or session
// closing). A run still going on then is stopped in order, finished parts kept, before this
// returns. Returns the process's exit status: 0, or 1 when the page cannot be served or no page
// ever came.
int RunBrowserWindow(const WindowStart& start);

// Answers one page function for a browser-hosted window: the packing functions through
// CallBinding, the folder picker, the file manager and the clipboard through the desktop.
BindingReply CallBrowserBinding(WindowRuns& runs, std::string_view name, std::string_view args);

}  // namespace marlin

#endif  // MARLIN_APP_BROWSER_BROWSER_WINDOW_H_
