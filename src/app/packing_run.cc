#include "app/packing_run.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "packer/bundle.h"
#include "packer/compression.h"
#include "packer/output_lock.h"
#include "packer/pipeline.h"
#include "parser/song_group.h"
#include "scanner/scanner.h"

namespace marlin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1048576.0;

// Wakes every second after the start and writes the elapsed seconds and the scan speed. Stops
// (and joins) when destroyed, so every way out of the run ends it.
class Ticker {
 public:
  Ticker(ProcessState& state, Clock::time_point start)
      : thread_([&state, start](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          for (int tick = 1;; ++tick) {
            std::unique_lock lock(mu);
            if (cv.wait_until(lock, stop, start + std::chrono::seconds(tick),
                              [] { return false; }) ||
                stop.stop_requested()) {
              return;
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            std::lock_guard state_lock(state.mu);
            state.elapsed_sec = static_cast<int64_t>(seconds);
            if (state.elapsed_sec > 0)
              state.files_per_sec = state.files_scanned / state.elapsed_sec;
          }
        }) {}

 private:
  std::jthread thread_;
};

// Validates every group on `workers` threads and returns the valid songs in the order in which
// they finished. Updates the run state at every 1000th group and at the last.
std::vector<SongMetadata> ValidateGroups(ProcessState& state,
                                         const std::vector<SongSourceFiles>& groups, int workers) {
  std::mutex valid_mu;
  std::vector<SongMetadata> valid;  // guarded by valid_mu
  valid.reserve(groups.size());     // the list lives through packing: no doubling slack
  std::atomic<size_t> next{0};      // the queue: every group is in it from the start
  std::atomic<int64_t> processed{0};
  int64_t last_reported = 0;        // guarded by state.mu; keeps a late report from going back
  const int64_t total = static_cast<int64_t>(groups.size());
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < groups.size();) {
          // A song that cannot be handled (out of memory on a huge file, say) is that song's
          // error: it is logged and left out, and the other songs go on.
          Result<SongMetadata> song = Error("not validated");
          try {
            song = ProcessSongGroup(groups[i]);
          } catch (const std::exception& e) {
            AddLog(state, fmt::format("⚠️ Left out {}: {}", groups[i].base_name, e.what()));
          } catch (...) {
            AddLog(state, fmt::format("⚠️ Left out {}: unknown error", groups[i].base_name));
          }
          if (song.ok()) {
            std::lock_guard lock(valid_mu);
            valid.push_back(std::move(song).value());
          }
          const int64_t n = processed.fetch_add(1) + 1;
          if (n % 1000 != 0 && n != total) continue;
          int64_t valid_now;
          {
            std::lock_guard lock(valid_mu);
            valid_now = static_cast<int64_t>(valid.size());
          }
          std::lock_guard lock(state.mu);
          if (n < last_reported) continue;
          last_reported = n;
          state.valid_songs = valid_now;
          state.progress_pct = static_cast<int64_t>(static_cast<double>(n) / total * 50);
          state.status_message =
              fmt::format("🔎 Validating {}/{} groups ({} valid)", n, total, valid_now);
        }
      });
    }
  }
  if (valid.size() < valid.capacity()) valid.shrink_to_fit();  // room left by invalid groups
  return valid;
}

// What the scan left out, in path order: the first kMaxSkipLines paths with their reasons, then
// how many more. A tree can hold thousands of such entries, and the log keeps a bounded number of
// lines.
void LogSkipped(ProcessState& state, std::vector<ScanSkip> skipped) {
  constexpr size_t kMaxSkipLines = 50;
  std::sort(skipped.begin(), skipped.end(),
            [](const ScanSkip& a, const ScanSkip& b) { return a.path < b.path; });
  for (size_t i = 0; i < skipped.size() && i < kMaxSkipLines; ++i) {
    AddLog(state, fmt::format("⚠️ Left out {}: {}", skipped[i].path, skipped[i].reason));
  }
  if (skipped.size() > kMaxSkipLines) {
    AddLog(state, fmt::format("⚠️ ... and {} more left out", skipped.size() - kMaxSkipLines));
  }
}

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

RunOutcome ExecutePacking(ProcessState& state, const std::string& input_dir,
                          const std::string& output_dir, int64_t max_part_bytes, int workers,
                          int level, std::stop_token stop) {
  const Clock::time_point start = Clock::now();
  {
    std::lock_guard lock(state.mu);
    state.files_scanned = 0;
    state.total_groups = 0;
    state.valid_songs = 0;
    state.current_part = 1;
    state.progress_pct = 0;
    state.status_message = "Preparing scan...";
    state.sub_status.clear();
    state.elapsed_sec = 0;
    state.files_per_sec = 0;
    state.started_at = static_cast<int64_t>(std::time(nullptr));
  }
  Ticker ticker(state, start);

  // The output folder is ours for the whole run, or the run does not start.
  auto lock = OutputFolderLock::Acquire(output_dir);
  if (!lock.ok()) {
    const std::string& text = lock.error().message();
    AddLog(state, "❌ Packing error: " + text);
    std::lock_guard state_lock(state.mu);
    state.status_message = "Packing Error: " + text;
    state.sub_status.clear();
    return RunOutcome::kPackFailed;
  }
  if (const int removed = lock->RemoveLeftovers(); removed > 0) {
    AddLog(state, fmt::format("🧹 Removed {} unfinished file(s) left in the output folder by an "
                              "interrupted run.",
                              removed));
  }

  AddLog(state, "🔍 Scanning files in folder: " + input_dir);
  std::vector<ScanSkip> skipped;
  auto scanned = ScanDirectory(
      input_dir,
      [&state](int64_t files, const std::string& text) {
        std::lock_guard lock(state.mu);
        state.files_scanned = files;
        state.status_message = fmt::format("📂 Scanning... {} files found", files);
        state.sub_status = text;
      },
      &skipped);
  LogSkipped(state, std::move(skipped));
  if (!scanned.ok()) {
    const std::string& text = scanned.error().message();
    AddLog(state, "❌ Scan error: " + text);
    std::lock_guard lock(state.mu);
    state.status_message = "Scan Error: " + text;
    state.sub_status.clear();
    return RunOutcome::kScanFailed;
  }
  auto stopped = [&state]() {
    AddLog(state, "⛔ The run was stopped before packing; nothing was written.");
    std::lock_guard lock(state.mu);
    state.status_message = "Stopped";
    state.sub_status.clear();
    return RunOutcome::kStopped;
  };
  if (stop.stop_requested()) return stopped();
  std::vector<SongSourceFiles> groups = std::move(scanned).value();
  const int64_t group_count = static_cast<int64_t>(groups.size());
  {
    std::lock_guard lock(state.mu);
    state.total_groups = group_count;
    state.status_message =
        fmt::format("Scan complete — {} groups found, validating...", group_count);
    state.sub_status.clear();
  }
  const int validators = workers > 0 ? workers : LogicalProcessors();
  AddLog(state, fmt::format("✅ Scan complete. Found {} song groups. Parsing & validating...",
                            group_count));
  AddLog(
      state,
      fmt::format("✅ Scan complete. Found {} song groups. Parsing & validating with {} workers...",
                  group_count, validators));

  std::vector<SongMetadata> valid = ValidateGroups(state, groups, validators);
  // The scan's groups are not needed while packing. (Not `groups = {}`: that assigns an empty
  // list and keeps the storage.)
  groups = std::vector<SongSourceFiles>();
#ifdef __GLIBC__
  // Freeing the groups' storage (a few hundred bytes per song, in one block) moved glibc's
  // dynamic mmap threshold up to that block's size, and with it the free space a heap keeps at
  // its top instead of returning it (twice as much): the packing workers' heaps would keep
  // resident free memory in proportion to the song count. Fix both at sizes fitted to the
  // workers' own buffers instead (the largest, a big MIDI file's re-encodings, are ~1.5 MiB).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  // What the scan and the validators freed lies in the heaps of threads that are gone, which
  // packing need not reuse: give those pages back now, or they stay resident through packing.
  malloc_trim(0);
#endif
  AddLog(state, fmt::format("🎯 Validation complete. {} / {} songs are valid and ready to pack.",
                            valid.size(), group_count));
  if (stop.stop_requested()) return stopped();
  if (valid.empty()) {
    AddLog(state, "⚠️ No valid songs found in the specified directory.");
    std::lock_guard lock(state.mu);
    state.status_message = "No valid songs found.";
    return RunOutcome::kNoValidSongs;
  }

  const PackThreads sizing = EffectivePackThreadsDetail(workers, level);
  const std::string label = CompressionProfileLabel(level);
  AddLog(state,
         fmt::format("🗜️ Compression request level {} -> xz profile '{}' | packing workers: "
                     "{} | max part: {:.0f} MB",
                     level, label, sizing.workers, static_cast<double>(max_part_bytes) / kMiB));
  if (sizing.capped) {
    AddLog(state, fmt::format("⚠️ High-compression profile '{}' is capped at {} packing "
                              "workers{} to avoid memory spikes/crashes.",
                              label, sizing.workers,
                              sizing.reason.empty() ? "" : " (" + sizing.reason + ")"));
  }

  AddLog(state, "📦 Starting Packing & ZIP/TAR.NKM Hybrid Compression...");

  PackOptions options;
  options.output_dir = output_dir;
  options.max_chunk_size_bytes = max_part_bytes;
  options.threads = sizing.workers;
  options.compress_level = level;
  options.stop = stop;
  options.on_progress = [&state](int part, const std::string& code, int64_t bytes, int done,
                                 int total) {
    std::lock_guard lock(state.mu);
    state.current_part = part;
    state.current_song = code;
    state.bytes_processed = bytes;
    state.progress_pct =
        static_cast<int64_t>(static_cast<double>(done) / static_cast<double>(total) * 50) + 50;
    state.status_message = fmt::format("📦 Packing {}/{} (Part {})", done, total, part);
    state.sub_status =
        fmt::format("{} | {:.1f} MB processed", code, static_cast<double>(bytes) / kMiB);
  };
  if (Status packed = PackSongs(valid, std::move(options)); !packed.ok()) {
    if (packed.error().Is(kErrPackingStopped)) {
      AddLog(state,
             "⛔ Packing stopped. Finished parts were kept; the unfinished part and the staging "
             "folder were removed.");
      std::lock_guard lock(state.mu);
      state.status_message = "Stopped";
      state.sub_status.clear();
      return RunOutcome::kStopped;
    }
    const std::string& text = packed.error().message();
    AddLog(state, "❌ Packing error: " + text);
    std::lock_guard lock(state.mu);
    state.status_message = "Packing Error: " + text;
    state.sub_status.clear();
    return RunOutcome::kPackFailed;
  }

  const std::string took = FormatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  {
    std::lock_guard lock(state.mu);
    state.progress_pct = 100;
    state.status_message = "Done — completed in " + took;
    state.sub_status = fmt::format("Saved {} songs to: {}", valid.size(), output_dir);
  }
  AddLog(state, fmt::format("🎉 SUCCESS! Packaged {} songs into ZIP parts with per-song .nkm "
                            "bundles in: {} (elapsed: {})",
                            valid.size(), output_dir, took));
  return RunOutcome::kDone;
}

}  // namespace marlin
