#include "packer/pipeline.h"

#include <fmt/format.h>
#include <stdlib.h>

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

#include "base/threads.h"
#include "base/work_queue.h"
#include "base/zip_format.h"
#include "packer/bundle.h"
#include "packer/compression.h"
#include "packer/part_writer.h"
#include "packer/xz_stream.h"
#include "platform/files.h"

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
    r.part.entries = BundleEntries(*r.part.song, bundle->size);
    r.bundle = std::move(bundle->data);
  } else {
    auto raw = RawFilesSize(*r.part.song);
    if (!raw.ok()) {
      r.err = raw.error();
      return r;
    }
    r.part.payload_size = raw->bytes;
    r.part.entries = raw->entries;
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
  if (Status s = MakeFolderTree(dir); !s.ok()) {
    return Error::Wrap("failed to create output directory", s.error());
  }
  return OkStatus();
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
        pack_ms_(PackTimeMs(opt)),
        kind_(PayloadKindForLevel(opt.compress_level)) {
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

  // Takes the results in arrival order into parts.
  Status Collect() {
    while (auto r = results_.Pop()) {
      if (Status s = Take(*r); !s.ok()) return s;
    }
    if (opt_.stop.stop_requested()) return kErrPackingStopped;
    return CloseParts();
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
    return CloseParts();
  }

  // One song's result: into the open part if it fits there, else the part is written first and
  // the song starts the next one; a song whose files could not be read is left out; any other
  // error ends the call.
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
    // A part written here may hand its last songs on to the next part, which the song must then
    // fit beside in turn.
    while (!current_.empty()) {
      auto fits = Fits(r.part);
      if (!fits.ok()) return fits.error();
      if (*fits) break;
      if (Status s = ClosePart(); !s.ok()) return s;
    }
    if (current_.empty()) {
      estimate_ = kEmptyPartEstimate + EstimateSongPartBytes(r.part, kind_);
      fitted_.reset();
    }
    if (Status s = AddToPart(r); !s.ok()) return s;
    Bytes().swap(r.bundle);
    return OkStatus();
  }

  // Whether `song` fits beside the songs of the open part: the part file with it would have at
  // most the limit's bytes. The exact size needs the part's catalogue, built and compressed (see
  // PartPlan), which costs time in proportion to the part's songs, so the part is planned only
  // when a cheap estimate of its size with the song passes the limit. The estimate starts from
  // the last plan's exact size; each song taken on the estimate alone adds its exact entries and
  // an estimate of its catalogue row, usually a little above the row's real share. So a part is
  // planned a few times as it nears the limit, and the song it turns away was seen not to fit by
  // a plan. The estimate decides only when to plan: no part is written over the limit whatever it
  // says, as ClosePart writes a part only from a plan of its songs that fits (or of one song).
  // On true, estimate_ (and fitted_, when planned) count the song.
  Result<bool> Fits(const PartSong& song) {
    const int64_t estimate = estimate_ + EstimateSongPartBytes(song, kind_);
    if (estimate <= opt_.max_chunk_size_bytes) {
      estimate_ = estimate;
      fitted_.reset();
      return true;
    }
    current_.push_back(song);
    auto plan = PartPlan::Make(part_, pack_ms_, current_, staging_.path(), kind_);
    current_.pop_back();
    if (!plan.ok()) return plan.error();
    if (plan->bytes() > opt_.max_chunk_size_bytes) return false;
    estimate_ = plan->bytes();
    fitted_.emplace(std::move(plan).value());
    return true;
  }

  // Only what writing the part needs is kept until then: a part may hold tens of thousands of
  // songs. At level 1 and above that is a PartSong (56 bytes) and no heap block per song (a
  // block made by a worker and kept would also pin pages between the workers' large short-lived
  // buffers): a bundle built in memory goes into the spool now.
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

  // Writes the songs still open, in as many parts as they need.
  Status CloseParts() {
    while (!current_.empty()) {
      if (Status s = ClosePart(); !s.ok()) return s;
    }
    return OkStatus();
  }

  // Writes the open part from its plan. A plan over the limit (its last songs were taken on an
  // estimate that came out low) hands its last songs on to the next part, as many as it must
  // (see FittingPlan), so that the part ends before a song that does not fit beside it, as when
  // Fits turns a song away. A part that loses a song whose files can no longer be read (at level
  // 0, where they are read only now) is planned again. A part of one song is written whatever its
  // size. The songs handed on stay open, as the next part's first songs, their bundles kept in
  // the spool.
  Status ClosePart() {
    std::vector<PartSong> next;
    std::optional<PartPlan> plan = std::move(fitted_);
    fitted_.reset();
    for (;;) {
      if (!plan || plan->songs() != current_.size()) {
        auto made = PartPlan::Make(part_, pack_ms_, current_, staging_.path(), kind_);
        if (!made.ok()) return made.error();
        plan.emplace(std::move(made).value());
      }
      if (plan->bytes() > opt_.max_chunk_size_bytes && current_.size() > 1) {
        auto fitting = FittingPlan(plan->bytes() - opt_.max_chunk_size_bytes);
        if (!fitting.ok()) return fitting.error();
        const auto kept = static_cast<ptrdiff_t>(fitting->songs());
        next.insert(next.begin(), current_.begin() + kept, current_.end());
        current_.resize(fitting->songs());
        plan.emplace(std::move(fitting).value());
      }
      size_t unreadable = current_.size();
      const Status s = WritePartZip(*plan, current_, opt_.output_dir, staging_.path(), spool_,
                                    opt_.stop, &unreadable);
      if (s.ok()) break;
      if (!s.error().Is(kErrSongFilesUnreadable) || unreadable >= current_.size()) return s;
      const PartSong gone = current_[unreadable];
      current_.erase(current_.begin() + static_cast<ptrdiff_t>(unreadable));
      plan.reset();
      if (opt_.on_song_skipped) opt_.on_song_skipped(*gone.song, s.error());
      if (current_.empty()) break;  // nothing written: the number stays for the next part
    }
    if (!current_.empty()) {
      if (opt_.on_part) opt_.on_part(Written(*plan));
      ++part_;
    }
    if (spool_ != nullptr) {
      // The songs handed on are the last ones appended.
      int64_t keep_from = -1;
      for (const PartSong& p : next) {
        if (p.spool_offset >= 0 && keep_from < 0) keep_from = p.spool_offset;
      }
      if (Status s = keep_from < 0 ? spool_->Clear() : spool_->KeepFrom(keep_from); !s.ok()) {
        return s;
      }
      for (PartSong& p : next) {
        if (p.spool_offset >= 0) p.spool_offset -= keep_from;
      }
    }
    current_.clear();  // keeps the room reserved for every song
    current_.insert(current_.end(), next.begin(), next.end());
    estimate_ = kEmptyPartEstimate;
    for (const PartSong& p : current_) estimate_ += EstimateSongPartBytes(p, kind_);
    return OkStatus();
  }

  // The plan of the most songs from the front of the open part that fit within the limit, when
  // all of them, `over` bytes past it, do not; or of the first song alone when no other fits
  // beside it. Every song takes at least its entries' bytes, so the songs at the end whose entries
  // make up `over` are first taken off (often just as many as must go); then the range between a
  // count of songs that fits and one that does not is halved until the two are next to each
  // other. The part then ends before a song seen by a plan not to fit, at the cost of a plan or
  // two in most cases, and of a plan per halving when rows took much more than estimated.
  Result<PartPlan> FittingPlan(int64_t over) {
    size_t fits = 0;                 // that many songs are known to fit (0: none known)
    size_t fails = current_.size();  // that many are known not to
    size_t count = fails;
    for (int64_t freed = 0; count > 1 && freed < over;) freed += SongZipBytes(current_[--count]);
    std::optional<PartPlan> best;
    for (;;) {
      const std::vector<PartSong> songs(current_.begin(),
                                        current_.begin() + static_cast<ptrdiff_t>(count));
      auto plan = PartPlan::Make(part_, pack_ms_, songs, staging_.path(), kind_);
      if (!plan.ok()) return plan.error();
      if (plan->bytes() <= opt_.max_chunk_size_bytes || count == 1) {
        fits = count;
        best.emplace(std::move(plan).value());
      } else {
        fails = count;
      }
      if (fails - fits <= 1) break;
      count = fits + (fails - fits) / 2;
    }
    return std::move(*best);
  }

  // The part just written from `plan`, holding current_.
  WrittenPart Written(const PartPlan& plan) const {
    WrittenPart written;
    written.path = opt_.output_dir + "/" + plan.name() + ".zip";
    written.songs = static_cast<int>(current_.size());
    if (const Result<FileInfo> st = StatPath(written.path); st.ok()) written.bytes = st->size;
    for (const PartSong& p : current_) written.song_bytes += p.song->total_size;
    if (plan.bytes() > opt_.max_chunk_size_bytes) written.oversized_song = current_[0].song->code;
    return written;
  }

  // Ends every task and removes the staging folder, on every way out.
  Status Finish(Status status) {
    abort_.request_stop();
    results_.CloseAndClear();
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
    results_.CloseAndClear();  // results pushed while the workers wound down
    if (spool_ != nullptr) spool_->Close();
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
  const PayloadKind kind_;
  int part_ = 1;
  std::vector<PartSong> current_;  // the open part's songs, in arrival order
  // The open part's size: exact from its last plan, then estimated for each song taken since.
  int64_t estimate_ = 0;
  // The plan of the open part, when its songs have not changed since it was made.
  std::optional<PartPlan> fitted_;
  int64_t bytes_processed_ = 0;
  int done_ = 0;
};

}  // namespace

Result<RawPayload> RawFilesSize(const SongMetadata& song) {
  for (const SongFileSource& f : song.files) {
    if (SongFileKey(f).empty()) return Error("empty file name");
  }
  RawPayload raw;
  const size_t folder = RawFileEntryName(FallbackSongCode(song), "").size();
  for (const auto& [key, f] : RawFilesByKey(song)) {
    int64_t size = 0;
    auto opened = OpenRegularFile(f->path, &size);
    if (!opened.ok()) {
      return SongFilesUnreadable(
          Error::Wrap(fmt::format("failed to read {}", f->path), opened.error()));
    }
    raw.bytes += size;
    ++raw.entries.count;
    raw.entries.zip64 += static_cast<uint64_t>(size) >= kMax32 ? 1 : 0;
    raw.entries.name_bytes += static_cast<int64_t>(folder + key.size());
  }
  return raw;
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
