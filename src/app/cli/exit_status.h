// The process exit statuses of the command line, as -h, the README and the manual page list them.
#ifndef MARLIN_APP_CLI_EXIT_STATUS_H_
#define MARLIN_APP_CLI_EXIT_STATUS_H_

namespace marlin {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;   // the run failed, or a file could not be read or written
inline constexpr int kExitUsage = 2;    // the command line is not valid
inline constexpr int kExitDamaged = 3;  // a part read back is damaged
inline constexpr int kExitDiffers = 4;  // parts read back whole disagree with the source
inline constexpr int kExitStopped = 130;

}  // namespace marlin

#endif  // MARLIN_APP_CLI_EXIT_STATUS_H_
