#include "packer/bundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <random>
#include <utility>

#include "base/text.h"
#include "packer/compression.h"
#include "packer/xz_stream.h"
#include "packer/zip_writer.h"
#include "platform/files.h"
#include "platform/thread_instance.h"
#include "prepack/prepack.h"
#include "scanner/file_keys.h"

namespace marlin {

namespace {

constexpr size_t kTarCopyChunk = 64 * 1024;

int64_t NowRoundedSeconds() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return ns / 1'000'000'000 + (ns % 1'000'000'000 >= 500'000'000 ? 1 : 0);
}

bool UsableCode(const std::string& code) { return !code.empty() && code != "." && code != ".."; }

// The stem is cut so that "<stem>-<tag>.nkm" fits a file name (255 bytes) whatever the song's
// name; the bundle's name inside the part does not depend on it.
constexpr size_t kMaxStagedStem = 255 - std::char_traits<char>::length("-4294967295.nkm");

std::string StagedPath(const std::string& dir, const std::string& stem, uint32_t tag) {
  return fmt::format("{}/{}-{}.nkm", dir, CutUtf8(stem, kMaxStagedStem), tag);
}

// Creates "<dir>/<stem>-<random decimal>.nkm" exclusively. Returns it open for writing, with
// its path and tag in `file`.
Result<ScopedFd> CreateUniqueBundle(const std::string& dir, const std::string& stem,
                                    BundleFile& file) {
  thread_local std::mt19937 rng(std::random_device{}());
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < 10000 && last_errno == EEXIST; ++attempt) {
    const auto tag = static_cast<uint32_t>(rng());  // mt19937 draws 32 bits
    std::string path = StagedPath(dir, stem, tag);
    auto fd = CreateFile(path, CreateMode::kExclusive, /*owner_only=*/true);
    if (fd.ok()) {
      file.path = std::move(path);
      file.tag = tag;
      return std::move(fd).value();
    }
    last_errno = fd.error().sys_errno();
  }
  return Error::Wrap("failed to create staged nkm bundle",
                     PathError("open", dir + "/" + stem + "-*.nkm", last_errno));
}

// A song's bundle as it is written: held in memory up to kBundleMemoryLimit, which is what
// nearly every MIDI song needs, so that such a song costs no file of its own. A bundle that grows
// past the limit moves into a new staged file and goes on there, and its CRC-32 is computed as it
// is written, so that the part can take the file without reading it. Checks the stop request
// before every write. A bundle not finished is deleted.
class BundleSink : public ByteSink {
 public:
  BundleSink(const std::string& dir, const std::string& stem, std::stop_token stop)
      : dir_(dir), stem_(stem), stop_(std::move(stop)) {}
  BundleSink(const BundleSink&) = delete;
  BundleSink& operator=(const BundleSink&) = delete;
  ~BundleSink() {
    if (fd_.valid()) {
      (void)fd_.Close();
      (void)RemoveFile(file_.path);
    }
  }

  Status Write(ByteView data) override {
    if (stop_.stop_requested()) return kErrPackingStopped;
    file_.size += static_cast<int64_t>(data.size());
    if (!fd_.valid() && file_.data.size() + data.size() <= kBundleMemoryLimit) {
      Append(file_.data, data);
      return OkStatus();
    }
    if (!fd_.valid()) {
      auto created = CreateUniqueBundle(dir_, stem_, file_);
      if (!created.ok()) return created.error();
      fd_ = std::move(created).value();
      file_.crc = ZipCrc32(0, file_.data);
      Status s = WriteAll(fd_.get(), file_.data);
      Bytes().swap(file_.data);
      if (!s.ok()) return Error::Wrap("write " + file_.path, s.error());
    }
    file_.crc = ZipCrc32(file_.crc, data);
    if (Status s = WriteAll(fd_.get(), data); !s.ok()) {
      return Error::Wrap("write " + file_.path, s.error());
    }
    return OkStatus();
  }

  Result<BundleFile> Finish() {
    if (fd_.valid()) {
      if (Status s = fd_.Close(); !s.ok()) {
        (void)RemoveFile(file_.path);
        return Error::Wrap("failed to close nkm output", s.error());
      }
    }
    return std::move(file_);
  }

 private:
  const std::string& dir_;
  const std::string& stem_;
  std::stop_token stop_;
  ScopedFd fd_;
  BundleFile file_;
};

SongEncoders& ThreadEncoders() { return ThreadInstance<SongEncoders>(); }

// A song that is one .mp3: compressed audio, which xz cannot make smaller.
bool IsAudioOnly(const std::vector<PreparedSongFile>& entries) {
  return entries.size() == 1 && entries[0].name.ends_with(".mp3");
}

// A song of MIDI, lyrics and cursor files only: data that xz always makes smaller.
bool HoldsOnlySongData(const std::vector<PreparedSongFile>& entries) {
  return std::all_of(entries.begin(), entries.end(), [](const PreparedSongFile& e) {
    return IsPrepackTarget(e.name) || e.name.ends_with(".midi");
  });
}

// Compression saves at least 1 % of `in` bytes.
bool WorthCompressing(size_t in, size_t out) { return out * 100 <= in * 99; }

// The xz stream of one bundle, compressed or stored. It keeps the first kTrialSampleBytes of the
// tar. A tar no larger than that is compressed whole in memory, and the result is kept when it
// saves at least 1 %, else the tar is stored. For a larger tar, the sample is compressed on its
// own in memory first, with the dictionary cut to the sample (which changes nothing for input
// that small), and the same rule decides how the whole tar is streamed.
class NkmStreamSink : public ByteSink {
 public:
  static constexpr size_t kTrialSampleBytes = 256 * 1024;

  // With `compressible`, a tar larger than the sample is compressed without a trial.
  NkmStreamSink(XzPreset preset, bool compressible, ByteSink& file, SongEncoders& encoders)
      : preset_(preset), compressible_(compressible), file_(file), enc_(encoders) {}

  // Skips the trial: the tar is stored whatever it holds.
  Status StartStored() { return Record(StartStreaming(/*compress=*/false)); }

  Status Write(ByteView data) override {
    if (!status_.ok()) return status_;
    if (mode_ == Mode::kSampling) {
      const size_t take = std::min(data.size(), kTrialSampleBytes - sample_.size());
      sample_.insert(sample_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
      data = data.subspan(take);
      if (data.empty()) return OkStatus();
      bool compress = compressible_;
      if (!compress) {
        auto trial = CompressedSize(sample_, kTrialSampleBytes);
        if (!trial.ok()) return Record(trial.error());
        compress = WorthCompressing(sample_.size(), *trial);
      }
      if (Status s = StartStreaming(compress); !s.ok()) return Record(s);
      Status s = Feed(sample_);
      Bytes().swap(sample_);
      if (!s.ok()) return Record(s);
    }
    return Record(Feed(data));
  }

  Status Finish() {
    if (!status_.ok()) return status_;
    if (mode_ == Mode::kSampling) {
      BytesSink compressed;
      Status s = enc_.stream.Start(preset_, compressed);
      if (s.ok()) s = enc_.stream.Write(sample_);
      if (s.ok()) s = enc_.stream.Finish();
      if (!s.ok()) return Record(s);
      if (WorthCompressing(sample_.size(), compressed.bytes().size())) {
        return Record(file_.Write(compressed.bytes()));
      }
      if (Status st = StartStreaming(/*compress=*/false); !st.ok()) return Record(st);
      if (Status st = Feed(sample_); !st.ok()) return Record(st);
    }
    return Record(mode_ == Mode::kCompressing ? enc_.stream.Finish() : enc_.stored.Finish());
  }

  // The first failure of the stream itself (encoder or file), kept for the caller.
  const Status& status() const { return status_; }

 private:
  enum class Mode { kSampling, kCompressing, kStoring };

  Status StartStreaming(bool compress) {
    mode_ = compress ? Mode::kCompressing : Mode::kStoring;
    if (compress) return enc_.stream.Start(preset_, file_);
    auto options = Lzma2OptionsForPreset(preset_);
    if (!options.ok()) return options.error();
    return enc_.stored.Start(options->dict_size, file_);
  }

  Status Feed(ByteView data) {
    return mode_ == Mode::kCompressing ? enc_.stream.Write(data) : enc_.stored.Write(data);
  }

  Result<size_t> CompressedSize(ByteView data, uint32_t dict_size_cap) {
    BytesSink out;
    Status s = enc_.trial.Start(preset_, out, dict_size_cap);
    if (s.ok()) s = enc_.trial.Write(data);
    if (s.ok()) s = enc_.trial.Finish();
    if (!s.ok()) return s.error();
    return out.bytes().size();
  }

  Status Record(Status s) {
    if (!s.ok() && status_.ok()) status_ = s;
    return s;
  }

  XzPreset preset_;
  bool compressible_;
  ByteSink& file_;
  SongEncoders& enc_;
  Mode mode_ = Mode::kSampling;
  Bytes sample_;
  Status status_;
};

}  // namespace

const Error kErrSongFilesUnreadable("the song's files could not be read");

Error SongFilesUnreadable(const Error& cause) {
  return Error::WrapWithDetail(kErrSongFilesUnreadable, cause);
}

std::string FallbackSongCode(const SongMetadata& song) {
  std::string code = NormalizeSongBaseName(song.code);
  if (UsableCode(code)) return code;
  code = NormalizeSongBaseName(song.file_name);
  if (UsableCode(code)) return code;
  return "unknown";
}

std::string SongFileKey(const SongFileSource& file) {
  std::string key = NormalizeFileName(file.name);
  if (key.empty()) key = NormalizeFileName(FinalPathElement(file.path));
  return key;
}

Result<PreparedSongFile> PrepareTarEntry(const SongFileSource& file) {
  PreparedSongFile entry;
  entry.name = SongFileKey(file);
  if (entry.name.empty()) return Error("song file name is empty");

  if (file.path.empty()) return Error("song file has no path");
  if (!IsPrepackTarget(entry.name)) {
    const Result<FileInfo> st = StatPath(file.path);
    if (!st.ok()) {
      return SongFilesUnreadable(
          Error::Wrap(fmt::format("failed to stat source file {}", file.path), st.error()));
    }
    if (st->kind == FileKind::kDirectory) {
      return SongFilesUnreadable(Error(fmt::format("source file is a directory: {}", file.path)));
    }
    if (st->kind != FileKind::kRegular) {
      return SongFilesUnreadable(
          Error(fmt::format("source file is not a regular file: {}", file.path)));
    }
    entry.path = file.path;
    entry.size = st->size;
    return entry;
  }

  auto read = ReadFileBytes(file.path);
  if (!read.ok()) {
    return SongFilesUnreadable(
        Error::Wrap(fmt::format("failed to read source file {}", file.path), read.error()));
  }
  Bytes bytes = ChoosePreprocessedBytes(entry.name, *read).payload;
  entry.size = static_cast<int64_t>(bytes.size());
  entry.data = std::move(bytes);
  return entry;
}

Status WritePreparedTarEntry(TarWriter& tar, const PreparedSongFile& entry, std::stop_token stop) {
  if (Status s = tar.WriteHeader(entry.name, entry.size, NowRoundedSeconds()); !s.ok()) {
    return Error::Wrap(fmt::format("failed to write tar header for {}", entry.name), s.error());
  }
  if (entry.path.empty()) {
    if (Status s = tar.Write(entry.data); !s.ok()) {
      return Error::Wrap(fmt::format("failed to write tar payload for {}", entry.name), s.error());
    }
    return OkStatus();
  }
  auto opened = OpenRegularFile(entry.path);
  if (!opened.ok()) {
    return SongFilesUnreadable(
        Error::Wrap(fmt::format("failed to open source file {}", entry.path), opened.error()));
  }
  const ScopedFd fd = std::move(opened).value();
  // The header already holds the size the file had when it was prepared: a file that has grown or
  // shrunk since is not the song's file any more, and would break the tar.
  const auto changed = [&entry] {
    return SongFilesUnreadable(Error(fmt::format(
        "{} changed size while it was read: {} bytes expected", entry.path, entry.size)));
  };
  uint8_t buf[kTarCopyChunk];
  int64_t copied = 0;
  for (;;) {
    if (stop.stop_requested()) return kErrPackingStopped;
    auto n = ReadSome(fd.get(), buf);
    if (!n.ok()) {
      return SongFilesUnreadable(
          Error::Wrap(fmt::format("failed to stream tar payload for {}", entry.name),
                      Error::Wrap("read " + entry.path, n.error())));
    }
    if (*n == 0) return copied == entry.size ? OkStatus() : Status(changed());
    copied += static_cast<int64_t>(*n);
    if (copied > entry.size) return changed();
    if (Status s = tar.Write(ByteView(buf, *n)); !s.ok()) {
      return Error::Wrap(fmt::format("failed to stream tar payload for {}", entry.name), s.error());
    }
  }
}

Status CompressTarWithNkm(ByteSink& out, int level, const TarFiller& fill,
                          const NkmOptions& options) {
  if (Status s = out.Write(AsBytes(std::string_view(kNkmMagic, 8))); !s.ok()) {
    return s.error().Is(kErrPackingStopped) ? s.error()
                                            : Error::Wrap("failed to write nkm header", s.error());
  }
  // Workers keep their encoders from song to song; a test's own allocator gets fresh ones.
  std::unique_ptr<SongEncoders> own;
  SongEncoders* encoders = options.encoders;
  if (encoders == nullptr && options.allocator != nullptr) {
    own = std::make_unique<SongEncoders>(options.allocator);
    encoders = own.get();
  }
  if (encoders == nullptr) encoders = &ThreadEncoders();
  const XzPreset preset = XzProfileForLevel(level);
  NkmStreamSink stream(preset, options.compressible, out, *encoders);
  Status status = options.store ? stream.StartStored() : OkStatus();
  if (status.ok()) {
    TarWriter tar(stream);
    status = fill(tar);
    if (status.ok()) status = tar.Close();
    if (status.ok()) status = stream.Finish();
  }
  // The stream's own failure is the cause of whatever the tar writer or the filler then reports.
  const bool stream_failed = !stream.status().ok();
  if (stream_failed) status = stream.status();
  if (!status.ok() && stream_failed && !status.error().Is(kErrPackingStopped)) {
    return Error::Wrap("xz compression failed", status.error());
  }
  return status;
}

Result<BundleFile> CreateSongBundleFile(const std::string& staging_dir, int level,
                                        const SongMetadata& song, std::stop_token stop,
                                        SongEncoders* encoders) {
  std::vector<PreparedSongFile> entries;
  entries.reserve(song.files.size());
  for (const SongFileSource& f : song.files) {
    if (stop.stop_requested()) return kErrPackingStopped;
    auto entry = PrepareTarEntry(f);
    if (!entry.ok()) return entry.error();
    entries.push_back(std::move(entry).value());
  }
  const std::string stem = FallbackSongCode(song);
  BundleSink bundle(staging_dir, stem, stop);
  NkmOptions options;
  options.store = IsAudioOnly(entries);
  options.compressible = HoldsOnlySongData(entries);
  options.encoders = encoders;
  Status written = CompressTarWithNkm(
      bundle, level,
      [&](TarWriter& tar) -> Status {
        for (const PreparedSongFile& e : entries) {
          if (stop.stop_requested()) return kErrPackingStopped;
          if (Status s = WritePreparedTarEntry(tar, e, stop); !s.ok()) return s;
        }
        return OkStatus();
      },
      options);
  if (!written.ok()) return written.error();
  return bundle.Finish();
}

std::string StagedBundlePath(const std::string& staging_dir, const SongMetadata& song,
                             uint32_t tag) {
  return StagedPath(staging_dir, FallbackSongCode(song), tag);
}

}  // namespace marlin
