// What a packing run tells its user, in one place: every log line and every write of the run
// state, one method per event of the run. The run itself only calls these.
#ifndef MARLIN_APP_RUN_REPORTER_H_
#define MARLIN_APP_RUN_REPORTER_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/run_state.h"
#include "app/skip_report.h"
#include "base/error.h"
#include "packer/compression.h"
#include "reader/part_check.h"
#include "scanner/scanner.h"

namespace marlin {

struct PackRequest;

class RunReporter {
 public:
  using Clock = std::chrono::steady_clock;

  // A run that started at `start`; the summary's time counts from there.
  explicit RunReporter(ProcessState& state, Clock::time_point start = Clock::now())
      : state_(state), start_(start) {}

  // A new run: the counters and texts of the last one cleared, the start time set.
  void Started();
  // The elapsed time and the scan speed, once a second.
  void Tick(int64_t elapsed_seconds);
  // The output folder is taken by another run, or cannot be locked.
  RunOutcome LockFailed(const Error& error);
  void LeftoversRemoved(int count);
  // Each value of `asked` that normalising replaced, with the value used instead.
  void RequestAdjusted(const PackRequest& asked, const PackRequest& used);
  // The output folder holds `earlier_parts` parts of earlier runs, or lies inside the input.
  void OutputChecked(int earlier_parts, bool inside_input);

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
  // The report of what was left out went to `path` (or failed to, with `written`'s error).
  // The groups of files that are no song's (pictures, text), after the validation line.
  void NotSongs(int64_t groups);
  void SkipReportWritten(const std::vector<SkipEntry>& entries, const std::string& path,
                         const Status& written);
  RunOutcome NoValidSongs();

  void Sized(int level, const PackThreads& sizing, int64_t max_part_bytes);
  // Packing `songs` songs of `source_bytes` bytes begins.
  void PackStarted(int64_t songs, int64_t source_bytes);
  void PackProgressed(int part, const std::string& code, int64_t bytes, int done, int total);
  // A part was written. One that holds a single song larger than the part size by itself is a
  // warning naming the song, and is marked in the summary.
  void PartWritten(const WrittenPart& part);
  // A song left out while packing because its files could not be read any more; `entry` names it
  // and says why. Counted with the skipped groups.
  void SkippedWhilePacking(const SkipEntry& entry);
  // A song whose encoder could not get its memory beside the other workers' was compressed again
  // alone.
  void RetriedAlone(const std::string& song);
  // The report of what was left out was written again to `path` with the `added` songs skipped
  // while packing (or failed to be, with `written`'s error).
  void SkipReportUpdated(size_t added, const std::string& path, const Status& written);

  // Stopped before anything was written.
  RunOutcome StoppedBeforePacking();
  // Stopped while packing: finished parts kept.
  RunOutcome StoppedPacking();
  RunOutcome PackFailed(const Error& error);
  // The success line, then the summary: a line per part, the totals, and what was skipped.
  RunOutcome Done(size_t songs, const std::string& output_dir);
  // Packing is over for a run that goes on to verify its parts: VerifyStarted, a VerifyProblem
  // for each problem and VerifyProgressed as songs are checked follow, and Verified ends the run
  // with the outcome of the check, then the success line (when everything checks out) and the
  // summary.
  void Packed(size_t songs, const std::string& output_dir);
  void VerifyStarted();
  // One problem verification found; the log shows the first kMaxVerifyLines of them.
  void VerifyProblem(const std::string& text);
  // The status line's songs and bytes checked, of the songs packed and the parts' bytes.
  void VerifyProgressed(const VerifyProgress& progress);
  RunOutcome Verified(const VerifyReport& report);

  // The summary so far: the parts written, the totals.
  const RunSummary& summary() const { return summary_; }

 private:
  // The status line and its detail; takes the lock.
  void SetStatus(std::string message, std::string sub_status);
  // The run's progress is over: its closing lines follow without a status line between them.
  void EndProgress();
  // The problems of verification the log shows one by one; the summary counts them all.
  static constexpr int64_t kMaxVerifyLines = 50;

  // Logs a line per part written.
  void LogParts();
  // The success line (unless `success` is false), then the summary: the parts, the totals and
  // what was skipped.
  void LogSummary(bool success);
  // Ends the run: the summary with `outcome` and `error` goes into the run state.
  RunOutcome Finish(RunOutcome outcome, std::string error = {});

  ProcessState& state_;
  Clock::time_point start_;
  RunSummary summary_;
  int64_t verify_lines_ = 0;                         // problems given to VerifyProblem
  int64_t max_part_bytes_ = 0;                       // the part size, once Sized
  std::pair<std::string, std::string> done_status_;  // the status packing ended with
  size_t packed_songs_ = 0;                          // as Packed was told
  std::string output_dir_;
  Clock::duration packing_took_{};
};

// "512 B", "12.3 KB", "45.6 MB", "1.2 GB": units of 1024, as the log counts MB.
std::string FormatBytes(int64_t bytes);

// The part size as the log gives it: "500 MB" for a whole number of MB (of 1,048,576 bytes),
// else its bytes ("1,500 bytes").
std::string PartSizeText(int64_t max_part_bytes);

// "1h 1m 1s", "1m 15s" or "0s": whole units, truncated.
std::string FormatDuration(int64_t nanoseconds);

}  // namespace marlin

#endif  // MARLIN_APP_RUN_REPORTER_H_
