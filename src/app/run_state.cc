#include "app/run_state.h"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/system.h"

namespace marlin {
namespace {

std::string LocalTimeText(const char* format) {
  const std::tm tm_now = LocalTime(std::time(nullptr));
  char buf[64];
  const size_t n = ::strftime(buf, sizeof buf, format, &tm_now);
  return std::string(buf, n);
}

const char* OutcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kDone:
      return "done";
    case RunOutcome::kNoValidSongs:
      return "noValidSongs";
    case RunOutcome::kScanFailed:
      return "scanFailed";
    case RunOutcome::kPackFailed:
      return "packFailed";
    case RunOutcome::kStopped:
      return "stopped";
    case RunOutcome::kVerifyFailed:
      return "verifyFailed";
  }
  return "unknown";
}

nlohmann::ordered_json SummaryJson(const RunSummary& s) {
  nlohmann::ordered_json j;
  j["outcome"] = OutcomeName(s.outcome);
  j["error"] = s.error;
  j["parts"] = nlohmann::ordered_json::array();
  for (const WrittenPart& p : s.parts) {
    j["parts"].push_back({{"path", p.path}, {"songs", p.songs}, {"bytes", p.bytes}});
  }
  j["songs"] = s.songs;
  j["sourceBytes"] = s.source_bytes;
  j["partBytes"] = s.part_bytes;
  j["seconds"] = s.seconds;
  j["skipped"] = s.skipped;
  j["warnings"] = s.warnings;
  j["skipReport"] = s.skip_report;
  if (s.verified) {
    j["verify"] = {{"damaged", s.verify_damaged},
                   {"differs", s.verify_differs},
                   {"missing", s.verify_missing}};
  }
  return j;
}

}  // namespace

std::string ProcessState::ToJson() {
  nlohmann::ordered_json j;
  std::lock_guard lock(mu);
  j["isRunning"] = is_running;
  j["filesScanned"] = files_scanned;
  j["totalGroups"] = total_groups;
  j["validSongs"] = valid_songs;
  j["currentPart"] = current_part;
  j["currentSong"] = current_song;
  j["bytesProcessed"] = bytes_processed;
  j["progressPct"] = progress_pct;
  j["statusMessage"] = status_message;
  j["subStatus"] = sub_status;
  j["elapsedSec"] = elapsed_sec;
  j["filesPerSec"] = files_per_sec;
  j["startedAt"] = started_at;
  j["logs"] = nlohmann::ordered_json::array();
  for (const std::string& line : logs) j["logs"].push_back(line);
  j["phase"] = phase;
  j["songsDone"] = songs_done;
  j["songsTotal"] = songs_total;
  j["partsFinished"] = parts_finished;
  j["bytesTotal"] = bytes_total;
  // Rates and the time left only while packing, once a second has passed: the time left comes
  // from the bytes still to read at the byte rate so far, as one large song can take longer than
  // hundreds of small ones.
  double songs_per_sec = 0;
  int64_t eta_sec = -1;
  if (phase == "Packing") {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - bytes_started).count();
    if (seconds >= 1) {
      songs_per_sec = std::round(static_cast<double>(songs_done) / seconds * 10) / 10;
      if (bytes_processed > 0 && bytes_total > bytes_processed) {
        const double rate = static_cast<double>(bytes_processed) / seconds;
        eta_sec = std::llround(static_cast<double>(bytes_total - bytes_processed) / rate);
      }
    }
  }
  j["songsPerSec"] = songs_per_sec;
  j["etaSec"] = eta_sec;
  j["summary"] = summary_ready && !is_running ? SummaryJson(summary) : nlohmann::ordered_json();
  // Paths and names may hold bytes that are not UTF-8; they are shown with U+FFFD instead of
  // failing the whole status reply.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ProcessState& GlobalProcessState() {
  static ProcessState state;
  return state;
}

void AddLog(ProcessState& state, std::string_view message) {
  std::lock_guard lock(state.mu);
  // The time is read under the lock so that the lines' times never run backwards.
  const std::string time = LocalTimeText("%H:%M:%S");
  std::string line;
  line.reserve(time.size() + message.size() + 4);
  // One entry is one line: a name from outside cannot start another.
  line.append("[").append(time).append("] ").append(EscapeControlCharacters(message));
  state.logs.push_back(line);
  if (state.logs.size() > ProcessState::kMaxLogLines) state.logs.pop_front();
  if (state.echo != nullptr) {
    line.push_back('\n');
    if (state.before_echo) state.before_echo();
    (void)std::fwrite(line.data(), 1, line.size(), state.echo);
    (void)std::fflush(state.echo);
    if (state.after_echo) state.after_echo();
  }
}

void AddLog(std::string_view message) { AddLog(GlobalProcessState(), message); }

std::string LocalDateTimePrefix() { return LocalTimeText("%Y/%m/%d %H:%M:%S"); }

}  // namespace marlin
