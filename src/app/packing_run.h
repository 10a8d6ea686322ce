// The packing run: scan, validate, size, pack, while keeping the run state and the activity log
// current. One call is one complete run.
#ifndef MARLIN_APP_PACKING_RUN_H_
#define MARLIN_APP_PACKING_RUN_H_

#include <cstdint>
#include <stop_token>
#include <string>

#include "app/run_reporter.h"
#include "app/run_state.h"
#include "packer/pipeline.h"

namespace marlin {

// The most workers a caller may ask for; larger requests are cut to this many.
inline constexpr int kMaxRequestedWorkers = 256;

// What a run is asked to do. The command line and the window both build one; the run normalises
// it with NormalizePackRequest.
struct PackRequest {
  std::string input_dir;
  std::string output_dir;
  int64_t max_part_bytes = kDefaultMaxChunkSizeBytes;
  // As asked, any 64-bit value; normalised, within the ranges below.
  int64_t workers = 0;  // 0: one per logical processor (capped by the level's memory needs)
  int64_t level = 1;    // 0 stores the raw files; 1 to 22 compress
  // After packing, read the run's parts back whole and compare them with the source.
  bool verify = false;
};

// The request as a run takes it: a part size of 0 or less becomes the default, a level outside
// 0 to 22 becomes 1, a worker count below 0 becomes 0 (automatic) and one above
// kMaxRequestedWorkers is cut to it.
PackRequest NormalizePackRequest(PackRequest request);

// Megabytes to bytes (a left shift by 20). Values at or below 0 stay at or below 0; values too
// large for 64 bits saturate instead of wrapping into a small or negative size.
int64_t MegabytesToBytes(int64_t megabytes);

// Performs one run of `request`, normalised first with NormalizePackRequest (each value it
// replaces is a warning in the log). A song whose files can no longer be read when packing
// reaches it is left out, logged and added to the skipped report, and the run goes on. A stop
// request ends packing in order (finished parts kept, the unfinished part and the staging folder
// removed). The run's summary is left in `state.summary`.
RunOutcome ExecutePacking(ProcessState& state, const PackRequest& request,
                          std::stop_token stop = {});

}  // namespace marlin

#endif  // MARLIN_APP_PACKING_RUN_H_
