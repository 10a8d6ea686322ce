// The marlin-bundler executable: the entry with the window when this build has it.
#include "app/cli/entry.h"

#ifdef MARLIN_HAVE_WINDOW
#include "app/window/window.h"
#endif

#ifdef MARLIN_GUI_SUBSYSTEM
#include "platform/console.h"
#endif

int main(int argc, char** argv) {
#ifdef MARLIN_GUI_SUBSYSTEM
  // marlin-bundler-window.exe starts without a console: started from one with options, its
  // messages go to that console (which does not wait for it; scripts use marlin-bundler.exe).
  marlin::AttachParentConsole();
#endif
#ifdef MARLIN_HAVE_WINDOW
  return marlin::RunMain(argc, argv, &marlin::RunNativeWebviewGui);
#else
  return marlin::RunMain(argc, argv, nullptr);
#endif
}
