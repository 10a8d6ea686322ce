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
#include "base/work_queue.h"
#include "packer/bundle.h"
#include "packer/compression.h"
#include "packer/part_writer.h"

namespace marlin {
namespace {

struct SongJob {
  int idx = 0;
  const SongMetadata* song = nullptr;  // the caller's list outlives the call
};

// The outcome of one packing job, on its way from a worker to the collecting loop.
struct SongResult {
  int idx = 0;
  const SongMetadata* song = nullptr;
  uint32_t bundle_tag = 0;  // level 1 and above, a staged bundle: see StagedBundlePath
  Bytes bundle;            // level 1 and above, a bundle held in memory
  int64_t bundle_size = 0;
  int64_t files_size = 0;  // level 0
  std::optional<Error> err;
};

SongResult RunJob(const SongJob& job, const std::string& staging, int level, std::stop_token stop) {
  SongResult r;
  r.idx = job.idx;
  r.song = job.song;
  if (level > 0) {
    auto bundle = CreateSongBundleFile(staging, level, *job.song, stop);
    if (bundle.ok()) {
      r.bundle_tag = bundle->tag;
      r.bundle_size = bundle->size;
      r.bundle = std::move(bundle->data);
    } else {
      r.err = bundle.error();
    }
  } else {
    auto size = RawFilesSize(*job.song);
    if (size.ok()) {
      r.files_size = *size;
    } else {
      r.err = size.error();
    }
  }
  return r;
}

int64_t PayloadSize(const SongResult& r, int level) {
  return level > 0 ? r.bundle_size : r.files_size;
}

}  // namespace

Result<int64_t> RawFilesSize(const SongMetadata& song) {
  for (const SongFileSource& f : song.files) {
    if (SongFileKey(f).empty()) return Error("empty file name");
  }
  int64_t total = 0;
  for (const auto& [key, f] : RawFilesByKey(song)) {
    if (!f->data.empty()) {
      total += static_cast<int64_t>(f->data.size());
      continue;
    }
    auto opened = OpenRegularFile(f->path);
    if (!opened.ok()) return Error::Wrap(fmt::format("failed to read {}", f->path), opened.error());
    const ScopedFd fd = std::move(opened).value();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      return Error::Wrap(fmt::format("failed to read {}", f->path),
                         PathError("stat", f->path, errno));
    }
    total += static_cast<int64_t>(st.st_size);
  }
  return total;
}

Status PackSongs(const std::vector<SongMetadata>& songs, PackOptions opt) {
  if (songs.empty()) return OkStatus();
  if (opt.output_dir.empty()) return Error("output directory is required");
  const int level = opt.compress_level;
  const int threads = std::max(1, opt.threads);

  std::error_code ec;
  std::filesystem::create_directories(opt.output_dir, ec);
  if (ec || !std::filesystem::is_directory(opt.output_dir)) {
    const Error cause = ec ? Error("mkdir " + opt.output_dir + ": " + ec.message())
                           : Error("mkdir " + opt.output_dir + ": not a directory");
    return Error::Wrap("failed to create output directory", cause);
  }
  auto staging = TempDir::Create(opt.output_dir, ".marlin-bundler-stage-");
  if (!staging.ok()) return Error::Wrap("failed to create staging directory", staging.error());
  std::optional<BundleSpool> spool;
  if (level > 0) {
    auto created = BundleSpool::Create(staging->path());
    if (!created.ok()) return created.error();
    spool.emplace(std::move(created).value());
  }

  const int64_t pack_ms = opt.now_ms ? opt.now_ms()
                                     : std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
  const size_t bound = 2 * static_cast<size_t>(threads);
  WorkQueue<SongJob> jobs(bound);
  WorkQueue<SongResult> results(bound);
  // `abort` ends the workers and the feeder: on the caller's stop request, or when the
  // collecting loop returns early. Closing both queues wakes anything blocked on them.
  std::stop_source abort;
  std::stop_callback on_stop(opt.stop, [&abort] { abort.request_stop(); });
  std::stop_callback on_abort(abort.get_token(), [&jobs] { jobs.CloseAndClear(); });
  std::atomic<int> live_workers{threads};

  std::vector<std::jthread> tasks;
  tasks.reserve(threads + 2);
  tasks.emplace_back([&] {
    for (size_t i = 0; i < songs.size(); ++i) {
      if (!jobs.Push({static_cast<int>(i), &songs[i]})) break;
    }
    jobs.Close();
  });
  for (int w = 0; w < threads; ++w) {
    tasks.emplace_back([&] {
      const std::stop_token stop = abort.get_token();
      while (auto job = jobs.Pop()) {
        if (stop.stop_requested()) break;
        SongResult r;
        bool panicked = false;
        try {
          r = RunJob(*job, staging->path(), level, stop);
        } catch (const std::exception& e) {
          panicked = true;
          r = SongResult{job->idx, job->song};
          r.err = Error(fmt::format("compression worker panic: {}\n{}", e.what(),
                                    "(no stack trace available)"));
        } catch (...) {
          panicked = true;
          r = SongResult{job->idx, job->song};
          r.err = Error("compression worker panic: unknown exception\n(no stack trace available)");
        }
        if (!results.Push(std::move(r)) || panicked) break;
      }
      if (live_workers.fetch_sub(1) == 1) results.Close();
    });
  }

  // Ends every task and removes the staging folder, on every way out.
  auto finish = [&](Status status) -> Status {
    abort.request_stop();
    results.CloseAndClear();
    for (auto& t : tasks) {
      if (t.joinable()) t.join();
    }
    results.CloseAndClear();  // results pushed while the workers wound down
    (void)staging->Remove();
    return status;
  };

  int part = 1;
  std::vector<PartSong> current;
  int64_t part_total = 0;
  int64_t bytes_processed = 0;
  int done = 0;
  const int total = static_cast<int>(songs.size());
  while (auto r = results.Pop()) {
    if (opt.stop.stop_requested()) return finish(kErrPackingStopped);
    if (r->err) {
      if (opt.stop.stop_requested() || r->err->Is(kErrPackingStopped)) {
        return finish(kErrPackingStopped);
      }
      return finish(Error::Wrap(fmt::format("failed to process song {}", r->song->code), *r->err));
    }
    const int64_t payload = PayloadSize(*r, level);
    bytes_processed += r->song->total_size;
    ++done;
    // Only what writing the part needs is kept until then: a part may hold tens of thousands of
    // songs. At level 1 and above that is 32 bytes and no heap block per song (a block made by a
    // worker and kept would also pin pages between the workers' large short-lived buffers): a
    // bundle built in memory goes into the spool now.
    const SongMetadata& song = *r->song;
    PartSong entry{&song, r->idx, r->bundle_tag, -1, r->bundle_size};
    if (!r->bundle.empty()) {  // held in memory: into the spool
      auto offset = spool->Append(r->bundle);
      if (!offset.ok()) {
        return finish(
            Error::Wrap(fmt::format("failed to process song {}", song.code), offset.error()));
      }
      entry.spool_offset = *offset;
    }
    current.push_back(entry);
    r.reset();
    if (opt.on_progress) opt.on_progress(part, song.code, bytes_processed, done, total);
    part_total += payload;
    if (part_total >= opt.max_chunk_size_bytes) {
      if (Status s = WritePartZip(part, current, pack_ms, opt.output_dir, staging->path(), level,
                                  spool ? &*spool : nullptr, opt.stop);
          !s.ok()) {
        return finish(s);
      }
      if (spool) {
        if (Status s = spool->Clear(); !s.ok()) return finish(s);
      }
      ++part;
      current.clear();
      part_total = 0;
    }
  }
  if (opt.stop.stop_requested()) return finish(kErrPackingStopped);
  return finish(WritePartZip(part, current, pack_ms, opt.output_dir, staging->path(), level,
                             spool ? &*spool : nullptr, opt.stop));
}

}  // namespace marlin
