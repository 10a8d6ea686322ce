// The process entry: reads the command line and chooses between a command-line run and the
// window.
#ifndef MARLIN_APP_CLI_ENTRY_H_
#define MARLIN_APP_CLI_ENTRY_H_

#include <cstdint>
#include <string>

namespace marlin {

// Opens the window and runs it until it is closed; returns the exit status.
using WindowRunner = int (*)();

// Parses the options and runs the chosen mode. `window` is null in a build without the window.
// Returns the process exit status: 0 after a successful run (or one that found no valid songs),
// 1 for a failed run or a missing folder, 2 for a malformed command line.
int RunMain(int argc, char** argv, WindowRunner window);

// One command-line run with the part size in megabytes; returns the exit status.
int runCLI(const std::string& input_dir, const std::string& output_dir, int64_t size_mb);

}  // namespace marlin

#endif  // MARLIN_APP_CLI_ENTRY_H_
