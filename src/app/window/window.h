// The window mode: a fixed 360 x 420 window hosting the control page in a web view, with the
// page functions selectFolder, startPackingGo and getStatus bound to native code.
#ifndef MARLIN_APP_WINDOW_WINDOW_H_
#define MARLIN_APP_WINDOW_WINDOW_H_

#include "app/cli/entry.h"

namespace marlin {

// Opens the window, with the folders of `start` in its fields, and runs its event loop until the
// user closes it. A run still going on then is stopped in order before this returns. Returns the
// process's exit status: 0, or 1 when no window can be shown (no display).
int RunNativeWebviewGui(const WindowStart& start);

}  // namespace marlin

#endif  // MARLIN_APP_WINDOW_WINDOW_H_
