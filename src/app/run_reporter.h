// What a packing run tells its user, in one place: every log line and every write of the run
// state, one method per event of the run. The run itself only calls these.
#ifndef MARLIN_APP_RUN_REPORTER_H_
#define MARLIN_APP_RUN_REPORTER_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/run_state.h"
#include "base/error.h"
#include "packer/compression.h"
#include "scanner/scanner.h"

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

class RunReporter {
 public:
  explicit RunReporter(ProcessState& state) : state_(state) {}

  // A new run: the counters and texts of the last one cleared, the start time set.
  void Started();
  // The elapsed time and the scan speed, once a second.
  void Tick(int64_t elapsed_seconds);
  // The output folder is taken by another run, or cannot be locked.
  RunOutcome LockFailed(const Error& error);
  void LeftoversRemoved(int count);

  void ScanStarted(const std::string& input_dir);
  void ScanProgressed(const ScanProgress& progress);
  // What the scan left out, in path order, in a bounded number of lines.
  void Skipped(std::vector<ScanSkip> skipped);
  RunOutcome ScanFailed(const Error& error);
  void Scanned(int64_t groups, int validators);
  // `done` of `total` groups validated, `valid` of them valid.
  void Validating(int64_t done, int64_t total, int64_t valid);
  // A group that could not be validated at all (an exception), left out.
  void LeftOut(const std::string& group, const std::string& what);
  void Validated(size_t valid, int64_t groups);
  RunOutcome NoValidSongs();

  void Sized(int level, const PackThreads& sizing, int64_t max_part_bytes);
  void PackStarted();
  void PackProgressed(int part, const std::string& code, int64_t bytes, int done, int total);

  // Stopped before anything was written.
  RunOutcome StoppedBeforePacking();
  // Stopped while packing: finished parts kept.
  RunOutcome StoppedPacking();
  RunOutcome PackFailed(const Error& error);
  RunOutcome Done(size_t songs, const std::string& output_dir, std::chrono::nanoseconds took);

 private:
  // The status line and its detail; takes the lock.
  void SetStatus(std::string message, std::string sub_status);

  ProcessState& state_;
};

// "1h 1m 1s", "1m 15s" or "0s": whole units, truncated.
std::string FormatDuration(int64_t nanoseconds);

}  // namespace marlin

#endif  // MARLIN_APP_RUN_REPORTER_H_
