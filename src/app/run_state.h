// The run state: one record per process with the phase texts, counters, progress and the
// activity log of the packing run, guarded by one lock. The run and its callbacks write it, the
// window reads it as JSON. Lower subsystems never see it.
#ifndef MARLIN_APP_RUN_STATE_H_
#define MARLIN_APP_RUN_STATE_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packer/pipeline.h"

namespace marlin {

// How a run ended. The run state and the log say the same in words; the command line maps it to
// its exit status.
enum class RunOutcome {
  kDone,
  kNoValidSongs,
  kScanFailed,
  kPackFailed,
  kStopped,
  kVerifyFailed,  // packed, but reading the parts back found problems
};

// What a run leaves its user at the end: what it wrote, its totals, what it skipped, and why it
// failed.
struct RunSummary {
  RunOutcome outcome = RunOutcome::kDone;
  std::string error;               // the failure as the log gives it; empty unless it failed
  std::vector<WrittenPart> parts;  // in the order written; on a stop, the parts kept
  int64_t songs = 0;               // songs packed into those parts
  int64_t source_bytes = 0;        // their source files' bytes
  int64_t part_bytes = 0;
  double seconds = 0;       // the whole run
  int64_t skipped = 0;      // groups and files left out
  int64_t warnings = 0;     // songs packed with a remark (an empty file)
  std::string skip_report;  // where those are listed; empty when nothing was
  // Whether the parts were read back and compared with the source, and the problems found, by
  // kind: parts damaged, files that differ, source songs in no part.
  bool verified = false;
  int64_t verify_damaged = 0, verify_differs = 0, verify_missing = 0;
};

struct ProcessState {
  static constexpr size_t kMaxLogLines = 200;

  std::mutex mu;  // the run-state lock; guards every field below
  bool is_running = false;
  int64_t files_scanned = 0;
  int64_t total_groups = 0;
  int64_t valid_songs = 0;
  int64_t current_part = 0;
  std::string current_song;
  int64_t bytes_processed = 0;
  int64_t progress_pct = 0;
  std::string status_message;
  std::string sub_status;
  int64_t elapsed_sec = 0;
  int64_t files_per_sec = 0;
  int64_t started_at = 0;
  std::deque<std::string> logs;  // oldest first, at most kMaxLogLines

  // The run's progress in the terms of a terminal's status line (not in the JSON form).
  std::string phase;        // "Scanning", "Validating", "Packing"; empty between runs
  int64_t songs_done = 0;   // songs packed, or groups validated
  int64_t songs_total = 0;  // 0 while not known
  int64_t parts_finished = 0;
  int64_t bytes_total = 0;                              // source bytes to pack; 0 while not known
  std::chrono::steady_clock::time_point bytes_started;  // when packing began
  RunSummary summary;                                   // of the last run that ended
  bool summary_ready = false;  // `summary` is of a run that has ended, and none has started since

  // Called with the lock held just before and just after each echoed log line, so that a status
  // line on the same terminal can make way for it.
  std::function<void()> before_echo;
  std::function<void()> after_echo;

  // Where AddLog echoes each line (standard output by default; null: no echo).
  FILE* echo = stdout;

  // The JSON form: the fourteen members in field order, then what the window shows beyond them:
  // "phase", "songsDone", "songsTotal", "partsFinished", "bytesTotal", "songsPerSec" and
  // "etaSec" (packing only; -1 while not known), and "summary" (null until a run has ended, then
  // its parts, totals, skipped count and skipped report). Takes the lock.
  std::string ToJson();
};

// The process's run state.
ProcessState& GlobalProcessState();

// Appends "[HH:MM:SS] message" (local time) to the log, dropping the oldest line past 200, and
// echoes it while the lock is held, so the echo order is the log order. The caller must not hold
// the lock. A failed echo is ignored.
void AddLog(ProcessState& state, std::string_view message);
void AddLog(std::string_view message);

// The local date and time as "2006/01/02 15:04:05", the prefix of a fatal message.
std::string LocalDateTimePrefix();

}  // namespace marlin

#endif  // MARLIN_APP_RUN_STATE_H_
