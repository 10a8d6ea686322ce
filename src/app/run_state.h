// The run state: one record per process with the phase texts, counters, progress and the
// activity log of the packing run, guarded by one lock. The run and its callbacks write it, the
// window reads it as JSON. Lower subsystems never see it.
#ifndef MARLIN_APP_RUN_STATE_H_
#define MARLIN_APP_RUN_STATE_H_

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace marlin {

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

  // Where AddLog echoes each line (standard output by default; null: no echo).
  FILE* echo = stdout;

  // The JSON form: the fourteen members in field order. Takes the lock.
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
