#include "packer/pipeline.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "base/file_util.h"
#include "base/threads.h"
#include "base/work_queue.h"
#include "packer/bundle.h"
#include "packer/compression.h"
#include "packer/part_writer.h"

namespace marlin {
namespace {

// One song on its way from a worker to its part: its place in the part (PartSong), and while the
// bundle is held in memory, its bytes.
struct PackedSong {
  PartSong part;
  Bytes bundle;
  std::optional<Error> err;
};

// Builds song `idx`'s payload: its bundle at level 1 and above, the size of its raw files at
// level 0.
PackedSong PackOne(const std::vector<SongMetadata>& songs, int idx, const std::string& staging,
                   int level, std::stop_token stop) {
  PackedSong r;
  r.part.song = &songs[static_cast<size_t>(idx)];
  r.part.idx = idx;
  if (PayloadKindForLevel(level) == PayloadKind::kBundle) {
    auto bundle = CreateSongBundleFile(staging, level, *r.part.song, stop);
    if (!bundle.ok()) {
      r.err = bundle.error();
      return r;
    }
    r.part.bundle_tag = bundle->tag;
    r.part.bundle_crc = bundle->crc;
    r.part.payload_size = bundle->size;
    r.bundle = std::move(bundle->data);
  } else {
    auto size = RawFilesSize(*r.part.song);
    if (!size.ok()) {
      r.err = size.error();
      return r;
    }
    r.part.payload_size = *size;
  }
  return r;
}

// PackOne, with an exception turned into the song's error (and the worker's end).
PackedSong PackOneGuarded(const std::vector<SongMetadata>& songs, int idx,
                          const std::string& staging, int level, std::stop_token stop,
                          bool& panicked) {
  auto panic = [&](std::string_view what) {
    panicked = true;
    return PackedSong{
        PartSong{&songs[static_cast<size_t>(idx)], idx},
        {},
        Error(fmt::format("compression worker panic: {}\n(no stack trace available)", what))};
  };
  try {
    return PackOne(songs, idx, staging, level, std::move(stop));
  } catch (const std::exception& e) {
    return panic(e.what());
  } catch (...) {
    return panic("unknown exception");
  }
}

Status CreateOutputDirectory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec && std::filesystem::is_directory(dir)) return OkStatus();
  const Error cause = ec ? Error("mkdir " + dir + ": " + ec.message())
                         : Error("mkdir " + dir + ": not a directory");
  return Error::Wrap("failed to create output directory", cause);
}

int64_t PackTimeMs(const PackOptions& opt) {
  if (opt.now_ms) return opt.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One PackSongs call: workers take the songs in order, build their payloads and put them on
// `results`, and the caller's thread collects them into parts in arrival order.
class PackRun {
 public:
  PackRun(const std::vector<SongMetadata>& songs, const PackOptions& opt, TempDir& staging,
          BundleSpool* spool)
      : songs_(songs),
        opt_(opt),
        staging_(staging),
        spool_(spool),
        threads_(std::max(1, opt.threads)),
        results_(2 * static_cast<size_t>(threads_)),
        live_workers_(threads_),
        pack_ms_(PackTimeMs(opt)) {
    // Room for every song from the start: the list of a part that takes them all grows with no
    // copies, and no freed earlier arrays are left behind among the pages in use. Entries not
    // reached are never touched.
    current_.reserve(songs.size());
  }

  Status Run() {
    Status started = StartTasks();
    return Finish(started.ok() ? Collect() : started);
  }

 private:
  // Starts up to `threads_` workers: fewer when the system refuses more threads, an error when it
  // refuses every one.
  Status StartTasks() {
    tasks_ = StartThreads(threads_, [this] { Work(); });
    if (tasks_.empty()) return Error("failed to start the packing threads");
    const int missing = threads_ - static_cast<int>(tasks_.size());
    if (missing > 0 && live_workers_.fetch_sub(missing) == missing) results_.Close();
    return OkStatus();
  }

  void Work() {
    const std::stop_token stop = abort_.get_token();
    // Songs are taken in order, each by the first worker free for it.
    for (size_t idx; !stop.stop_requested() && (idx = next_song_.fetch_add(1)) < songs_.size();) {
      bool panicked = false;
      PackedSong r = PackOneGuarded(songs_, static_cast<int>(idx), staging_.path(),
                                    opt_.compress_level, stop, panicked);
      if (!results_.Push(std::move(r)) || panicked) break;
    }
    if (live_workers_.fetch_sub(1) == 1) results_.Close();
  }

  // Takes the results in arrival order and writes each part once its payload reaches the limit.
  Status Collect() {
    while (auto r = results_.Pop()) {
      if (opt_.stop.stop_requested()) return kErrPackingStopped;
      if (r->err) {
        if (opt_.stop.stop_requested() || r->err->Is(kErrPackingStopped)) {
          return kErrPackingStopped;
        }
        return Error::Wrap(fmt::format("failed to process song {}", r->part.song->code), *r->err);
      }
      if (Status s = AddToPart(*r); !s.ok()) return s;
      r.reset();
      if (part_total_ >= opt_.max_chunk_size_bytes) {
        if (Status s = WritePart(); !s.ok()) return s;
      }
    }
    if (opt_.stop.stop_requested()) return kErrPackingStopped;
    return WritePart();
  }

  // Only what writing the part needs is kept until then: a part may hold tens of thousands of
  // songs. At level 1 and above that is 32 bytes and no heap block per song (a block made by a
  // worker and kept would also pin pages between the workers' large short-lived buffers): a
  // bundle built in memory goes into the spool now.
  Status AddToPart(PackedSong& r) {
    const SongMetadata& song = *r.part.song;
    if (!r.bundle.empty()) {
      auto offset = spool_->Append(r.bundle);
      if (!offset.ok()) {
        return Error::Wrap(fmt::format("failed to process song {}", song.code), offset.error());
      }
      r.part.spool_offset = *offset;
    }
    current_.push_back(r.part);
    part_song_bytes_ += song.total_size;
    bytes_processed_ += song.total_size;
    ++done_;
    if (opt_.on_progress) {
      opt_.on_progress(part_, song.code, bytes_processed_, done_, static_cast<int>(songs_.size()));
    }
    part_total_ += r.part.payload_size;
    return OkStatus();
  }

  Status WritePart() {
    if (Status s = WritePartZip(part_, current_, pack_ms_, opt_.output_dir, staging_.path(),
                                PayloadKindForLevel(opt_.compress_level), spool_, opt_.stop);
        !s.ok()) {
      return s;
    }
    if (!current_.empty() && opt_.on_part) {
      WrittenPart written;
      written.path = opt_.output_dir + "/" + PartName(part_, pack_ms_) + ".zip";
      written.songs = static_cast<int>(current_.size());
      struct stat st;
      if (::stat(written.path.c_str(), &st) == 0) written.bytes = static_cast<int64_t>(st.st_size);
      written.song_bytes = part_song_bytes_;
      opt_.on_part(written);
    }
    if (spool_ != nullptr) {
      if (Status s = spool_->Clear(); !s.ok()) return s;
    }
    ++part_;
    current_.clear();
    part_total_ = 0;
    part_song_bytes_ = 0;
    return OkStatus();
  }

  // Ends every task and removes the staging folder, on every way out.
  Status Finish(Status status) {
    abort_.request_stop();
    results_.CloseAndClear();
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
    results_.CloseAndClear();  // results pushed while the workers wound down
    (void)staging_.Remove();
    return status;
  }

  const std::vector<SongMetadata>& songs_;
  const PackOptions& opt_;
  TempDir& staging_;
  BundleSpool* spool_;  // null at level 0
  const int threads_;
  std::atomic<size_t> next_song_{0};
  WorkQueue<PackedSong> results_;
  // `abort_` ends the workers: on the caller's stop request, or when collecting ends early.
  std::stop_source abort_;
  std::stop_callback<std::function<void()>> on_stop_{opt_.stop, [this] { abort_.request_stop(); }};
  std::atomic<int> live_workers_;
  std::vector<std::jthread> tasks_;
  const int64_t pack_ms_;
  int part_ = 1;
  std::vector<PartSong> current_;
  int64_t part_total_ = 0;
  int64_t part_song_bytes_ = 0;
  int64_t bytes_processed_ = 0;
  int done_ = 0;
};

}  // namespace

Result<int64_t> RawFilesSize(const SongMetadata& song) {
  for (const SongFileSource& f : song.files) {
    if (SongFileKey(f).empty()) return Error("empty file name");
  }
  int64_t total = 0;
  for (const auto& [key, f] : RawFilesByKey(song)) {
    int64_t size = 0;
    auto opened = OpenRegularFile(f->path, &size);
    if (!opened.ok()) return Error::Wrap(fmt::format("failed to read {}", f->path), opened.error());
    total += size;
  }
  return total;
}

Status PackSongs(const std::vector<SongMetadata>& songs, PackOptions opt) {
  if (songs.empty()) return OkStatus();
  if (opt.output_dir.empty()) return Error("output directory is required");
  if (Status s = CreateOutputDirectory(opt.output_dir); !s.ok()) return s;
  auto staging = TempDir::Create(opt.output_dir, ".marlin-bundler-stage-");
  if (!staging.ok()) return Error::Wrap("failed to create staging directory", staging.error());
  std::optional<BundleSpool> spool;
  if (PayloadKindForLevel(opt.compress_level) == PayloadKind::kBundle) {
    auto created = BundleSpool::Create(staging->path());
    if (!created.ok()) return created.error();
    spool.emplace(std::move(created).value());
  }
  return PackRun(songs, opt, *staging, spool ? &*spool : nullptr).Run();
}

}  // namespace marlin
