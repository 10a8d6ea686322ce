#include "reader/part_extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file_util.h"
#include "base/system_info.h"
#include "base/text.h"
#include "base/threads.h"
#include "packer/part_writer.h"
#include "prepack/prepack.h"
#include "prepack/section.h"
#include "reader/bundle_reader.h"
#include "reader/byte_source.h"
#include "reader/zip_reader.h"

namespace marlin {
namespace {

constexpr std::string_view kBundleSuffix = ".nkm";
constexpr size_t kMagicSize = 4;  // a transformed payload is known by its first 4 bytes

// A file is written as ".<name>.part-XXXXXX": its name cut to at most kMaxTempNameStem bytes
// (which keeps the whole within NAME_MAX), then kTempNameRandom letters from kTempNameLetters.
constexpr size_t kMaxTempNameStem = 200;
constexpr std::string_view kTempNameTag = ".part-";
constexpr std::string_view kTempNameLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTempNameRandom = 6;

const Error kErrStopped("extraction stopped");

// Why `name` cannot be a single path element, or nullopt when it can.
std::optional<std::string_view> NotAnElement(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "is \".\" or \"..\"";
  if (name.find('/') != std::string_view::npos) return "holds a \"/\"";
  if (name.find('\0') != std::string_view::npos) return "holds a NUL byte";
  return std::nullopt;
}

std::string Shown(std::string_view s) { return EscapeControlCharacters(s); }

std::string Shown(std::string_view stem, std::string_view name) {
  return Shown(stem) + "/" + Shown(name);
}

// A payload stream that fails once a stop is requested, and remembers whether it failed, so that
// a failure of the source (a damaged bundle or entry) can be told from one of the destination.
class PayloadSource : public ByteSource {
 public:
  PayloadSource(ByteSource& in, const std::stop_token& stop) : in_(in), stop_(stop) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (stop_.stop_requested()) {
      failed_ = true;
      return kErrStopped;
    }
    auto n = in_.Read(buf);
    if (!n.ok()) failed_ = true;
    return n;
  }
  bool failed() const { return failed_; }

 private:
  ByteSource& in_;
  const std::stop_token& stop_;
  bool failed_ = false;
};

// Whether `name` in the folder `dir_fd` may become a file we write: free, or (with `force`) a
// regular file to replace. Never follows a link.
Status CheckWay(int dir_fd, const std::string& name, bool force) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OkStatus();
    return SystemError("stat", errno);
  }
  if (S_ISLNK(st.st_mode)) return Error("is a symbolic link, not followed");
  if (!S_ISREG(st.st_mode)) return Error("is not a regular file");
  if (!force) return Error(std::string(kExistsProblem.substr(2)));
  return OkStatus();
}

// Whether `name` has exactly the form of the temporary names PendingFile::Create makes.
bool IsTemporaryName(std::string_view name) {
  constexpr size_t kTail = kTempNameTag.size() + kTempNameRandom;
  if (name.size() < 1 + 1 + kTail || name.size() > 1 + kMaxTempNameStem + kTail) return false;
  if (name.front() != '.') return false;
  const std::string_view tail = name.substr(name.size() - kTail);
  return tail.starts_with(kTempNameTag) &&
         tail.substr(kTempNameTag.size()).find_first_not_of(kTempNameLetters) ==
             std::string_view::npos;
}

// The random letters of temporary names, one generator per thread.
std::mt19937_64& TempNameRandom() {
  thread_local std::mt19937_64 random(std::random_device{}());
  return random;
}

// A file being written under a temporary name in a song folder, removed when it goes away unless
// it was committed to its final name.
class PendingFile {
 public:
  // Creates ".<name>.part-XXXXXX" in `dir_fd` (exclusively, mode 0666 less the umask).
  static Result<std::unique_ptr<PendingFile>> Create(int dir_fd, std::string name,
                                                     std::mt19937_64& rng) {
    const std::string base = fmt::format(".{}{}", CutUtf8(name, kMaxTempNameStem), kTempNameTag);
    for (int attempt = 0;; ++attempt) {
      std::string temp = base;
      for (size_t i = 0; i < kTempNameRandom; ++i) {
        temp += kTempNameLetters[rng() % kTempNameLetters.size()];
      }
      const int fd = ::openat(dir_fd, temp.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        return std::unique_ptr<PendingFile>(
            new PendingFile(dir_fd, std::move(name), std::move(temp), ScopedFd(fd)));
      }
      if (errno != EEXIST || attempt == 99) return SystemError("create " + Shown(temp), errno);
    }
  }

  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!temp_.empty()) (void)::unlinkat(dir_fd_, temp_.c_str(), 0);
  }

  const std::string& name() const { return name_; }
  // The temporary name as errors show it.
  const std::string& shown_temp() const { return shown_temp_; }
  int fd() const { return fd_.get(); }
  uint64_t size() const { return size_; }
  void set_size(uint64_t size) { size_ = size; }

  // Sets the modification time (seconds since 1970; none when 0 or less) and closes the file.
  Status Finish(int64_t mtime) {
    if (mtime > 0) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
      if (::futimens(fd_.get(), times) != 0)
        return SystemError("set time of " + shown_temp_, errno);
    }
    if (Status s = fd_.Close(); !s.ok()) return Error::Wrap("close " + shown_temp_, s.error());
    return OkStatus();
  }

  // Gives the finished file its final name: a free one, or with `force` a regular file's, which
  // it replaces atomically.
  Status Commit(bool force) {
    if (Status s = CheckWay(dir_fd_, name_, force); !s.ok()) return s;
    if (force) {
      if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0) {
        return SystemError("rename", errno);
      }
    } else if (::renameat2(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // A file system without the flag: a hard link fails when the name exists.
        err = ::linkat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str(), 0) == 0 ? 0 : errno;
      }
      if (err == EEXIST) return Error(std::string(kExistsProblem.substr(2)));
      if (err != 0) return SystemError("rename", err);
      (void)::unlinkat(dir_fd_, temp_.c_str(), 0);
    }
    temp_.clear();
    return OkStatus();
  }

 private:
  PendingFile(int dir_fd, std::string name, std::string temp, ScopedFd fd)
      : dir_fd_(dir_fd),
        name_(std::move(name)),
        temp_(std::move(temp)),
        shown_temp_(Shown(temp_)),
        fd_(std::move(fd)) {}

  int dir_fd_;  // not owned
  std::string name_;
  std::string temp_;  // empty once committed
  std::string shown_temp_;
  uint64_t size_ = 0;  // bytes written
  ScopedFd fd_;
};

// Writes the original file of the payload `in` stored under `name` into `file`: a payload without
// a transform's magic is streamed as it is; a transformed one is read whole (bounded) and
// decoded.
Status WriteRestored(PayloadSource& in, const std::string& name, PendingFile& file, bool& damaged) {
  uint8_t head[kMagicSize];
  size_t got = 0;
  while (got < kMagicSize) {
    auto n = in.Read(std::span(head).subspan(got));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  const ByteView head_view(head, got);
  if (PayloadEncoding(name, head_view) == kRawEncoding) {
    if (Status s = WriteAll(file.fd(), head_view); !s.ok()) {
      return Error::Wrap("write " + file.shown_temp(), s.error());
    }
    auto rest = CopyToFd(in, file.fd(), file.shown_temp());
    if (!rest.ok()) return rest.error();
    file.set_size(got + *rest);
    return OkStatus();
  }
  auto rest = ReadAllBounded(in, kMaxRestoredFileSize - got);
  if (!rest.ok()) {
    damaged = true;
    return in.failed() ? rest.error() : Error::Wrap("payload too large", rest.error());
  }
  // The head goes in front of the rest in place: a payload may be 256 MiB, and is held once.
  Bytes payload = std::move(rest).value();
  payload.insert(payload.begin(), head, head + got);
  auto restored = RestoreFileBytes(name, payload);
  Bytes().swap(payload);
  if (!restored.ok()) {
    damaged = true;
    return restored.error();
  }
  if (Status s = WriteAll(file.fd(), *restored); !s.ok()) {
    return Error::Wrap("write " + file.shown_temp(), s.error());
  }
  file.set_size(restored->size());
  return OkStatus();
}

// One song of a part: its bundle, or its raw files (level 0), in part order.
struct PartSong {
  std::string stem;
  const ZipEntry* bundle = nullptr;
  std::vector<const ZipEntry*> files;
};

class Extractor {
 public:
  explicit Extractor(const ExtractOptions& options) : options_(options) {}

  ExtractReport Run(const std::string& part_path, const std::string& out_dir) {
    auto zip = ZipReader::OpenFile(part_path);
    if (!zip.ok()) {
      Problem(zip.error().message());
      return report_;
    }
    if (::mkdir(out_dir.c_str(), 0777) != 0 && errno != EEXIST) {
      Blocked(PathError("mkdir", out_dir, errno).message());
      return report_;
    }
    out_fd_ = ScopedFd(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out_fd_.valid()) {
      Blocked(PathError("open", out_dir, errno).message());
      return report_;
    }
    for (const Error& e : zip->problems()) Problem(e.message());
    const std::vector<PartSong> songs = CollectSongs(*zip);
    const int threads = options_.threads > 0 ? options_.threads : LogicalProcessors();
    const int useful = static_cast<int>(std::min<size_t>(threads, songs.size()));
    // Every song folder is rid of what a dead extraction left there before any file is written,
    // so that no temporary file of this extraction can be taken for a leftover (two songs may
    // share a folder on a file system that ignores case).
    ForEachSong(songs.size(), useful, [&](size_t i) { RemoveLeftovers(songs[i].stem); });
    if (report_.leftovers_removed > 0 && options_.on_notice) {
      options_.on_notice(fmt::format(
          "Removed {} unfinished file(s) left in the song folders by an interrupted extraction",
          report_.leftovers_removed));
    }
    ForEachSong(songs.size(), useful, [&](size_t i) {
      // A song that cannot be handled at all (out of memory decoding a huge payload) is that
      // song's failure, not damage; the others go on. Its temporary files are gone with its stack.
      try {
        ExtractSong(*zip, songs[i]);
      } catch (const std::exception& e) {
        Blocked(fmt::format("{}: {}", Shown(songs[i].stem), e.what()));
      }
    });
    report_.stopped = stopped_;
    return report_;
  }

 private:
  // What went wrong in the part itself; Blocked below is what the output folder refused.
  void Problem(std::string line) {
    {
      std::lock_guard lock(mu_);
      ++report_.damaged;
    }
    Blocked(std::move(line));
  }
  void Blocked(std::string line) {
    std::lock_guard lock(mu_);
    ++report_.problems;
    if (options_.on_problem) options_.on_problem(line);
  }

  bool Stopped() {
    if (options_.stop.stop_requested()) stopped_ = true;
    return stopped_;
  }

  // Calls `fn` with the index of every song below `count` until a stop: `threads` threads take
  // the songs in turn, the calling thread among them. Songs are independent, each with a folder
  // of its own.
  template <typename Fn>
  void ForEachSong(size_t count, int threads, const Fn& fn) {
    std::atomic<size_t> next{0};
    const auto work = [&] {
      for (size_t i; !Stopped() && (i = next.fetch_add(1)) < count;) fn(i);
    };
    std::vector<std::jthread> helpers = StartThreads(threads - 1, work);
    work();
  }

  // Removes the temporary files (IsTemporaryName) that an extraction which died left in the
  // folder of the song `stem`: regular files only, and only in a folder that is not a link.
  // Whatever keeps the folder from being read is passed over here; the song's extraction reports
  // it.
  void RemoveLeftovers(const std::string& stem) {
    ScopedFd fd(
        ::openat(out_fd_.get(), stem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return;
    const int dir_fd = fd.get();
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd), &::closedir);
    if (dir == nullptr) return;
    (void)fd.Release();  // closed with `dir`
    // The names are taken first, so that the listing is not read while it changes.
    std::vector<std::string> leftovers;
    while (const dirent* e = ::readdir(dir.get())) {
      if (IsTemporaryName(e->d_name)) leftovers.emplace_back(e->d_name);
    }
    int64_t removed = 0;
    for (const std::string& name : leftovers) {
      struct stat st;
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      // Without AT_REMOVEDIR a folder put there since is never removed, and a link put there
      // would only lose its own name.
      if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
    }
    std::lock_guard lock(mu_);
    report_.leftovers_removed += removed;
  }

  // The part's songs in the order of their first entry. The tracks database at the root is not
  // a song and is passed over; every other entry that is no song file is reported.
  std::vector<PartSong> CollectSongs(const ZipReader& zip) {
    std::vector<PartSong> songs;
    std::map<std::string, size_t, std::less<>> index;
    for (const ZipEntry& e : zip.entries()) {
      const std::string_view name = e.name;
      if (name.find('/') == std::string_view::npos && name.ends_with(".db")) continue;
      std::string_view rest = name;
      std::string_view stem;
      bool bundle = false;
      if (rest.starts_with(kPartSongsFolder)) {
        rest.remove_prefix(kPartSongsFolder.size());
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos && rest.ends_with(kBundleSuffix)) {
          stem = rest.substr(0, rest.size() - kBundleSuffix.size());
          bundle = true;
        } else if (slash != std::string_view::npos &&
                   rest.find('/', slash + 1) == std::string_view::npos) {
          stem = rest.substr(0, slash);
        } else {
          rest = {};
        }
      } else {
        rest = {};
      }
      if (rest.empty()) {
        Problem(fmt::format("entry \"{}\": not a song file of a part; skipped", Shown(name)));
        continue;
      }
      if (NotAnElement(stem)) {
        Problem(fmt::format("entry \"{}\": song name \"{}\" is not a single path element; skipped",
                            Shown(name), Shown(stem)));
        continue;
      }
      auto [it, fresh] = index.try_emplace(std::string(stem), songs.size());
      if (fresh) songs.push_back(PartSong{std::string(stem)});
      PartSong& song = songs[it->second];
      if (bundle) {
        song.bundle = &e;  // names are unique, so a song has one bundle at most
      } else {
        song.files.push_back(&e);
      }
    }
    return songs;
  }

  void ExtractSong(const ZipReader& zip, const PartSong& song) {
    if (song.bundle != nullptr && !song.files.empty()) {
      Problem(Shown(song.stem) +
              ": a bundle and raw files of the same song; only the bundle "
              "is extracted");
    }
    bool created = false;
    int64_t written = 0;
    if (auto dir = OpenSongFolder(song.stem, created); !dir.ok()) {
      Blocked(Shown(song.stem) + ": " + dir.error().message());
    } else {
      written = song.bundle != nullptr ? ExtractBundle(zip, *song.bundle, song.stem, dir->get())
                                       : ExtractRawFiles(zip, song, dir->get());
    }
    // The temporary files are gone by now; a folder made for nothing goes too.
    if (created && written == 0) (void)::unlinkat(out_fd_.get(), song.stem.c_str(), AT_REMOVEDIR);
    std::lock_guard lock(mu_);
    if (written > 0) ++report_.songs;
    if (!stopped_ && options_.on_song) options_.on_song(song.stem, written);
  }

  // Opens the song's folder in the output folder, making it when it is missing (`created`). A
  // link or anything else but a folder in its place is refused.
  Result<ScopedFd> OpenSongFolder(const std::string& stem, bool& created) {
    created = ::mkdirat(out_fd_.get(), stem.c_str(), 0777) == 0;
    if (!created && errno != EEXIST) return SystemError("mkdir", errno);
    struct stat st;
    if (::fstatat(out_fd_.get(), stem.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return SystemError("stat", errno);
    }
    if (S_ISLNK(st.st_mode)) return Error("is a symbolic link, not followed");
    if (!S_ISDIR(st.st_mode)) return Error("exists and is not a folder");
    const int fd =
        ::openat(out_fd_.get(), stem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return SystemError("open", errno);
    return ScopedFd(fd);
  }

  // Renames a finished file to its final name and counts it; reports why not otherwise.
  bool Commit(PendingFile& file, const std::string& stem) {
    if (Status s = file.Commit(options_.force); !s.ok()) {
      Blocked(Shown(stem, file.name()) + ": " + s.error().message());
      return false;
    }
    std::lock_guard lock(mu_);
    ++report_.files;
    report_.bytes += file.size();
    return true;
  }

  // Streams the bundle's files to temporary names and renames them only once the whole bundle
  // has been read and checked. Returns the files written.
  int64_t ExtractBundle(const ZipReader& zip, const ZipEntry& entry, const std::string& stem,
                        int dir_fd) {
    ZipEntryReader raw(zip, entry);
    PayloadSource in(raw, options_.stop);
    BundleReader bundle(in);
    const auto damaged = [&](const Error& e) {
      if (!Stopped()) {
        std::string line = Shown(stem) + ": " + e.message() + " (no file of the song extracted)";
        // An error with a system error number (out of memory, a read error) is this machine's.
        if (e.sys_errno() != 0) {
          Blocked(std::move(line));
        } else {
          Problem(std::move(line));
        }
      }
      return int64_t{0};
    };
    // In bundle order; a later file of one name replaces the earlier, whose place is left empty
    // (its temporary file removed) and found through `latest` rather than by a search of all.
    std::vector<std::unique_ptr<PendingFile>> pending;
    std::unordered_map<std::string, size_t> latest;  // a name's place in `pending`
    for (;;) {
      if (Stopped()) return 0;
      auto next = bundle.Next();
      if (!next.ok()) return damaged(next.error());
      if (!next->has_value()) break;
      const BundleEntry& file = **next;
      if (auto it = latest.find(file.name); it != latest.end()) {
        pending[it->second].reset();
        latest.erase(it);
      }
      if (Status s = CheckFile(dir_fd, stem, file.name); !s.ok()) continue;
      auto made = PendingFile::Create(dir_fd, file.name, TempNameRandom());
      if (!made.ok()) {
        Blocked(Shown(stem, file.name) + ": " + made.error().message());
        continue;
      }
      PendingFile& out = **made;
      PayloadSource payload(bundle, options_.stop);
      bool payload_damaged = false;
      Status s = WriteRestored(payload, file.name, out, payload_damaged);
      if (!s.ok() && payload.failed()) return damaged(s.error());
      if (s.ok()) s = out.Finish(file.mtime);
      if (!s.ok()) {
        const std::string line = Shown(stem, file.name) + ": " + s.error().message();
        if (payload_damaged) {
          Problem(line);
        } else {
          Blocked(line);
        }
        continue;
      }
      latest.emplace(file.name, pending.size());
      pending.push_back(std::move(made).value());
    }
    int64_t written = 0;
    for (const auto& file : pending) {
      if (file != nullptr) written += Commit(*file, stem) ? 1 : 0;
    }
    return written;
  }

  // Writes each raw file of a level-0 song once its entry has been read and checked. Returns the
  // files written.
  int64_t ExtractRawFiles(const ZipReader& zip, const PartSong& song, int dir_fd) {
    int64_t written = 0;
    for (const ZipEntry* entry : song.files) {
      if (Stopped()) break;
      const std::string name = entry->name.substr(kPartSongsFolder.size() + song.stem.size() + 1);
      if (Status s = CheckFile(dir_fd, song.stem, name); !s.ok()) continue;
      auto made = PendingFile::Create(dir_fd, name, TempNameRandom());
      if (!made.ok()) {
        Blocked(Shown(song.stem, name) + ": " + made.error().message());
        continue;
      }
      PendingFile& out = **made;
      ZipEntryReader raw(zip, *entry);
      PayloadSource in(raw, options_.stop);
      auto copied = CopyToFd(in, out.fd(), out.shown_temp());
      Status s = copied.ok() ? out.Finish(0) : Status(copied.error());
      if (!s.ok()) {
        if (Stopped()) break;
        // The entry's own errors name it already.
        if (in.failed()) {
          Problem(s.error().message());
        } else {
          Blocked(Shown(song.stem, name) + ": " + s.error().message());
        }
        continue;
      }
      out.set_size(*copied);
      written += Commit(out, song.stem) ? 1 : 0;
    }
    return written;
  }

  // Reports, and refuses, a file name that is not a single path element or whose place is taken.
  Status CheckFile(int dir_fd, const std::string& stem, const std::string& name) {
    Status s;
    if (const auto why = NotAnElement(name)) {
      s = Error(fmt::format("file name {}; skipped", *why));
      Problem(Shown(stem, name) + ": " + s.error().message());
    } else if (s = CheckWay(dir_fd, name, options_.force); !s.ok()) {
      Blocked(Shown(stem, name) + ": " + s.error().message());
    }
    return s;
  }

  const ExtractOptions& options_;
  std::mutex mu_;         // guards report_ and the calls of the callbacks
  ExtractReport report_;  // but `stopped`, which Run fills in from stopped_ at the end
  std::atomic<bool> stopped_{false};
  ScopedFd out_fd_;
};

}  // namespace

ExtractReport ExtractPart(const std::string& part_path, const std::string& out_dir,
                          const ExtractOptions& options) {
  return Extractor(options).Run(part_path, out_dir);
}

}  // namespace marlin
