// The process entry: reads the command line and chooses between a command-line run and the
// window.
#ifndef MARLIN_APP_CLI_ENTRY_H_
#define MARLIN_APP_CLI_ENTRY_H_

#include <cstdint>
#include <string>

#include "app/packing_run.h"

namespace marlin {

// The folders given on a command line that opens the window, shown in its fields.
struct WindowStart {
  std::string input_dir;
  std::string output_dir;
};

// Opens the window and runs it until it is closed; returns the exit status.
using WindowRunner = int (*)(const WindowStart& start);

// Parses the options and runs the chosen mode. `window` is the program's own window, null in a
// build without one; the window is then (and with -browser) shown by a browser.
// Returns the process exit status: 0 after a successful run (or one that found no valid songs),
// 1 for a failed run or a missing folder, 2 for a malformed command line, 130 for a stopped run.
int RunMain(int argc, char** argv, WindowRunner window);

// The command line's shortest form, for the usage line and the hints that point to it.
// "marlin-bundler -input <input_dir> -output <output_dir> [-size 500]".
std::string CommandLineSynopsis();

// One command-line run of `request` as the options gave it; it is normalised here. SIGINT,
// SIGTERM or SIGHUP stops the run in order. Returns the exit status: 0 done or no valid songs,
// 1 failed or a folder missing, 130 stopped.
int RunCli(const PackRequest& request);

}  // namespace marlin

#endif  // MARLIN_APP_CLI_ENTRY_H_
