#include "app/packing_run.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/skip_report.h"
#include "base/threads.h"
#include "packer/bundle.h"
#include "packer/compression.h"
#include "packer/output_lock.h"
#include "packer/pipeline.h"
#include "parser/song_group.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/system.h"
#include "reader/part_check.h"
#include "scanner/scanner.h"

namespace marlin {
namespace {

using Clock = std::chrono::steady_clock;

// Wakes every second after the start and reports the elapsed seconds (the run goes on without
// when no thread can be started for it). Stops (and joins) when destroyed, so every way out of
// the run ends it.
class Ticker {
 public:
  Ticker(RunReporter& report, Clock::time_point start)
      : thread_(TryStartThread([&report, start](std::stop_token stop) {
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
        })) {}

 private:
  std::jthread thread_;
};

// What validation made of the groups: the valid songs in the order in which they finished, and
// the groups it refused and the songs it took with a remark, in the order of the groups.
struct Validation {
  std::vector<SongMetadata> valid;
  std::vector<SkipEntry> skipped;
};

// The entry of a refused group, of a valid song with an empty file, or of a group of files that
// are no song's (a picture, a text file); nullopt for a valid song without remarks.
std::optional<SkipEntry> SkipEntryFor(const SongSourceFiles& group,
                                      const Result<SongMetadata>& song,
                                      const std::string& input_dir) {
  SkipEntry entry;
  entry.song = group.base_name;
  for (const std::string& path : GroupFilePaths(group)) {
    entry.files.push_back(PathInside(input_dir, path));
  }
  if (entry.files.empty()) {
    entry.kind = SkipEntry::Kind::kIgnored;
    entry.reason = "not a song file";
    return entry;
  }
  if (!song.ok()) {
    entry.reason = DescribeRejection(group, song.error());
    return entry;
  }
  std::string empty;
  for (const SongFileSource& f : song->files) {
    if (f.size != 0) continue;
    if (!empty.empty()) empty += ", ";
    empty += f.name;
  }
  if (empty.empty()) return std::nullopt;
  entry.kind = SkipEntry::Kind::kWarning;
  entry.reason = "packed with an empty file: " + empty;
  return entry;
}

// Validates every group on `workers` threads. Reports progress at every 1000th group and at the
// last.
class GroupValidator {
 public:
  GroupValidator(RunReporter& report, const std::vector<SongSourceFiles>& groups,
                 const std::string& input_dir)
      : report_(report), groups_(groups), input_dir_(input_dir) {
    valid_.reserve(groups.size());  // the list lives through packing: no doubling slack
  }

  Validation Run(int workers) {
    const auto validate = [this] {
      for (size_t i; (i = next_.fetch_add(1)) < groups_.size();) {
        ValidateOne(i);
        Progressed();
      }
    };
    {
      // The calling thread is one of the workers: it validates alone if no other can start.
      std::vector<std::jthread> pool = StartThreads(workers - 1, validate);
      validate();
    }
    if (valid_.size() < valid_.capacity()) valid_.shrink_to_fit();  // room left by invalid groups
    Validation result{std::move(valid_), {}};
    result.skipped.reserve(remarks_.size());
    for (auto& [i, entry] : remarks_) result.skipped.push_back(std::move(entry));
    return result;
  }

 private:
  void ValidateOne(size_t i) {
    const SongSourceFiles& group = groups_[i];
    // A song that cannot be handled (out of memory on a huge file, say) is that song's error: it
    // is logged and left out, and the other songs go on.
    std::string failure;
    try {
      Result<SongMetadata> song = ProcessSongGroup(group);
      std::optional<SkipEntry> remark = SkipEntryFor(group, song, input_dir_);
      std::lock_guard lock(valid_mu_);
      if (remark) remarks_.emplace(i, std::move(*remark));
      if (song.ok()) valid_.push_back(std::move(song).value());
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    report_.LeftOut(group.base_name, failure);
    try {
      SkipEntry entry{SkipEntry::Kind::kSkipped, group.base_name, {}, failure};
      std::lock_guard lock(valid_mu_);
      remarks_.emplace(i, std::move(entry));
    } catch (...) {
      // Out of memory again: the log line above has told the user.
    }
  }

  void Progressed() {
    const auto total = static_cast<int64_t>(groups_.size());
    const int64_t n = processed_.fetch_add(1) + 1;
    if (n % 1000 != 0 && n != total) return;
    int64_t valid_now;
    {
      std::lock_guard lock(valid_mu_);
      valid_now = static_cast<int64_t>(valid_.size());
    }
    std::lock_guard lock(report_mu_);
    if (n < last_reported_) return;
    last_reported_ = n;
    report_.Validating(n, total, valid_now);
  }

  RunReporter& report_;
  const std::vector<SongSourceFiles>& groups_;
  const std::string& input_dir_;
  std::mutex valid_mu_;
  std::vector<SongMetadata> valid_;  // guarded by valid_mu_
  // Remarks by group index; few groups have one.
  std::map<size_t, SkipEntry> remarks_;  // guarded by valid_mu_
  std::atomic<size_t> next_{0};          // the queue: every group is in it from the start
  std::atomic<int64_t> processed_{0};
  std::mutex report_mu_;
  int64_t last_reported_ = 0;  // guarded by report_mu_; keeps a late report from going back
};

// Sets glibc's allocator up for scanning and validating. Their threads end before packing
// starts, and what they freed must then go back to the system, but glibc gives back the free top
// of a thread's heap only when a free there merges into a block of 64 KiB or more, and malloc_trim
// never does. The scan's many small blocks (paths, names) would wait in the fast bins, which never
// merge, and freeing a large block would raise the trim threshold out of reach: the heaps of the
// ended threads kept 1.9-3.5 MiB resident through packing at 16,000 songs. So, until packing: no
// fast bins, and glibc's default trim threshold held fixed.
void PrepareScanMemory() {
#ifdef __GLIBC__
  mallopt(M_MXFAST, 0);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
#endif
}

// Frees what scanning and validating left behind before packing starts.
void ReleaseScanMemory(std::vector<SongSourceFiles>& groups) {
  // (Not `groups = {}`: that assigns an empty list and keeps the storage.)
  groups = std::vector<SongSourceFiles>();
#ifdef __GLIBC__
  // Packing's settings: fast bins back at glibc's default size, and the mmap and trim thresholds
  // fitted to the workers' own buffers (the largest, a big MIDI file's re-encodings, are
  // ~1.5 MiB). Left to glibc, the thresholds follow the largest block freed so far, and the
  // workers' heaps would keep resident free memory in proportion to the song count.
  mallopt(M_MXFAST, 64 * sizeof(size_t) / 4);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  // What the scan and the validators freed inside their heaps: give those pages back now, or they
  // stay resident through packing.
  malloc_trim(0);
#endif
}

// Scans the input folder; the groups found, or the scan's error. The files it left out are added
// to `left_out`.
Result<std::vector<SongSourceFiles>> Scan(RunReporter& report, const std::string& input_dir,
                                          std::vector<SkipEntry>& left_out) {
  report.ScanStarted(input_dir);
  std::vector<ScanSkip> skipped;
  auto scanned = ScanDirectory(
      input_dir, [&report](const ScanProgress& progress) { report.ScanProgressed(progress); },
      &skipped);
  for (const ScanSkip& s : skipped) {
    left_out.push_back({SkipEntry::Kind::kSkipped, "", {PathInside(input_dir, s.path)}, s.reason});
  }
  report.Skipped(std::move(skipped));
  return scanned;
}

// How many parts of earlier runs the output folder holds ("part_<N>_<T>.zip").
int CountEarlierParts(const std::string& output_dir) {
  int count = 0;
  if (const Result<Folder> folder = Folder::Open(output_dir); folder.ok()) {
    (void)folder->ForEachEntry([&](const char* entry, FileKind) {
      const std::string_view name = entry;
      if (name.starts_with("part_") && name.ends_with(".zip")) ++count;
    });
  }
  return count;
}

// The output folder is the input folder or lies inside it.
bool OutputInsideInput(const std::string& input_dir, const std::string& output_dir) {
  std::error_code ec;
  const std::filesystem::path in = std::filesystem::weakly_canonical(ToFsPath(input_dir), ec);
  if (ec) return false;
  const std::filesystem::path out = std::filesystem::weakly_canonical(ToFsPath(output_dir), ec);
  if (ec) return false;
  auto o = out.begin();
  for (auto i = in.begin(); i != in.end(); ++i, ++o) {
    if (i->empty()) continue;  // a trailing separator
    if (o == out.end() || *o != *i) return false;
  }
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RunOutcome VerifyRun(RunReporter& report, const PackRequest& request, std::stop_token stop);

// Packs the valid songs with the workers the level allows. Songs left out while packing are
// added to `skipped`, and the report of it is written again with them.
RunOutcome Pack(RunReporter& report, const std::vector<SongMetadata>& songs,
                const PackRequest& request, int64_t pack_ms, std::vector<SkipEntry>& skipped,
                std::stop_token stop) {
  const int level = static_cast<int>(request.level);
  const PackThreads sizing = EffectivePackThreadsDetail(static_cast<int>(request.workers), level);
  report.Sized(level, sizing, request.max_part_bytes);
  int64_t source_bytes = 0;
  for (const SongMetadata& s : songs) source_bytes += s.total_size;
  report.PackStarted(static_cast<int64_t>(songs.size()), source_bytes);
  PackOptions options;
  options.now_ms = [pack_ms] { return pack_ms; };
  options.on_part = [&report](const WrittenPart& part) { report.PartWritten(part); };
  options.output_dir = request.output_dir;
  options.max_chunk_size_bytes = request.max_part_bytes;
  options.threads = sizing.workers;
  options.compress_level = level;
  options.stop = stop;
  options.on_progress = [&report](int part, const std::string& code, int64_t bytes, int done,
                                  int total) {
    report.PackProgressed(part, code, bytes, done, total);
  };
  size_t skipped_now = 0;
  options.on_song_skipped = [&](const SongMetadata& song, const Error& why) {
    SkipEntry entry{SkipEntry::Kind::kSkipped, song.code, {}, why.message()};
    for (const SongFileSource& f : song.files) {
      entry.files.push_back(PathInside(request.input_dir, f.path));
    }
    report.SkippedWhilePacking(entry);
    skipped.push_back(std::move(entry));
    ++skipped_now;
  };
  options.on_retried_alone = [&report](const SongMetadata& song) {
    report.RetriedAlone(song.code);
  };
  const Status packed = PackSongs(songs, std::move(options));
  if (skipped_now > 0) {
    const std::string path = request.output_dir + "/" + SkipReportName(pack_ms);
    report.SkipReportUpdated(skipped_now, path, WriteSkipReport(path, skipped));
  }
  if (!packed.ok()) {
    if (packed.error().Is(kErrPackingStopped)) return report.StoppedPacking();
    return report.PackFailed(packed.error());
  }
  const size_t packed_songs = songs.size() - skipped_now;
  if (!request.verify) return report.Done(packed_songs, request.output_dir);
  report.Packed(packed_songs, request.output_dir);
  return VerifyRun(report, request, stop);
}

// Reads the parts the run wrote back whole and compares them with the source.
RunOutcome VerifyRun(RunReporter& report, const PackRequest& request, std::stop_token stop) {
  report.VerifyStarted();
  std::vector<std::string> parts;
  for (const WrittenPart& part : report.summary().parts) parts.push_back(part.path);
  VerifyOptions options;
  options.source_dir = request.input_dir;
  options.threads = static_cast<int>(request.workers);
  options.stop = std::move(stop);
  options.on_problem = [&report](const VerifyProblem& problem) {
    report.VerifyProblem(problem.text);
  };
  options.on_progress = [&report](const VerifyProgress& progress) {
    report.VerifyProgressed(progress);
  };
  return report.Verified(VerifyParts(parts, options));
}

// Writes the report of what was left out, when anything was.
void WriteSkipped(RunReporter& report, const std::vector<SkipEntry>& entries,
                  const std::string& output_dir, int64_t pack_ms) {
  if (entries.empty()) return;
  const std::string path = output_dir + "/" + SkipReportName(pack_ms);
  report.SkipReportWritten(entries, path, WriteSkipReport(path, entries));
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

RunOutcome ExecutePacking(ProcessState& state, const PackRequest& asked, std::stop_token stop) {
  const Clock::time_point start = Clock::now();
  RunReporter report(state, start);
  report.Started();
  Ticker ticker(report, start);
  const PackRequest request = NormalizePackRequest(asked);
  report.RequestAdjusted(asked, request);

  // The output folder is ours for the whole run, or the run does not start.
  auto lock = OutputFolderLock::Acquire(request.output_dir);
  if (!lock.ok()) return report.LockFailed(lock.error());
  report.LeftoversRemoved(lock->RemoveLeftovers());
  report.OutputChecked(CountEarlierParts(request.output_dir),
                       OutputInsideInput(request.input_dir, request.output_dir));

  PrepareScanMemory();
  std::vector<SkipEntry> left_out;
  auto scanned = Scan(report, request.input_dir, left_out);
  if (!scanned.ok()) return report.ScanFailed(scanned.error());
  if (stop.stop_requested()) return report.StoppedBeforePacking();
  std::vector<SongSourceFiles> groups = std::move(scanned).value();
  const auto group_count = static_cast<int64_t>(groups.size());

  const int validators =
      request.workers > 0 ? static_cast<int>(request.workers) : LogicalProcessors();
  report.Scanned(group_count, validators);
  Validation validation = GroupValidator(report, groups, request.input_dir).Run(validators);
  ReleaseScanMemory(groups);
  const std::vector<SongMetadata>& valid = validation.valid;
  report.Validated(valid.size(), group_count);
  report.NotSongs(
      std::count_if(validation.skipped.begin(), validation.skipped.end(),
                    [](const SkipEntry& e) { return e.kind == SkipEntry::Kind::kIgnored; }));
  // The parts and the report of what was left out share the time T in their names.
  const int64_t pack_ms = NowMs();
  left_out.insert(left_out.end(), std::make_move_iterator(validation.skipped.begin()),
                  std::make_move_iterator(validation.skipped.end()));
  WriteSkipped(report, left_out, request.output_dir, pack_ms);
  if (stop.stop_requested()) return report.StoppedBeforePacking();
  if (valid.empty()) return report.NoValidSongs();

  return Pack(report, valid, request, pack_ms, left_out, stop);
}

}  // namespace marlin
