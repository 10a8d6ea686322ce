/*
 * Turns the events of a packing run into log lines, into live progress fields in the shared
 * ProcessState, and into a tally kept in summary_. Fields of state_ are written under state_.mu,
 * and AddLog is called only while that lock is released; summary_ and the other members have no
 * lock, so the calls that change them must not overlap. Events are expected in run order: scan,
 * validation, skip report, Sized, PackStarted, parts, then either Done, or Packed followed by
 * verification and Verified. Methods that return a RunOutcome end the run through Finish, which
 * copies summary_ into the shared state.
 */
#include "app/run_reporter.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <utility>

#include "app/packing_run.h"
#include "base/text.h"
#include "platform/files.h"

namespace marlin {
namespace {

// The most skipped paths the log names one by one; a tree can hold thousands of them.
constexpr size_t kMaxSkipLines = 50;

// The entries of the skipped report that the log shows; the report has them all.
constexpr size_t kMaxReportLines = 5;

}  // namespace

// "512 B", "12.3 KB", "45.6 MB", "1.2 GB": units of 1024, as the rest of the log counts MB.
std::string FormatBytes(int64_t bytes) {
  const auto b = static_cast<double>(bytes);
  // The unit is chosen before rounding, from the exact count: 1023 stays "1023 B", while 12,595 /
  // 1024 = 12.2998 gives "12.3 KB".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (b < kMiB) return fmt::format("{:.1f} KB", b / 1024);
  if (b < kMiB * 1024) return fmt::format("{:.1f} MB", b / kMiB);
  return fmt::format("{:.1f} GB", b / kMiB / 1024);
}

std::string PartSizeText(int64_t max_part_bytes) {
  constexpr int64_t kMb = 1 << 20;
  // Only an exact multiple is given in MB, so the text never rounds the limit: 524,288,000 leaves
  // no remainder and gives "500 MB", but one byte more is written out as "524,288,001 bytes".
  if (max_part_bytes % kMb == 0) return fmt::format("{} MB", max_part_bytes / kMb);
  return fmt::format("{} bytes", GroupThousands(max_part_bytes));
}

std::string FormatDuration(int64_t ns) {
  // Integer division drops the part of a second, so 999,999,999 ns reads "0s". For 3,661 s the
  // steps give h = 1, m = 61 % 60 = 1 and s = 1.
  const int64_t total_seconds = ns / 1000000000;
  const int64_t h = total_seconds / 3600;
  const int64_t m = (total_seconds / 60) % 60;
  const int64_t s = total_seconds % 60;
  // Once a larger unit is shown, the smaller ones follow even at zero: 3,600 s gives "1h 0m 0s".
  if (h > 0) return fmt::format("{}h {}m {}s", h, m, s);
  if (m > 0) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

// Both texts change under one lock, so a reader that takes the lock never sees a new message
// beside an old detail. The caller must not hold state_.mu.
void RunReporter::SetStatus(std::string message, std::string sub_status) {
  std::lock_guard lock(state_.mu);
  state_.status_message = std::move(message);
  state_.sub_status = std::move(sub_status);
}

// Resets the shared state only. summary_, verify_lines_ and start_ keep their values, so the
// tallies start from zero only in a newly constructed reporter.
void RunReporter::Started() {
  std::lock_guard lock(state_.mu);
  state_.summary_ready = false;
  state_.phase.clear();
  state_.songs_done = 0;
  state_.songs_total = 0;
  state_.parts_finished = 0;
  state_.bytes_total = 0;
  state_.bytes_processed = 0;
  state_.files_scanned = 0;
  state_.total_groups = 0;
  state_.valid_songs = 0;
  state_.current_part = 1;
  state_.progress_pct = 0;
  state_.status_message = "Preparing scan...";
  state_.sub_status.clear();
  state_.elapsed_sec = 0;
  state_.files_per_sec = 0;
  // Wall-clock seconds, for showing when the run began. Durations are measured from start_ on the
  // steady clock instead, so a change of the system time does not distort them.
  state_.started_at = static_cast<int64_t>(std::time(nullptr));
}

void RunReporter::Tick(int64_t elapsed_seconds) {
  std::lock_guard lock(state_.mu);
  state_.elapsed_sec = elapsed_seconds;
  // An average over the whole run so far, not a momentary speed: 900 files after 3 s gives 300.
  // The check avoids dividing by zero in the first second, when the rate keeps the 0 set by
  // Started.
  if (state_.elapsed_sec > 0) state_.files_per_sec = state_.files_scanned / state_.elapsed_sec;
}

// Ends the run with the same outcome and the same wording as PackFailed, so a caller tells the two
// apart only by the error text.
RunOutcome RunReporter::LockFailed(const Error& error) {
  EndProgress();
  AddLog(state_, "❌ Packing error: " + error.message());
  SetStatus("Packing Error: " + error.message(), "");
  return Finish(RunOutcome::kPackFailed, error.message());
}

void RunReporter::RequestAdjusted(const PackRequest& asked, const PackRequest& used) {
  if (asked.max_part_bytes != used.max_part_bytes) {
    // Shifting right by 20 turns bytes into whole MB and drops the rest: 524,288,000 >> 20 is 500.
    AddLog(state_, fmt::format("⚠️ -size {} MB is not a part size; using {} MB.",
                               asked.max_part_bytes >> 20, used.max_part_bytes >> 20));
  }
  if (asked.level != used.level) {
    AddLog(state_,
           fmt::format("⚠️ -level {} is outside 0 to 22; using {}.", asked.level, used.level));
  }
  if (asked.workers != used.workers) {
    // The negative case prints a fixed 0 rather than used.workers, so this text has to change
    // together with the value that normalising picks for negative counts.
    AddLog(state_,
           asked.workers < 0
               ? fmt::format("⚠️ -threads {} is below 0; using 0 (automatic).", asked.workers)
               : fmt::format("⚠️ -threads {} is more than {}; using {}.", asked.workers,
                             kMaxRequestedWorkers, used.workers));
  }
}

void RunReporter::OutputChecked(int earlier_parts, bool inside_input) {
  if (earlier_parts > 0) {
    AddLog(state_, fmt::format("⚠️ The output folder already holds {} part(s) from an earlier "
                               "run; the new parts are added beside them.",
                               earlier_parts));
  }
  if (inside_input) {
    AddLog(state_, "⚠️ The output folder lies inside the input folder.");
  }
}

void RunReporter::LeftoversRemoved(int count) {
  // Nothing to report is the normal case, so a zero count leaves no line in the log.
  if (count <= 0) return;
  AddLog(state_, fmt::format("🧹 Removed {} unfinished file(s) left in the output folder by an "
                             "interrupted run.",
                             count));
}

void RunReporter::ScanStarted(const std::string& input_dir) {
  {
    // The inner block ends the lock before AddLog is called; the same pattern is used wherever a
    // method both changes the state and logs.
    std::lock_guard lock(state_.mu);
    state_.phase = "Scanning";
  }
  AddLog(state_, "🔍 Scanning files in folder: " + input_dir);
}

// Updates the status only and logs nothing, so frequent calls do not fill the log. The detail text
// is built before the lock is taken, which keeps the locked section short.
void RunReporter::ScanProgressed(const ScanProgress& progress) {
  std::string text;
  switch (progress.stage) {
    case ScanProgress::Stage::kStarted:
      text =
          "🗂️  "
          "กำลังค้นหาไฟล์ทั้งหมดในโฟลเดอร์แบบ "
          "Multi-thread...";
      break;
    case ScanProgress::Stage::kWalking:
      text = fmt::format("📂 อ่านไฟล์แล้ว {} ไฟล์...", progress.files);
      break;
    case ScanProgress::Stage::kFinished:
      text = fmt::format("✅ สแกนเสร็จแล้ว: {} ไฟล์ → {} กลุ่มเพลง", progress.files, progress.groups);
      break;
  }
  std::lock_guard lock(state_.mu);
  // Tick divides this count by the elapsed time to get the scan speed.
  state_.files_scanned = progress.files;
  state_.status_message = fmt::format("📂 Scanning... {} files found", progress.files);
  state_.sub_status = std::move(text);
}

void RunReporter::Skipped(std::vector<ScanSkip> skipped) {
  // The list is taken by value, so sorting reorders this method's own copy. Sorting by path makes
  // the log, and the choice of which entries are named, independent of the order the scan found
  // them in.
  std::sort(skipped.begin(), skipped.end(),
            [](const ScanSkip& a, const ScanSkip& b) { return a.path < b.path; });
  for (size_t i = 0; i < skipped.size() && i < kMaxSkipLines; ++i) {
    AddLog(state_, fmt::format("⚠️ Left out {}: {}", skipped[i].path, skipped[i].reason));
  }
  // With 53 skipped paths the loop logs 50 and this line adds "... and 3 more left out".
  if (skipped.size() > kMaxSkipLines) {
    AddLog(state_, fmt::format("⚠️ ... and {} more left out", skipped.size() - kMaxSkipLines));
  }
}

RunOutcome RunReporter::ScanFailed(const Error& error) {
  EndProgress();
  AddLog(state_, "❌ Scan error: " + error.message());
  SetStatus("Scan Error: " + error.message(), "");
  return Finish(RunOutcome::kScanFailed, error.message());
}

void RunReporter::Scanned(int64_t groups, int validators) {
  {
    std::lock_guard lock(state_.mu);
    state_.total_groups = groups;
    state_.phase = "Validating";
    // During validation the songs counters count groups. PackStarted sets them again to the number
    // of songs to pack.
    state_.songs_total = groups;
    state_.songs_done = 0;
    state_.status_message = fmt::format("Scan complete — {} groups found, validating...", groups);
    state_.sub_status.clear();
  }
  AddLog(state_,
         fmt::format("✅ Scan complete. Found {} song groups. Parsing & validating...", groups));
  AddLog(
      state_,
      fmt::format("✅ Scan complete. Found {} song groups. Parsing & validating with {} workers...",
                  groups, validators));
}

void RunReporter::Validating(int64_t done, int64_t total, int64_t valid) {
  std::lock_guard lock(state_.mu);
  state_.valid_songs = valid;
  state_.songs_done = done;
  // Validation fills the first half of the bar, 0 to 50: 30 of 120 groups gives 12.5, cut to 12.
  // The total must be above zero. PackProgressed carries on from 50.
  state_.progress_pct = static_cast<int64_t>(static_cast<double>(done) / total * 50);
  state_.status_message = fmt::format("🔎 Validating {}/{} groups ({} valid)", done, total, valid);
}

void RunReporter::LeftOut(const std::string& group, const std::string& what) {
  // Only logs. The number of skipped groups in summary_ comes later, from the entries handed to
  // SkipReportWritten.
  AddLog(state_, fmt::format("⚠️ Left out {}: {}", group, what));
}

void RunReporter::Validated(size_t valid, int64_t groups) {
  AddLog(state_, fmt::format("🎯 Validation complete. {} / {} songs are valid and ready to pack.",
                             valid, groups));
}

void RunReporter::NotSongs(int64_t groups) {
  if (groups == 0) return;
  AddLog(state_, fmt::format("ℹ️ {} group(s) of files held no song file (pictures, text, other "
                             "files): not songs, listed as \"not a song file\" in the report.",
                             groups));
}

void RunReporter::SkipReportWritten(const std::vector<SkipEntry>& entries, const std::string& path,
                                    const Status& written) {
  // The songs that were skipped or packed with a warning; groups that are no songs are only in
  // the report.
  std::vector<const SkipEntry*> songs;
  int64_t skipped = 0;
  for (const SkipEntry& e : entries) {
    if (e.kind == SkipEntry::Kind::kIgnored) continue;
    // Pointers into the caller's list avoid copying the entries; they are used only within this
    // call, while that list is alive.
    songs.push_back(&e);
    skipped += e.kind == SkipEntry::Kind::kSkipped ? 1 : 0;
  }
  // Assigned, not added, so this call has to come before the first SkippedWhilePacking, which
  // increments the same count. In the other order those songs would be lost from the total.
  summary_.skipped = skipped;
  // An entry that is neither ignored nor skipped counts as a warning: of 7 entries with 2 ignored
  // and 3 skipped, songs holds 5 and 2 warnings remain.
  summary_.warnings = static_cast<int64_t>(songs.size()) - skipped;
  if (!written.ok()) {
    AddLog(state_,
           "⚠️ The report of skipped songs could not be written: " + written.error().message());
  } else {
    // Set only after a successful write, so that LogSummary does not point the user to a report
    // that failed to be written. It is set even when every entry was ignored and the method
    // returns just below.
    summary_.skip_report = path;
  }
  if (songs.empty()) return;
  AddLog(state_, fmt::format("⚠️ {} skipped, {} packed with a warning{}", skipped,
                             summary_.warnings, written.ok() ? "; the list is in " + path : ""));
  for (size_t i = 0; i < songs.size() && i < kMaxReportLines; ++i) {
    const SkipEntry& e = *songs[i];
    // The song's name if it has one, else its first file, else nothing; the check for an empty
    // file list must come before files[0].
    const std::string what = !e.song.empty() ? e.song : e.files.empty() ? "" : e.files[0];
    AddLog(state_, fmt::format("   {} {}: {}", SkipStatus(e.kind), what, e.reason));
  }
  if (songs.size() > kMaxReportLines) {
    AddLog(state_, fmt::format("   ... and {} more", songs.size() - kMaxReportLines));
  }
}

RunOutcome RunReporter::NoValidSongs() {
  EndProgress();
  AddLog(state_, "⚠️ No valid songs found in the specified directory.");
  {
    // Replaces the message only; the detail line keeps its last text, unlike in the endings that
    // use SetStatus.
    std::lock_guard lock(state_.mu);
    state_.status_message = "No valid songs found.";
  }
  return Finish(RunOutcome::kNoValidSongs);
}

void RunReporter::Sized(int level, const PackThreads& sizing, int64_t max_part_bytes) {
  // Kept for PartWritten, which compares and prints the limit, so Sized has to be called before
  // the first part is reported.
  max_part_bytes_ = max_part_bytes;
  const std::string label = CompressionProfileLabel(level);
  AddLog(state_, fmt::format("🗜️ Compression request level {} -> xz profile '{}' | packing "
                             "workers: {} | max part: {}",
                             level, label, sizing.workers, PartSizeText(max_part_bytes)));
  if (sizing.capped) {
    AddLog(state_, fmt::format("⚠️ High-compression profile '{}' is capped at {} packing "
                               "workers{} to avoid memory spikes/crashes.",
                               label, sizing.workers,
                               sizing.reason.empty() ? "" : " (" + sizing.reason + ")"));
  }
}

void RunReporter::PackStarted(int64_t songs, int64_t source_bytes) {
  {
    std::lock_guard lock(state_.mu);
    state_.phase = "Packing";
    state_.songs_total = songs;
    state_.songs_done = 0;
    state_.bytes_total = source_bytes;
    state_.bytes_processed = 0;
    // Restarts the clock for the byte count together with the count itself, so time spent scanning
    // and validating is not charged to packing. VerifyProgressed does the same for verification.
    state_.bytes_started = Clock::now();
  }
  AddLog(state_, "📦 Starting Packing & ZIP/TAR.NKM Hybrid Compression...");
}

void RunReporter::PartWritten(const WrittenPart& part) {
  {
    std::lock_guard lock(state_.mu);
    ++state_.parts_finished;
  }
  // These totals are what LogParts, LogSummary and the final summary are built from; parts are
  // listed later in the order they were reported here.
  summary_.parts.push_back(part);
  summary_.songs += part.songs;
  summary_.source_bytes += part.song_bytes;
  summary_.part_bytes += part.bytes;
  const std::string name = FromFsPath(ToFsPath(part.path).filename());
  if (!part.oversized_song.empty()) {
    // In bytes when the rounded size would read as no more than the limit.
    std::string size = FormatBytes(part.bytes);
    // With a limit of 524,288,000 bytes, a part of 524,300,000 also rounds to "500.0 MB", so the
    // line says "524,300,000 bytes" instead.
    if (size == FormatBytes(max_part_bytes_)) size = GroupThousands(part.bytes) + " bytes";
    AddLog(state_, fmt::format("⚠️ {} ({}) is larger than the part size of {}: it goes alone "
                               "into {}",
                               part.oversized_song, size, PartSizeText(max_part_bytes_), name));
  }
  AddLog(state_, fmt::format("💾 Wrote {}: {} songs, {}", name, GroupThousands(part.songs),
                             FormatBytes(part.bytes)));
}

void RunReporter::SkippedWhilePacking(const SkipEntry& entry) {
  // Adds to the count that SkipReportWritten set earlier.
  ++summary_.skipped;
  AddLog(state_, fmt::format("⚠️ Skipped {} while packing: {}", entry.song, entry.reason));
}

void RunReporter::RetriedAlone(const std::string& song) {
  AddLog(state_, fmt::format("⚠️ Not enough memory to compress {} beside the other workers; "
                             "compressed it again alone.",
                             song));
}

void RunReporter::SkipReportUpdated(size_t added, const std::string& path, const Status& written) {
  if (!written.ok()) {
    AddLog(state_,
           "⚠️ The report of skipped songs could not be written: " + written.error().message());
    // On failure summary_.skip_report keeps its earlier value, so a report written before packing
    // is still named in the summary. The songs themselves were already counted by
    // SkippedWhilePacking, so no count changes here.
    return;
  }
  summary_.skip_report = path;
  AddLog(state_, fmt::format("⚠️ {} song(s) skipped while packing added to {}", added, path));
}

void RunReporter::LogParts() {
  for (const WrittenPart& p : summary_.parts) {
    AddLog(state_,
           fmt::format("   {}  {} songs  {}{}", FromFsPath(ToFsPath(p.path).filename()),
                       GroupThousands(p.songs), FormatBytes(p.bytes),
                       p.oversized_song.empty() ? "" : "  (one song larger than the part size)"));
  }
}

void RunReporter::PackProgressed(int part, const std::string& code, int64_t bytes, int done,
                                 int total) {
  std::lock_guard lock(state_.mu);
  state_.current_part = part;
  state_.current_song = code;
  state_.bytes_processed = bytes;
  state_.songs_done = done;
  // Packing fills the second half of the bar: 30 of 40 songs gives 37.5, cut to 37, plus 50 is 87.
  // The total must be above zero.
  state_.progress_pct =
      static_cast<int64_t>(static_cast<double>(done) / static_cast<double>(total) * 50) + 50;
  state_.status_message = fmt::format("📦 Packing {}/{} (Part {})", done, total, part);
  state_.sub_status =
      fmt::format("{} | {:.1f} MB processed", code, static_cast<double>(bytes) / kMiB);
}

RunOutcome RunReporter::StoppedBeforePacking() {
  EndProgress();
  AddLog(state_, "⛔ The run was stopped before packing; nothing was written.");
  SetStatus("Stopped", "");
  return Finish(RunOutcome::kStopped);
}

RunOutcome RunReporter::StoppedPacking() {
  EndProgress();
  AddLog(state_,
         "⛔ Packing stopped. Finished parts were kept; the unfinished part and the staging "
         "folder were removed.");
  // The line ends in a colon only when LogParts has parts to list below it.
  AddLog(state_, fmt::format("⛔ {} part(s) kept{}", summary_.parts.size(),
                             summary_.parts.empty() ? "." : ":"));
  LogParts();
  SetStatus("Stopped", "");
  return Finish(RunOutcome::kStopped);
}

RunOutcome RunReporter::PackFailed(const Error& error) {
  EndProgress();
  AddLog(state_, "❌ Packing error: " + error.message());
  SetStatus("Packing Error: " + error.message(), "");
  return Finish(RunOutcome::kPackFailed, error.message());
}

// Clears the phase and leaves the status texts, which callers then set themselves. It takes
// state_.mu, so it must be called without the lock held.
void RunReporter::EndProgress() {
  std::lock_guard lock(state_.mu);
  state_.phase.clear();
}

RunOutcome RunReporter::Finish(RunOutcome outcome, std::string error) {
  summary_.outcome = outcome;
  summary_.error = std::move(error);
  // Counts from start_ to the very end, verification included, whereas the log's summary uses
  // packing_took_, which stops at Packed.
  summary_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  std::lock_guard lock(state_.mu);
  // The copy and the ready flag are set under one lock, so a reader that sees the flag also finds
  // the complete summary. Finish must come last: later changes to summary_ would not reach the
  // shared state.
  state_.summary = summary_;
  state_.summary_ready = true;
  return outcome;
}

RunOutcome RunReporter::Done(size_t songs, const std::string& output_dir) {
  // Packed has to run first because LogSummary reads the time, song count and folder it stores.
  Packed(songs, output_dir);
  LogSummary(true);
  return Finish(RunOutcome::kDone);
}

void RunReporter::Packed(size_t songs, const std::string& output_dir) {
  EndProgress();
  // Taken here, before any verification, so the elapsed time and songs per second in the log
  // describe the run up to the end of packing.
  packing_took_ = Clock::now() - start_;
  packed_songs_ = songs;
  output_dir_ = output_dir;
  const std::string elapsed =
      FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(packing_took_).count());
  // Locked only now because EndProgress above takes and releases the same lock.
  std::lock_guard lock(state_.mu);
  state_.progress_pct = 100;
  state_.status_message = "Done — completed in " + elapsed;
  state_.sub_status = fmt::format("Saved {} songs to: {}", songs, output_dir);
}

void RunReporter::LogSummary(bool success) {
  const auto took = packing_took_;
  if (success) {
    const std::string elapsed =
        FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    AddLog(state_, fmt::format("🎉 SUCCESS! Packaged {} songs into ZIP parts with per-song .nkm "
                               "bundles in: {} (elapsed: {})",
                               packed_songs_, output_dir_, elapsed));
  }
  AddLog(state_, "📋 Summary:");
  LogParts();
  const double seconds = std::chrono::duration<double>(took).count();
  // Output size as a percentage of the source: 300 MB of parts from 400 MB of songs gives 75.0.
  // With no source bytes it is 0 rather than a division by zero.
  const double ratio = summary_.source_bytes > 0
                           ? 100.0 * static_cast<double>(summary_.part_bytes) /
                                 static_cast<double>(summary_.source_bytes)
                           : 0;
  AddLog(state_,
         fmt::format("   Total: {} songs, {} of song files -> {} in {} part(s) ({:.1f} %), "
                     "{:.1f} s, {:.1f} songs/s",
                     GroupThousands(summary_.songs), FormatBytes(summary_.source_bytes),
                     FormatBytes(summary_.part_bytes), summary_.parts.size(), ratio, seconds,
                     seconds > 0 ? static_cast<double>(summary_.songs) / seconds : 0.0));
  if (summary_.skipped + summary_.warnings == 0) {
    AddLog(state_, "   Skipped: none");
  } else {
    AddLog(state_,
           fmt::format("   Skipped: {}, packed with a warning: {}{}", summary_.skipped,
                       summary_.warnings,
                       summary_.skip_report.empty() ? "" : "; listed in " + summary_.skip_report));
  }
}

void RunReporter::VerifyStarted() {
  {
    std::lock_guard lock(state_.mu);
    // Has to be saved before the two texts are overwritten below, and after Packed has set them.
    done_status_ = {state_.status_message, state_.sub_status};  // shown again when all is well
    state_.phase = "Verifying";
    state_.status_message = "Verifying the new parts...";
    state_.sub_status = "Reading every part back and comparing it with the source";
  }
  AddLog(state_,
         fmt::format("🔎 Verifying {} part(s) against the source...", summary_.parts.size()));
  // An empty progress replaces packing's counters before the first song is checked. It is sent
  // after the block above because VerifyProgressed takes the lock itself.
  VerifyProgressed({});
}

void RunReporter::VerifyProgressed(const VerifyProgress& progress) {
  std::lock_guard lock(state_.mu);
  // Zero songs and zero bytes mark the beginning of the check, so the byte clock restarts there;
  // otherwise packing's time would count towards verification. The percentage is not touched and
  // stays at the 100 set by Packed.
  if (progress.songs == 0 && progress.bytes == 0) state_.bytes_started = Clock::now();
  state_.songs_done = progress.songs;
  state_.songs_total = static_cast<int64_t>(packed_songs_);
  state_.bytes_processed = progress.bytes;
  state_.bytes_total = progress.bytes_total;
  state_.sub_status =
      fmt::format("Checked {} of {} songs ({} of {})", GroupThousands(progress.songs),
                  GroupThousands(static_cast<int64_t>(packed_songs_)), FormatBytes(progress.bytes),
                  FormatBytes(progress.bytes_total));
}

void RunReporter::VerifyProblem(const std::string& text) {
  // The counter goes up for every problem, logged or not, so Verified can tell how many were held
  // back: after 53 problems, 50 lines are in the log and it adds "... and 3 more".
  if (verify_lines_++ < kMaxVerifyLines) AddLog(state_, "❌ " + EscapeControlCharacters(text));
}

RunOutcome RunReporter::Verified(const VerifyReport& report) {
  {
    std::lock_guard lock(state_.mu);
    state_.phase.clear();
  }
  // Records that verification was run, not that it passed: it is set for stopped and failed checks
  // too, and the outcome tells them apart.
  summary_.verified = true;
  summary_.verify_damaged = report.damaged;
  summary_.verify_differs = report.differs;
  summary_.verify_missing = report.missing;
  if (verify_lines_ > kMaxVerifyLines) {
    AddLog(state_, fmt::format("   ... and {} more", verify_lines_ - kMaxVerifyLines));
  }
  // Tested before report.ok(), so a check that was cut short ends as kStopped and is never
  // reported as a success, whatever it had found by then.
  if (report.stopped) {
    SetStatus("⛔ Verification stopped", "The parts are kept");
    AddLog(state_, "⛔ Verification stopped. The parts are kept.");
    LogSummary(false);
    return Finish(RunOutcome::kStopped);
  }
  const std::string checked =
      fmt::format("{} part(s), {} songs, {} files", report.parts, GroupThousands(report.songs),
                  GroupThousands(report.files));
  if (report.ok()) {
    // Brings back the "Done" texts that VerifyStarted set aside. They are moved out, so this works
    // once per VerifyStarted.
    SetStatus(std::move(done_status_.first), std::move(done_status_.second));
    AddLog(state_,
           fmt::format("✅ Verified {} against the source: everything checks out.", checked));
    LogSummary(true);
    return Finish(RunOutcome::kDone);
  }
  const std::string error =
      fmt::format("verification found problems in {}: {}", checked, report.ProblemCounts());
  SetStatus("❌ Verification found problems", report.ProblemCounts());
  AddLog(state_, "❌ " + error);
  // Passing false leaves out the success line but still lists the parts and totals, since the
  // parts have been written.
  LogSummary(false);
  return Finish(RunOutcome::kVerifyFailed, error);
}

}  // namespace marlin
