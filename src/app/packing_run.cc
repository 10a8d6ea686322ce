#include "app/packing_run.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/system_info.h"
#include "packer/bundle.h"
#include "packer/compression.h"
#include "packer/output_lock.h"
#include "packer/pipeline.h"
#include "parser/song_group.h"
#include "scanner/scanner.h"

namespace marlin {
namespace {

using Clock = std::chrono::steady_clock;

// Wakes every second after the start and reports the elapsed seconds. Stops (and joins) when
// destroyed, so every way out of the run ends it.
class Ticker {
 public:
  Ticker(RunReporter& report, Clock::time_point start)
      : thread_([&report, start](std::stop_token stop) {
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
            report.Tick(static_cast<int64_t>(seconds));
          }
        }) {}

 private:
  std::jthread thread_;
};

// Validates every group on `workers` threads and returns the valid songs in the order in which
// they finished. Reports progress at every 1000th group and at the last.
std::vector<SongMetadata> ValidateGroups(RunReporter& report,
                                         const std::vector<SongSourceFiles>& groups, int workers) {
  std::mutex valid_mu;
  std::vector<SongMetadata> valid;  // guarded by valid_mu
  valid.reserve(groups.size());     // the list lives through packing: no doubling slack
  std::atomic<size_t> next{0};      // the queue: every group is in it from the start
  std::atomic<int64_t> processed{0};
  std::mutex report_mu;
  int64_t last_reported = 0;  // guarded by report_mu; keeps a late report from going back
  const int64_t total = static_cast<int64_t>(groups.size());
  auto validate_one = [&](const SongSourceFiles& group) {
    // A song that cannot be handled (out of memory on a huge file, say) is that song's error: it
    // is logged and left out, and the other songs go on.
    try {
      Result<SongMetadata> song = ProcessSongGroup(group);
      if (!song.ok()) return;
      std::lock_guard lock(valid_mu);
      valid.push_back(std::move(song).value());
    } catch (const std::exception& e) {
      report.LeftOut(group.base_name, e.what());
    } catch (...) {
      report.LeftOut(group.base_name, "unknown error");
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < groups.size();) {
          validate_one(groups[i]);
          const int64_t n = processed.fetch_add(1) + 1;
          if (n % 1000 != 0 && n != total) continue;
          int64_t valid_now;
          {
            std::lock_guard lock(valid_mu);
            valid_now = static_cast<int64_t>(valid.size());
          }
          std::lock_guard lock(report_mu);
          if (n < last_reported) continue;
          last_reported = n;
          report.Validating(n, total, valid_now);
        }
      });
    }
  }
  if (valid.size() < valid.capacity()) valid.shrink_to_fit();  // room left by invalid groups
  return valid;
}

// Frees what scanning and validating left behind before packing starts.
void ReleaseScanMemory(std::vector<SongSourceFiles>& groups) {
  // (Not `groups = {}`: that assigns an empty list and keeps the storage.)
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
}

// Scans the input folder; the groups found, or the scan's error.
Result<std::vector<SongSourceFiles>> Scan(RunReporter& report, const std::string& input_dir) {
  report.ScanStarted(input_dir);
  std::vector<ScanSkip> skipped;
  auto scanned = ScanDirectory(
      input_dir, [&report](const ScanProgress& progress) { report.ScanProgressed(progress); },
      &skipped);
  report.Skipped(std::move(skipped));
  return scanned;
}

// Packs the valid songs with the workers the level allows.
RunOutcome Pack(RunReporter& report, const std::vector<SongMetadata>& songs,
                const PackRequest& request, std::stop_token stop, Clock::time_point start) {
  const int level = static_cast<int>(request.level);
  const PackThreads sizing = EffectivePackThreadsDetail(static_cast<int>(request.workers), level);
  report.Sized(level, sizing, request.max_part_bytes);
  report.PackStarted();
  PackOptions options;
  options.output_dir = request.output_dir;
  options.max_chunk_size_bytes = request.max_part_bytes;
  options.threads = sizing.workers;
  options.compress_level = level;
  options.stop = stop;
  options.on_progress = [&report](int part, const std::string& code, int64_t bytes, int done,
                                  int total) {
    report.PackProgressed(part, code, bytes, done, total);
  };
  if (Status packed = PackSongs(songs, std::move(options)); !packed.ok()) {
    if (packed.error().Is(kErrPackingStopped)) return report.StoppedPacking();
    return report.PackFailed(packed.error());
  }
  return report.Done(songs.size(), request.output_dir, Clock::now() - start);
}

}  // namespace

int64_t MegabytesToBytes(int64_t megabytes) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() >> 20;
  if (megabytes > kLimit) return std::numeric_limits<int64_t>::max();
  if (megabytes < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(static_cast<uint64_t>(megabytes) << 20);
}

PackRequest NormalizePackRequest(PackRequest request) {
  if (request.max_part_bytes <= 0) request.max_part_bytes = kDefaultMaxChunkSizeBytes;
  if (request.level < 0 || request.level > 22) request.level = 1;
  request.workers = std::clamp<int64_t>(request.workers, 0, kMaxRequestedWorkers);
  return request;
}

RunOutcome ExecutePacking(ProcessState& state, const PackRequest& request, std::stop_token stop) {
  const Clock::time_point start = Clock::now();
  RunReporter report(state);
  report.Started();
  Ticker ticker(report, start);

  // The output folder is ours for the whole run, or the run does not start.
  auto lock = OutputFolderLock::Acquire(request.output_dir);
  if (!lock.ok()) return report.LockFailed(lock.error());
  report.LeftoversRemoved(lock->RemoveLeftovers());

  auto scanned = Scan(report, request.input_dir);
  if (!scanned.ok()) return report.ScanFailed(scanned.error());
  if (stop.stop_requested()) return report.StoppedBeforePacking();
  std::vector<SongSourceFiles> groups = std::move(scanned).value();
  const auto group_count = static_cast<int64_t>(groups.size());

  const int validators =
      request.workers > 0 ? static_cast<int>(request.workers) : LogicalProcessors();
  report.Scanned(group_count, validators);
  const std::vector<SongMetadata> valid = ValidateGroups(report, groups, validators);
  ReleaseScanMemory(groups);
  report.Validated(valid.size(), group_count);
  if (stop.stop_requested()) return report.StoppedBeforePacking();
  if (valid.empty()) return report.NoValidSongs();

  return Pack(report, valid, request, stop, start);
}

}  // namespace marlin
