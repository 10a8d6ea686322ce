#include "reader/part_extract.h"

#include <fmt/format.h>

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
#include "base/text.h"
#include "base/threads.h"
#include "packer/part_writer.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/system.h"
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
std::optional<std::string> NotAnElement(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "is \".\" or \"..\"";
  if (name.find('/') != std::string_view::npos) return "holds a \"/\"";
  if (name.find('\0') != std::string_view::npos) return "holds a NUL byte";
  return std::nullopt;
}

// The system's text of the error, without the context it was wrapped in.
Error SystemCause(std::string_view what, const Error& e) {
  return e.sys_errno() != 0 ? SystemError(what, e.sys_errno()) : Error::Wrap(what, e);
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

// Whether `name` in `dir` may become a file we write: free, or (with `force`) a regular file to
// replace. Never follows a link.
Status CheckWay(const Folder& dir, const std::string& name, bool force) {
  const Result<FileInfo> st = dir.Stat(name);
  if (!st.ok()) {
    if (st.error().sys_errno() == ENOENT) return OkStatus();
    return SystemCause("stat", st.error());
  }
  if (st->kind == FileKind::kLink) return Error("is a symbolic link, not followed");
  if (st->kind != FileKind::kRegular) return Error("is not a regular file");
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
  // Creates ".<name>.part-XXXXXX" in `dir` (exclusively, mode 0666 less the umask).
  static Result<std::unique_ptr<PendingFile>> Create(const Folder& dir, std::string name,
                                                     std::mt19937_64& rng) {
    const std::string base = fmt::format(".{}{}", CutUtf8(name, kMaxTempNameStem), kTempNameTag);
    for (int attempt = 0;; ++attempt) {
      std::string temp = base;
      for (size_t i = 0; i < kTempNameRandom; ++i) {
        temp += kTempNameLetters[rng() % kTempNameLetters.size()];
      }
      auto fd = dir.CreateFile(temp);
      if (fd.ok()) {
        return std::unique_ptr<PendingFile>(
            new PendingFile(dir, std::move(name), std::move(temp), std::move(fd).value()));
      }
      if (fd.error().sys_errno() != EEXIST || attempt == 99) {
        return SystemCause("create " + Shown(temp), fd.error());
      }
    }
  }

  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!temp_.empty()) {
      (void)fd_.Close();  // an open file cannot lose its name everywhere
      (void)dir_.RemoveFile(temp_);
    }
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
      if (Status s = SetModificationTime(fd_.get(), mtime); !s.ok()) {
        return SystemCause("set time of " + shown_temp_, s.error());
      }
    }
    if (Status s = fd_.Close(); !s.ok()) return Error::Wrap("close " + shown_temp_, s.error());
    return OkStatus();
  }

  // Gives the finished file its final name: a free one, or with `force` a regular file's, which
  // it replaces atomically.
  Status Commit(bool force) {
    if (Status s = CheckWay(dir_, name_, force); !s.ok()) return s;
    if (Status s = dir_.Rename(temp_, name_, force); !s.ok()) {
      if (!force && s.error().sys_errno() == EEXIST) {
        return Error(std::string(kExistsProblem.substr(2)));
      }
      return SystemCause("rename", s.error());
    }
    temp_.clear();
    return OkStatus();
  }

 private:
  PendingFile(const Folder& dir, std::string name, std::string temp, ScopedFd fd)
      : dir_(dir),
        name_(std::move(name)),
        temp_(std::move(temp)),
        shown_temp_(Shown(temp_)),
        fd_(std::move(fd)) {}

  const Folder& dir_;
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
    if (Status s = MakeFolder(out_dir); !s.ok() && s.error().sys_errno() != EEXIST) {
      Blocked(s.error().message());
      return report_;
    }
    auto out = Folder::Open(out_dir);
    if (!out.ok()) {
      Blocked(out.error().message());
      return report_;
    }
    out_.emplace(std::move(out).value());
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
    if (LocalNameProblem(stem)) return;
    const Result<Folder> dir = out_->OpenChild(stem);
    if (!dir.ok()) return;
    // The names are taken first, so that the listing is not read while it changes.
    std::vector<std::string> leftovers;
    if (!dir->ForEachEntry([&](const char* name, FileKind) {
              if (IsTemporaryName(name)) leftovers.emplace_back(name);
            })
             .ok()) {
      return;
    }
    int64_t removed = 0;
    for (const std::string& name : leftovers) {
      const Result<FileInfo> st = dir->Stat(name);
      if (!st.ok() || st->kind != FileKind::kRegular) continue;
      // A folder put there since is never removed, and a link put there would only lose its own
      // name.
      if (dir->RemoveFile(name).ok()) ++removed;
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
      if (const auto bad = LocalNameProblem(stem)) {
        Blocked(fmt::format("entry \"{}\": song name \"{}\" {}; skipped", Shown(name), Shown(stem),
                            *bad));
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
      written = song.bundle != nullptr ? ExtractBundle(zip, *song.bundle, song.stem, *dir)
                                       : ExtractRawFiles(zip, song, *dir);
    }
    // The temporary files are gone by now; a folder made for nothing goes too.
    if (created && written == 0) (void)out_->RemoveFolder(song.stem);
    std::lock_guard lock(mu_);
    if (written > 0) ++report_.songs;
    if (!stopped_ && options_.on_song) options_.on_song(song.stem, written);
  }

  // Opens the song's folder in the output folder, making it when it is missing (`created`). A
  // link or anything else but a folder in its place is refused.
  Result<Folder> OpenSongFolder(const std::string& stem, bool& created) {
    const Status made = out_->MakeFolder(stem);
    created = made.ok();
    if (!created && made.error().sys_errno() != EEXIST) return SystemCause("mkdir", made.error());
    const Result<FileInfo> st = out_->Stat(stem);
    if (!st.ok()) return SystemCause("stat", st.error());
    if (st->kind == FileKind::kLink) return Error("is a symbolic link, not followed");
    if (st->kind != FileKind::kDirectory) return Error("exists and is not a folder");
    auto dir = out_->OpenChild(stem);
    if (!dir.ok()) return SystemCause("open", dir.error());
    return dir;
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
                        const Folder& dir) {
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
      if (Status s = CheckFile(dir, stem, file.name); !s.ok()) continue;
      auto made = PendingFile::Create(dir, file.name, TempNameRandom());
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
  int64_t ExtractRawFiles(const ZipReader& zip, const PartSong& song, const Folder& dir) {
    int64_t written = 0;
    for (const ZipEntry* entry : song.files) {
      if (Stopped()) break;
      const std::string name = entry->name.substr(kPartSongsFolder.size() + song.stem.size() + 1);
      if (Status s = CheckFile(dir, song.stem, name); !s.ok()) continue;
      auto made = PendingFile::Create(dir, name, TempNameRandom());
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
  Status CheckFile(const Folder& dir, const std::string& stem, const std::string& name) {
    Status s;
    if (const auto why = NotAnElement(name)) {
      s = Error(fmt::format("file name {}; skipped", *why));
      Problem(Shown(stem, name) + ": " + s.error().message());
    } else if (const auto bad = LocalNameProblem(name)) {
      s = Error(fmt::format("file name {}; skipped", *bad));
      Blocked(Shown(stem, name) + ": " + s.error().message());
    } else if (s = CheckWay(dir, name, options_.force); !s.ok()) {
      Blocked(Shown(stem, name) + ": " + s.error().message());
    }
    return s;
  }

  const ExtractOptions& options_;
  std::mutex mu_;         // guards report_ and the calls of the callbacks
  ExtractReport report_;  // but `stopped`, which Run fills in from stopped_ at the end
  std::atomic<bool> stopped_{false};
  std::optional<Folder> out_;  // the output folder, once open
};

}  // namespace

ExtractReport ExtractPart(const std::string& part_path, const std::string& out_dir,
                          const ExtractOptions& options) {
  return Extractor(options).Run(part_path, out_dir);
}

}  // namespace marlin
