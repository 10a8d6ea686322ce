#include "app/run_reporter.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <utility>

namespace marlin {
namespace {

constexpr double kMiB = 1048576.0;

// The most skipped paths the log names one by one; a tree can hold thousands of them.
constexpr size_t kMaxSkipLines = 50;

}  // namespace

std::string FormatDuration(int64_t ns) {
  const int64_t total_seconds = ns / 1000000000;
  const int64_t h = total_seconds / 3600;
  const int64_t m = (total_seconds / 60) % 60;
  const int64_t s = total_seconds % 60;
  if (h > 0) return fmt::format("{}h {}m {}s", h, m, s);
  if (m > 0) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

void RunReporter::SetStatus(std::string message, std::string sub_status) {
  std::lock_guard lock(state_.mu);
  state_.status_message = std::move(message);
  state_.sub_status = std::move(sub_status);
}

void RunReporter::Started() {
  std::lock_guard lock(state_.mu);
  state_.files_scanned = 0;
  state_.total_groups = 0;
  state_.valid_songs = 0;
  state_.current_part = 1;
  state_.progress_pct = 0;
  state_.status_message = "Preparing scan...";
  state_.sub_status.clear();
  state_.elapsed_sec = 0;
  state_.files_per_sec = 0;
  state_.started_at = static_cast<int64_t>(std::time(nullptr));
}

void RunReporter::Tick(int64_t elapsed_seconds) {
  std::lock_guard lock(state_.mu);
  state_.elapsed_sec = elapsed_seconds;
  if (state_.elapsed_sec > 0) state_.files_per_sec = state_.files_scanned / state_.elapsed_sec;
}

RunOutcome RunReporter::LockFailed(const Error& error) {
  AddLog(state_, "❌ Packing error: " + error.message());
  SetStatus("Packing Error: " + error.message(), "");
  return RunOutcome::kPackFailed;
}

void RunReporter::LeftoversRemoved(int count) {
  if (count <= 0) return;
  AddLog(state_, fmt::format("🧹 Removed {} unfinished file(s) left in the output folder by an "
                             "interrupted run.",
                             count));
}

void RunReporter::ScanStarted(const std::string& input_dir) {
  AddLog(state_, "🔍 Scanning files in folder: " + input_dir);
}

void RunReporter::ScanProgressed(const ScanProgress& progress) {
  std::string text;
  switch (progress.stage) {
    case ScanProgress::Stage::kStarted:
      text = "🗂️  กำลังค้นหาไฟล์ทั้งหมดในโฟลเดอร์แบบ Multi-thread...";
      break;
    case ScanProgress::Stage::kWalking:
      text = fmt::format("📂 อ่านไฟล์แล้ว {} ไฟล์...", progress.files);
      break;
    case ScanProgress::Stage::kFinished:
      text = fmt::format("✅ สแกนเสร็จแล้ว: {} ไฟล์ → {} กลุ่มเพลง", progress.files, progress.groups);
      break;
  }
  std::lock_guard lock(state_.mu);
  state_.files_scanned = progress.files;
  state_.status_message = fmt::format("📂 Scanning... {} files found", progress.files);
  state_.sub_status = std::move(text);
}

void RunReporter::Skipped(std::vector<ScanSkip> skipped) {
  std::sort(skipped.begin(), skipped.end(),
            [](const ScanSkip& a, const ScanSkip& b) { return a.path < b.path; });
  for (size_t i = 0; i < skipped.size() && i < kMaxSkipLines; ++i) {
    AddLog(state_, fmt::format("⚠️ Left out {}: {}", skipped[i].path, skipped[i].reason));
  }
  if (skipped.size() > kMaxSkipLines) {
    AddLog(state_, fmt::format("⚠️ ... and {} more left out", skipped.size() - kMaxSkipLines));
  }
}

RunOutcome RunReporter::ScanFailed(const Error& error) {
  AddLog(state_, "❌ Scan error: " + error.message());
  SetStatus("Scan Error: " + error.message(), "");
  return RunOutcome::kScanFailed;
}

void RunReporter::Scanned(int64_t groups, int validators) {
  {
    std::lock_guard lock(state_.mu);
    state_.total_groups = groups;
    state_.status_message = fmt::format("Scan complete — {} groups found, validating...", groups);
    state_.sub_status.clear();
  }
  AddLog(state_,
         fmt::format("✅ Scan complete. Found {} song groups. Parsing & validating...", groups));
  AddLog(state_,
         fmt::format(
             "✅ Scan complete. Found {} song groups. Parsing & validating with {} workers...",
             groups, validators));
}

void RunReporter::Validating(int64_t done, int64_t total, int64_t valid) {
  std::lock_guard lock(state_.mu);
  state_.valid_songs = valid;
  state_.progress_pct = static_cast<int64_t>(static_cast<double>(done) / total * 50);
  state_.status_message = fmt::format("🔎 Validating {}/{} groups ({} valid)", done, total, valid);
}

void RunReporter::LeftOut(const std::string& group, const std::string& what) {
  AddLog(state_, fmt::format("⚠️ Left out {}: {}", group, what));
}

void RunReporter::Validated(size_t valid, int64_t groups) {
  AddLog(state_, fmt::format("🎯 Validation complete. {} / {} songs are valid and ready to pack.",
                             valid, groups));
}

RunOutcome RunReporter::NoValidSongs() {
  AddLog(state_, "⚠️ No valid songs found in the specified directory.");
  std::lock_guard lock(state_.mu);
  state_.status_message = "No valid songs found.";
  return RunOutcome::kNoValidSongs;
}

void RunReporter::Sized(int level, const PackThreads& sizing, int64_t max_part_bytes) {
  const std::string label = CompressionProfileLabel(level);
  AddLog(state_, fmt::format("🗜️ Compression request level {} -> xz profile '{}' | packing "
                             "workers: {} | max part: {:.0f} MB",
                             level, label, sizing.workers,
                             static_cast<double>(max_part_bytes) / kMiB));
  if (sizing.capped) {
    AddLog(state_, fmt::format("⚠️ High-compression profile '{}' is capped at {} packing "
                               "workers{} to avoid memory spikes/crashes.",
                               label, sizing.workers,
                               sizing.reason.empty() ? "" : " (" + sizing.reason + ")"));
  }
}

void RunReporter::PackStarted() {
  AddLog(state_, "📦 Starting Packing & ZIP/TAR.NKM Hybrid Compression...");
}

void RunReporter::PackProgressed(int part, const std::string& code, int64_t bytes, int done,
                                 int total) {
  std::lock_guard lock(state_.mu);
  state_.current_part = part;
  state_.current_song = code;
  state_.bytes_processed = bytes;
  state_.progress_pct =
      static_cast<int64_t>(static_cast<double>(done) / static_cast<double>(total) * 50) + 50;
  state_.status_message = fmt::format("📦 Packing {}/{} (Part {})", done, total, part);
  state_.sub_status =
      fmt::format("{} | {:.1f} MB processed", code, static_cast<double>(bytes) / kMiB);
}

RunOutcome RunReporter::StoppedBeforePacking() {
  AddLog(state_, "⛔ The run was stopped before packing; nothing was written.");
  SetStatus("Stopped", "");
  return RunOutcome::kStopped;
}

RunOutcome RunReporter::StoppedPacking() {
  AddLog(state_,
         "⛔ Packing stopped. Finished parts were kept; the unfinished part and the staging "
         "folder were removed.");
  SetStatus("Stopped", "");
  return RunOutcome::kStopped;
}

RunOutcome RunReporter::PackFailed(const Error& error) {
  AddLog(state_, "❌ Packing error: " + error.message());
  SetStatus("Packing Error: " + error.message(), "");
  return RunOutcome::kPackFailed;
}

RunOutcome RunReporter::Done(size_t songs, const std::string& output_dir,
                             std::chrono::nanoseconds took) {
  const std::string elapsed = FormatDuration(took.count());
  {
    std::lock_guard lock(state_.mu);
    state_.progress_pct = 100;
    state_.status_message = "Done — completed in " + elapsed;
    state_.sub_status = fmt::format("Saved {} songs to: {}", songs, output_dir);
  }
  AddLog(state_, fmt::format("🎉 SUCCESS! Packaged {} songs into ZIP parts with per-song .nkm "
                             "bundles in: {} (elapsed: {})",
                             songs, output_dir, elapsed));
  return RunOutcome::kDone;
}

}  // namespace marlin
