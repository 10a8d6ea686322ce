// The marlin-bundler executable: the entry with the window when this build has it.
#include "app/cli/entry.h"

#ifdef MARLIN_HAVE_WINDOW
#include "app/window/window.h"
#endif

int main(int argc, char** argv) {
#ifdef MARLIN_HAVE_WINDOW
  return marlin::RunMain(argc, argv, &marlin::RunNativeWebviewGui);
#else
  return marlin::RunMain(argc, argv, nullptr);
#endif
}
