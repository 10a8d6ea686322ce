#include "packer/pipeline.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file_util.h"
#include "base/threads.h"
#include "base/work_queue.h"
#include "packer/bundle.h"
#include "packer/compression.h"
#include "packer/part_writer.h"
#include "packer/xz_stream.h"

namespace marlin {
namespace {

// One song on its way from a worker to its part: its place in the part (PartSong), and while the
// bundle is held in memory, its bytes.
struct PackedSong {
  PartSong part;
  Bytes bundle;
  std::optional<Error> err;
  bool retried_alone = false;  // built again alone after its encoder lacked memory
};

// Builds song `idx`'s payload: its bundle at level 1 and above, made with `encoders`, the size of
// its raw files at level 0.
PackedSong PackOne(const std::vector<SongMetadata>& songs, int idx, const std::string& staging,
                   int level, std::stop_token stop, SongEncoders& encoders) {
  PackedSong r;
  r.part.song = &songs[static_cast<size_t>(idx)];
  r.part.idx = idx;
  if (PayloadKindForLevel(level) == PayloadKind::kBundle) {
    auto bundle = CreateSongBundleFile(staging, level, *r.part.song, stop, &encoders);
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
                          SongEncoders& encoders, bool& panicked) {
  auto panic = [&](std::string_view what) {
    panicked = true;
    return PackedSong{
        PartSong{&songs[static_cast<size_t>(idx)], idx},
        {},
        Error(fmt::format("compression worker panic: {}\n(no stack trace available)", what))};
  };
  try {
    return PackOne(songs, idx, staging, level, std::move(stop), encoders);
  } catch (const std::exception& e) {
    return panic(e.what());
  } catch (...) {
    return panic("unknown exception");
  }
}

// Lets a song whose encoder could not get its memory beside the other workers' encoders be built
// again with the memory to itself. Each worker is a member whose encoders keep their memory from
// song to song (about 700 MiB at the highest level). A member that asks for the memory alone
// empties its own encoders and waits until no other member holds any; every other member empties
// its encoders before its next song and waits there until the song built alone is done. A member
// in the middle of a song finishes it first: liblzma takes an encoder's memory when the encoder
// starts, so waiting for the others' songs to end is what frees it.
class EncoderMemoryGate {
 public:
  // A worker's place at the gate.
  struct Member {
    explicit Member(SongEncoders& e) : encoders(e) {}
    SongEncoders& encoders;
    bool holding = false;  // counted in holders_: its encoders may keep memory
  };

  // Before each song: waits, with the member's encoders emptied, while a song is built alone or
  // waits to be. False when `stop` ends the wait.
  bool BeforeSong(Member& m, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!NobodyAlone()) {
      Empty(m, lock);
      if (!cv_.wait(lock, stop, [this] { return NobodyAlone(); })) return false;
    }
    Hold(m);
    return true;
  }

  // Empties the member's encoders and waits until no other member's encoders hold memory; the
  // others then wait before their next song until EndAlone. False when `stop` ends the wait.
  bool BeginAlone(Member& m, std::stop_token stop) {
    std::unique_lock lock(mu_);
    ++waiting_alone_;
    Empty(m, lock);
    const bool got = cv_.wait(lock, stop, [this] { return holders_ == 0 && !alone_; });
    --waiting_alone_;
    if (got) {
      alone_ = true;
      Hold(m);
    }
    cv_.notify_all();
    return got;
  }

  void EndAlone() {
    std::lock_guard lock(mu_);
    alone_ = false;
    cv_.notify_all();
  }

  // The member's worker ends: its encoders are emptied and it is counted no more.
  void Leave(Member& m) {
    std::unique_lock lock(mu_);
    Empty(m, lock);
  }

 private:
  bool NobodyAlone() const { return waiting_alone_ == 0 && !alone_; }

  void Hold(Member& m) {
    if (m.holding) return;
    m.holding = true;
    ++holders_;
  }

  void Empty(Member& m, std::unique_lock<std::mutex>& lock) {
    if (!m.holding) return;
    lock.unlock();
    m.encoders.Release();  // only its own worker touches a member's encoders
    lock.lock();
    m.holding = false;
    --holders_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  int holders_ = 0;        // guarded by mu_
  int waiting_alone_ = 0;  // guarded by mu_
  bool alone_ = false;     // guarded by mu_: a song is being built alone
};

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
// `results`, and the caller's thread collects them into parts in arrival order. Without a worker,
// the caller's thread builds each song and collects it at once.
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
    StartWorkers();
    return Finish(tasks_.empty() ? PackOnThisThread() : Collect());
  }

 private:
  // Starts up to `threads_` workers: fewer, or none, when the system refuses more threads.
  void StartWorkers() {
    tasks_ = StartThreads(threads_, [this] { Work(); });
    const int missing = threads_ - static_cast<int>(tasks_.size());
    if (!tasks_.empty() && missing > 0 && live_workers_.fetch_sub(missing) == missing) {
      results_.Close();
    }
  }

  void Work() {
    SongEncoders encoders(opt_.encoder_allocator);
    EncoderMemoryGate::Member member(encoders);
    bool panicked = false;
    while (std::optional<PackedSong> r = PackNext(member, panicked)) {
      if (!results_.Push(std::move(*r)) || panicked) break;
    }
    gate_.Leave(member);
    if (live_workers_.fetch_sub(1) == 1) results_.Close();
  }

  // Builds the next song in the list; nullopt when none is left or the run is ending. A song
  // whose encoder lacked memory is built again alone (see EncoderMemoryGate).
  std::optional<PackedSong> PackNext(EncoderMemoryGate::Member& member, bool& panicked) {
    const std::stop_token stop = abort_.get_token();
    if (stop.stop_requested()) return std::nullopt;
    const size_t idx = next_song_.fetch_add(1);
    if (idx >= songs_.size() || !gate_.BeforeSong(member, stop)) return std::nullopt;
    const auto pack = [&] {
      return PackOneGuarded(songs_, static_cast<int>(idx), staging_.path(), opt_.compress_level,
                            stop, member.encoders, panicked);
    };
    PackedSong r = pack();
    if (!r.err || panicked || !r.err->Is(kErrXzOutOfMemory)) return r;
    if (!gate_.BeginAlone(member, stop)) return std::nullopt;
    r = pack();
    gate_.EndAlone();
    r.retried_alone = true;
    return r;
  }

  // Takes the results in arrival order and writes each part once its payload reaches the limit.
  Status Collect() {
    while (auto r = results_.Pop()) {
      if (Status s = Take(*r); !s.ok()) return s;
    }
    if (opt_.stop.stop_requested()) return kErrPackingStopped;
    return WritePart();
  }

  // Builds and collects every song on the calling thread.
  Status PackOnThisThread() {
    SongEncoders encoders(opt_.encoder_allocator);
    EncoderMemoryGate::Member member(encoders);
    bool panicked = false;
    Status taken;
    while (std::optional<PackedSong> r = PackNext(member, panicked)) {
      taken = Take(*r);
      if (!taken.ok()) break;
    }
    gate_.Leave(member);
    if (!taken.ok()) return taken;
    if (opt_.stop.stop_requested()) return kErrPackingStopped;
    return WritePart();
  }

  // One song's result: into the current part, which is written once its payload reaches the
  // limit; a song whose files could not be read is left out; any other error ends the call.
  Status Take(PackedSong& r) {
    if (opt_.stop.stop_requested()) return kErrPackingStopped;
    const SongMetadata& song = *r.part.song;
    if (r.retried_alone && opt_.on_retried_alone) opt_.on_retried_alone(song);
    if (r.err) {
      if (r.err->Is(kErrPackingStopped)) return kErrPackingStopped;
      if (r.err->Is(kErrSongFilesUnreadable)) {
        Done(song);
        if (opt_.on_song_skipped) opt_.on_song_skipped(song, *r.err);
        return OkStatus();
      }
      return Error::Wrap(fmt::format("failed to process song {}", song.code), *r.err);
    }
    if (Status s = AddToPart(r); !s.ok()) return s;
    Bytes().swap(r.bundle);
    if (part_total_ >= opt_.max_chunk_size_bytes) return WritePart();
    return OkStatus();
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
    part_total_ += r.part.payload_size;
    Done(song);
    return OkStatus();
  }

  // Counts the song as done, in the part or left out.
  void Done(const SongMetadata& song) {
    bytes_processed_ += song.total_size;
    ++done_;
    if (opt_.on_progress) {
      opt_.on_progress(part_, song.code, bytes_processed_, done_, static_cast<int>(songs_.size()));
    }
  }

  Status WritePart() {
    // At level 0 the songs' files are read only now: a song whose files cannot be read is left
    // out, and the part, abandoned, is written again without it.
    for (;;) {
      size_t unreadable = current_.size();
      Status s =
          WritePartZip(part_, current_, pack_ms_, opt_.output_dir, staging_.path(),
                       PayloadKindForLevel(opt_.compress_level), spool_, opt_.stop, &unreadable);
      if (s.ok()) break;
      if (!s.error().Is(kErrSongFilesUnreadable) || unreadable >= current_.size()) return s;
      const PartSong gone = current_[unreadable];
      current_.erase(current_.begin() + static_cast<ptrdiff_t>(unreadable));
      part_total_ -= gone.payload_size;
      part_song_bytes_ -= gone.song->total_size;
      if (opt_.on_song_skipped) opt_.on_song_skipped(*gone.song, s.error());
    }
    if (current_.empty()) {  // nothing written: the number stays for the next part
      part_total_ = 0;
      part_song_bytes_ = 0;
      return OkStatus();
    }
    if (opt_.on_part) {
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
  EncoderMemoryGate gate_;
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
    if (!opened.ok()) {
      return SongFilesUnreadable(
          Error::Wrap(fmt::format("failed to read {}", f->path), opened.error()));
    }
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
