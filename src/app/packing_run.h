// The packing run: scan, validate, size, pack, while keeping the run state and the activity log
// current. One call is one complete run.
#ifndef MARLIN_APP_PACKING_RUN_H_
#define MARLIN_APP_PACKING_RUN_H_

#include <algorithm>
#include <cstdint>
#include <stop_token>
#include <string>

#include "app/run_state.h"

namespace marlin {

// How a run ended. The run state and the log say the same in words; the command line maps it to
// its exit status.
enum class RunOutcome {
  kDone,
  kNoValidSongs,
  kScanFailed,
  kPackFailed,
  kStopped,
};

// The most workers a caller may ask for; larger requests are cut to this many.
inline constexpr int kMaxRequestedWorkers = 256;

// A requested compression level as the window and the command line take it: outside 0 to 22 it
// becomes 1.
inline int NormalizeRequestedLevel(int64_t level) {
  return level < 0 || level > 22 ? 1 : static_cast<int>(level);
}

// A requested worker count: 0 or less asks for automatic sizing (0), more than a machine can
// use is cut to kMaxRequestedWorkers.
inline int NormalizeRequestedWorkers(int64_t workers) {
  return static_cast<int>(std::clamp<int64_t>(workers, 0, kMaxRequestedWorkers));
}

// Performs one run over `input_dir`. `max_part_bytes` is passed on unchanged (packing applies
// its own default for 0 or less); `workers` 0 or less means one per logical processor; `level`
// is the compression level (0 stores the raw files). A stop request ends packing in order
// (finished parts kept, the unfinished part and the staging folder removed).
RunOutcome ExecutePacking(ProcessState& state, const std::string& input_dir,
                          const std::string& output_dir, int64_t max_part_bytes, int workers,
                          int level, std::stop_token stop = {});

// "1h 1m 1s", "1m 15s" or "0s": whole units, truncated.
std::string FormatDuration(int64_t nanoseconds);

}  // namespace marlin

#endif  // MARLIN_APP_PACKING_RUN_H_
