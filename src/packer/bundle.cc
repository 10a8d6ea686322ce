#include "packer/bundle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/file_util.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "packer/compression.h"
#include "prepack/prepack.h"
#include "scanner/file_keys.h"

namespace marlin {

const Error kErrPackingStopped("packing stopped");

namespace {

constexpr size_t kCopyChunk = 64 * 1024;

int64_t NowRoundedSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) + (ts.tv_nsec >= 500000000 ? 1 : 0);
}

bool UsableCode(const std::string& code) { return !code.empty() && code != "." && code != ".."; }

std::string StagedPath(const std::string& dir, const std::string& stem, uint32_t tag) {
  return fmt::format("{}/{}-{}.nkm", dir, stem, tag);
}

// Creates "<dir>/<stem>-<random decimal>.nkm" exclusively and returns its path and tag.
Result<bundleFile> CreateUniqueBundle(const std::string& dir, const std::string& stem) {
  thread_local std::mt19937 rng(std::random_device{}());
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < 10000 && last_errno == EEXIST; ++attempt) {
    const auto tag = static_cast<uint32_t>(rng());  // mt19937 draws 32 bits
    std::string path = StagedPath(dir, stem, tag);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(path.c_str());
        return Error::Wrap("failed to close staged nkm bundle", Error::FromErrno(e));
      }
      return bundleFile{std::move(path), 0, tag};
    }
    last_errno = errno;
  }
  return Error::Wrap("failed to create staged nkm bundle",
                     Error::Wrap("open " + dir + "/" + stem + "-*.nkm",
                                 Error::FromErrno(last_errno)));
}

}  // namespace

std::string fallbackSongCode(const SongMetadata& song) {
  std::string code = NormalizeSongBaseName(song.Code);
  if (UsableCode(code)) return code;
  code = NormalizeSongBaseName(song.FileName);
  if (UsableCode(code)) return code;
  return "unknown";
}

std::string songFileKey(const SongFileSource& file) {
  std::string key = NormalizeFileName(file.Name);
  if (key.empty()) key = NormalizeFileName(FinalPathElement(file.Path));
  return key;
}

Result<tarEntrySource> prepareTarEntry(const SongFileSource& file, int /*level*/) {
  tarEntrySource entry;
  entry.name = songFileKey(file);
  if (entry.name.empty()) return Error("song file name is empty");

  const bool target = isPrepackTarget(entry.name);
  if (file.Data.empty() && !file.Path.empty() && !target) {
    struct stat st;
    if (::stat(file.Path.c_str(), &st) != 0) {
      return Error::Wrap(fmt::format("failed to stat source file {}", file.Path),
                         Error::Wrap("stat " + file.Path, Error::FromErrno(errno)));
    }
    if (S_ISDIR(st.st_mode)) return Error(fmt::format("source file is a directory: {}", file.Path));
    entry.filePath = file.Path;
    entry.size = static_cast<int64_t>(st.st_size);
    return entry;
  }

  Bytes bytes;
  if (!file.Data.empty()) {
    bytes = file.Data;
  } else if (!file.Path.empty()) {
    auto read = ReadFileBytes(file.Path);
    if (!read.ok()) {
      return Error::Wrap(fmt::format("failed to read source file {}", file.Path), read.error());
    }
    bytes = std::move(read).value();
  } else {
    return Error("song file has no data or path");
  }
  if (target) bytes = choosePreprocessedBytes(entry.name, bytes).payload;
  entry.size = static_cast<int64_t>(bytes.size());
  entry.data = std::move(bytes);
  return entry;
}

Status writePreparedTarEntry(TarWriter& tar, const tarEntrySource& entry, std::stop_token stop) {
  if (Status s = tar.WriteHeader(entry.name, entry.size, NowRoundedSeconds()); !s.ok()) {
    return Error::Wrap(fmt::format("failed to write tar header for {}", entry.name), s.error());
  }
  if (entry.filePath.empty()) {
    if (Status s = tar.Write(entry.data); !s.ok()) {
      return Error::Wrap(fmt::format("failed to write tar payload for {}", entry.name), s.error());
    }
    return OkStatus();
  }
  const int fd = ::open(entry.filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error::Wrap(fmt::format("failed to open source file {}", entry.filePath),
                       Error::Wrap("open " + entry.filePath, Error::FromErrno(errno)));
  }
  Status result;
  uint8_t buf[kCopyChunk];
  for (;;) {
    if (stop.stop_requested()) {
      result = kErrPackingStopped;
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Error::Wrap(fmt::format("failed to stream tar payload for {}", entry.name),
                           Error::Wrap("read " + entry.filePath, Error::FromErrno(errno)));
      break;
    }
    if (n == 0) break;
    if (Status s = tar.Write(ByteView(buf, static_cast<size_t>(n))); !s.ok()) {
      result = Error::Wrap(fmt::format("failed to stream tar payload for {}", entry.name),
                           s.error());
      break;
    }
  }
  ::close(fd);
  return result;
}

Result<int64_t> compressTarWithNkm(const std::string& nkm_path, int level, const TarFiller& fill) {
  auto xz = resolveXzBinary();
  if (!xz.ok()) return xz.error();
  return compressTarWithXz(*xz, nkm_path, level, fill);
}

Result<int64_t> compressTarWithXz(const std::string& xz_path, const std::string& nkm_path,
                                  int level, const TarFiller& fill) {
  const int fd = ::open(nkm_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::Wrap("open " + nkm_path, Error::FromErrno(errno));
  auto fail = [&](Error e) -> Error {
    ::close(fd);
    ::unlink(nkm_path.c_str());
    return e;
  };
  const ByteView magic(reinterpret_cast<const uint8_t*>(kNkmMagic), 8);
  if (::write(fd, magic.data(), magic.size()) != static_cast<ssize_t>(magic.size())) {
    const int e = errno == 0 ? EIO : errno;
    return fail(Error::Wrap("failed to write nkm header", Error::FromErrno(e)));
  }

  // xz reads extra options from XZ_OPT and XZ_DEFAULTS; the bundle format is fixed by our four
  // arguments alone, so those never reach it. The C locale spares every child the loading of
  // the user's locale files and message catalogue (a dozen files opened and mapped per song)
  // and keeps its error texts in the language of our log.
  auto child = Subprocess::Spawn(xz_path, xzArgsForLevel(level), fd, {"XZ_OPT", "XZ_DEFAULTS"},
                                 {"LC_ALL=C"});
  if (!child.ok()) {
    const bool pipe_failed = child.error().message().starts_with("pipe");
    return fail(Error::Wrap(pipe_failed ? "failed to open xz stdin" : "failed to start xz compression",
                            child.error()));
  }

  TarWriter tar(child->stdin_fd());
  Status fill_status = fill(tar);
  Status tar_close;
  if (fill_status.ok()) {
    tar_close = tar.Close();
  } else {
    // The stream is abandoned: end the child now rather than let it compress a partial tar.
    child->Kill(SIGTERM);
  }
  Status stdin_close = child->CloseStdin();
  Status wait = child->Wait();
  const int close_rc = ::close(fd);
  const int close_errno = errno;

  auto remove = [&](Error e) -> Error {
    ::unlink(nkm_path.c_str());
    return e;
  };
  if (!fill_status.ok()) return remove(fill_status.error());
  if (!tar_close.ok()) return remove(Error::Wrap("failed to close tar writer", tar_close.error()));
  if (!stdin_close.ok() && wait.ok()) {
    return remove(Error::Wrap("failed to close xz stdin", stdin_close.error()));
  }
  if (!wait.ok()) {
    const std::string_view text = TrimUnicodeSpace(child->stderr_text());
    if (text.empty()) return remove(Error::Wrap("xz compression failed", wait.error()));
    return remove(Error::Wrap("xz compression failed",
                              Error::WrapWithDetail(wait.error(), Error(std::string(text)))));
  }
  if (close_rc != 0) {
    return remove(Error::Wrap("failed to close nkm output", Error::FromErrno(close_errno)));
  }
  struct stat st;
  if (::stat(nkm_path.c_str(), &st) != 0) {
    return remove(Error::Wrap("failed to stat nkm output", Error::FromErrno(errno)));
  }
  return static_cast<int64_t>(st.st_size);
}

Result<bundleFile> createSongBundleFile(const std::string& staging_dir, int level,
                                        const SongMetadata& song, std::stop_token stop) {
  std::vector<tarEntrySource> entries;
  entries.reserve(song.Files.size());
  for (const SongFileSource& f : song.Files) {
    if (stop.stop_requested()) return kErrPackingStopped;
    auto entry = prepareTarEntry(f, level);
    if (!entry.ok()) return entry.error();
    entries.push_back(std::move(entry).value());
  }
  auto bundle = CreateUniqueBundle(staging_dir, fallbackSongCode(song));
  if (!bundle.ok()) return bundle.error();
  auto size = compressTarWithNkm(bundle->path, level, [&](TarWriter& tar) -> Status {
    for (const tarEntrySource& e : entries) {
      if (stop.stop_requested()) return kErrPackingStopped;
      if (Status s = writePreparedTarEntry(tar, e, stop); !s.ok()) return s;
    }
    return OkStatus();
  });
  if (!size.ok()) {
    ::unlink(bundle->path.c_str());
    return size.error();
  }
  bundle->size = *size;
  return std::move(bundle).value();
}

std::string stagedBundlePath(const std::string& staging_dir, const SongMetadata& song,
                             uint32_t tag) {
  return StagedPath(staging_dir, fallbackSongCode(song), tag);
}

}  // namespace marlin
