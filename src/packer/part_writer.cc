#include "packer/part_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/file_util.h"
#include "base/text.h"
#include "database/tracks_db.h"
#include "packer/bundle.h"
#include "packer/zip_writer.h"

namespace marlin {
namespace {

Status FsyncDirectory(const std::string& dir) {
  const ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Error::FromErrno(errno);
  return OkStatus();
}

// The tracks row of `s`, overwriting every field of `rec`.
void FillRecord(SongRecord& rec, const SongMetadata& s, const std::string& folder,
                const std::string& part_ref, PayloadKind kind) {
  rec.mode = kImportMode;
  rec.type = s.type;
  rec.sub_type = kind == PayloadKind::kBundle ? "NKM" : s.sub_type;
  rec.title = s.title;
  rec.artist = s.artist;
  rec.code = s.code;
  rec.lyric_title = s.lyric_title;
  rec.file_name = s.file_name;
  rec.key = s.key;
  rec.paths.clear();
  if (kind == PayloadKind::kBundle) {
    rec.paths.push_back(part_ref + "|songs/" + folder + ".nkm");
  } else {
    for (const SongFileSource& f : s.files) {
      rec.paths.push_back(part_ref + "|songs/" + folder + "|" + SongFileKey(f));
    }
  }
}

// The tracks database, Deflated from its open file in pieces: it holds a row per song, and the
// part's songs are many.
Status WriteDatabaseEntry(ZipWriter& zip, const std::string& name, int db_fd, uint64_t db_size,
                          const std::string& db_path) {
  if (Status s = zip.CreateEntry(name, ZipMethod::kDeflate, db_size); !s.ok()) {
    return Error::Wrap("failed to write sqlite database entry", s.error());
  }
  bool read_failed = false;
  if (Status s = CopyFileIntoZipEntry(zip, db_fd, db_path, &read_failed); !s.ok()) {
    return Error::Wrap(
        read_failed ? "failed to read sqlite database" : "failed to write sqlite database entry",
        s.error());
  }
  return OkStatus();
}

// The song's bundle as "songs/<folder>.nkm": from the spool, or from its staged file, which is
// deleted once copied.
Status WriteBundleEntry(ZipWriter& zip, const PartSong& p, const std::string& folder,
                        const std::string& staging_dir, BundleSpool* spool) {
  const std::string entry = fmt::format("{}{}.nkm", kPartSongsFolder, folder);
  Status s;
  if (p.spool_offset >= 0) {
    if (spool == nullptr) return Error("no spool for the part's bundles");
    auto bundle = spool->Read(p.spool_offset, p.payload_size);
    s = bundle.ok() ? WriteStoredZipEntry(zip, entry, *bundle) : Status(bundle.error());
    spool->Release(p.spool_offset + p.payload_size);
  } else {
    const std::string staged = StagedBundlePath(staging_dir, *p.song, p.bundle_tag);
    s = WriteStoredZipFileEntry(zip, entry, staged, static_cast<uint64_t>(p.payload_size),
                                p.bundle_crc);
    if (s.ok()) (void)::unlink(staged.c_str());
  }
  if (!s.ok()) {
    return Error::Wrap(fmt::format("failed to write bundle {} ({})", p.idx + 1, p.song->code),
                       s.error());
  }
  return OkStatus();
}

// The song's raw files as "songs/<folder>/<key>", streamed from disk. A file that cannot be read
// is kErrSongFilesUnreadable, as it comes; the other errors are the part's.
Status WriteRawFileEntries(ZipWriter& zip, const PartSong& p, const std::string& folder) {
  for (const auto& [key, file] : RawFilesByKey(*p.song)) {
    const std::string entry = fmt::format("{}{}/{}", kPartSongsFolder, folder, key);
    int64_t size = 0;
    auto opened = OpenRegularFile(file->path, &size);
    if (!opened.ok()) return SongFilesUnreadable(opened.error());
    Status s = zip.CreateEntry(entry, ZipMethod::kStore, static_cast<uint64_t>(size));
    bool read_failed = false;
    if (s.ok()) s = CopyFileIntoZipEntry(zip, opened->get(), file->path, &read_failed);
    if (read_failed) return SongFilesUnreadable(s.error());
    if (!s.ok()) {
      return Error::Wrap(fmt::format("failed to write file {} for {}", key, p.song->code),
                         s.error());
    }
  }
  return OkStatus();
}

// Has the kernel start writing the part's pages to the disk as they are written, a step at a
// time, rather than all of them in the fsync at the end: the disk then works while the rest of
// the part is copied, and the fsync has little left to wait for. A part holds up to hundreds of
// MB; written whole and then synced, the sync took longer than the copying.
class WritebackStarter {
 public:
  explicit WritebackStarter(int fd) : fd_(fd) {}

  // `written`: the bytes of the file written so far.
  void After(uint64_t written) {
#ifdef __linux__
    if (written - started_ < kStep) return;
    // Only a hint: the fsync that makes the part durable does not rely on it.
    (void)::sync_file_range(fd_, static_cast<off_t>(started_),
                            static_cast<off_t>(written - started_), SYNC_FILE_RANGE_WRITE);
    started_ = written;
#else
    (void)written;
#endif
  }

 private:
  static constexpr uint64_t kStep = 8 << 20;
  int fd_;
  uint64_t started_ = 0;
};

// Writes the entries of the part into `fd`.
Status WriteEntries(int fd, const std::string& name, int db_fd, uint64_t db_size,
                    const std::string& db_path, const std::vector<PartSong>& songs,
                    const std::vector<std::string>& folders, const std::string& staging_dir,
                    PayloadKind kind, BundleSpool* spool, std::stop_token stop,
                    size_t* unreadable) {
  ZipWriter zip(fd);
  WritebackStarter writeback(fd);
  if (Status s = WriteDatabaseEntry(zip, name + ".db", db_fd, db_size, db_path); !s.ok()) {
    return s;
  }
  for (size_t i = 0; i < songs.size(); ++i) {
    if (stop.stop_requested()) return kErrPackingStopped;
    Status s = kind == PayloadKind::kBundle
                   ? WriteBundleEntry(zip, songs[i], folders[i], staging_dir, spool)
                   : WriteRawFileEntries(zip, songs[i], folders[i]);
    if (!s.ok()) {
      if (unreadable != nullptr && s.error().Is(kErrSongFilesUnreadable)) *unreadable = i;
      return s;
    }
    writeback.After(zip.written());
  }
  if (Status s = zip.Close(); !s.ok()) return Error::Wrap("failed to close output zip", s.error());
  return OkStatus();
}

// A part being written under its hidden temporary name.
struct HiddenPart {
  ScopedFd fd;
  std::string path;
};

// Creates "<dir>/.<name>.zip.XXXXXX" (six random letters and digits) exclusively, with mode 0666
// less the umask as any new file gets.
Result<HiddenPart> CreateHiddenPartFile(const std::string& dir, const std::string& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 rng(std::random_device{}());
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < 100 && last_errno == EEXIST; ++attempt) {
    std::string path = fmt::format("{}/.{}.zip.", dir, name);
    for (int i = 0; i < 6; ++i) path.push_back(kChars[rng() % (sizeof kChars - 1)]);
    ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) return HiddenPart{std::move(fd), std::move(path)};
    last_errno = errno;
  }
  return Error::FromErrno(last_errno);
}

// The part's tracks database, built at `db_path` and opened for reading, with its size.
struct PartDatabase {
  ScopedFd fd;
  uint64_t size = 0;
};

Result<PartDatabase> BuildPartDatabase(const std::string& db_path, const std::string& name,
                                       const std::vector<PartSong>& songs,
                                       const std::vector<std::string>& folders, PayloadKind kind) {
  const std::string part_ref = "import/parts/" + name + ".zip";
  Status created = CreateTracksDatabase(db_path, songs.size(), [&](size_t i, SongRecord& rec) {
    FillRecord(rec, *songs[i].song, folders[i], part_ref, kind);
  });
  if (!created.ok()) return Error::Wrap("failed to create sqlite database", created.error());
  PartDatabase db{ScopedFd(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC)), 0};
  if (!db.fd.valid()) {
    return Error::Wrap("failed to read sqlite database", PathError("open", db_path, errno));
  }
  struct stat st {};
  if (::fstat(db.fd.get(), &st) != 0) {
    return Error::Wrap("failed to read sqlite database", PathError("stat", db_path, errno));
  }
  db.size = static_cast<uint64_t>(st.st_size);
  return db;
}

// Makes the written part durable and gives it its final name, which no existing file may have.
Status PublishPart(HiddenPart& part, const std::string& final_path, std::stop_token stop) {
  // Make the part durable before it gets its final name.
  if (::fsync(part.fd.get()) != 0) return SystemError("failed to close output file", errno);
  if (Status s = part.fd.Close(); !s.ok()) {
    return Error::Wrap("failed to close output file", s.error());
  }
  if (stop.stop_requested()) return kErrPackingStopped;
  if (Status s = RenameNoReplace(part.path, final_path); !s.ok()) {
    return Error::Wrap("failed to close output file", s.error());
  }
  return OkStatus();
}

}  // namespace

constexpr size_t kSpoolBuffer = 1 << 20;

BundleSpool::BundleSpool(ScopedFd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

Result<BundleSpool> BundleSpool::Create(const std::string& staging_dir) {
  std::string path = staging_dir + "/bundles.spool";
  ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return Error::Wrap("failed to create bundle spool", PathError("open", path, errno));
  }
  return BundleSpool(std::move(fd), std::move(path));
}

Status BundleSpool::Flush() {
  if (pending_.empty()) return OkStatus();
  if (Status s = WriteAll(fd_.get(), pending_); !s.ok()) {
    return Error::Wrap("failed to stage bundle", Error::Wrap("write " + path_, s.error()));
  }
  pending_.clear();
  return OkStatus();
}

Result<int64_t> BundleSpool::Append(ByteView bundle) {
  if (pending_.size() + bundle.size() > kSpoolBuffer) {
    if (Status s = Flush(); !s.ok()) return s.error();
  }
  const int64_t offset = size_;
  if (bundle.size() >= kSpoolBuffer) {
    if (Status s = WriteAll(fd_.get(), bundle); !s.ok()) {
      return Error::Wrap("failed to stage bundle", Error::Wrap("write " + path_, s.error()));
    }
  } else {
    if (pending_.capacity() < kSpoolBuffer) pending_.reserve(kSpoolBuffer);
    marlin::Append(pending_, bundle);
  }
  size_ += static_cast<int64_t>(bundle.size());
  return offset;
}

Result<ByteView> BundleSpool::Read(int64_t offset, int64_t size) {
  if (offset < released_ || size < 0 || offset + size > size_) {
    return Error(fmt::format("bundle at {} of {} bytes is not in the spool", offset, size));
  }
  if (Status s = Flush(); !s.ok()) return s.error();
  const auto n = static_cast<size_t>(size);
  if (offset >= read_at_ && offset + size <= read_at_ + static_cast<int64_t>(read_.size())) {
    return ByteView(read_.data() + (offset - read_at_), n);
  }
  read_.resize(std::max(n, std::min(kSpoolBuffer, static_cast<size_t>(size_ - offset))));
  read_at_ = offset;
  size_t got = 0;
  while (got < read_.size()) {
    auto r = ReadSome(fd_.get(), std::span(read_).subspan(got), offset + static_cast<int64_t>(got));
    if (!r.ok() || *r == 0) {
      read_.clear();
      return Error::Wrap("read " + path_, r.ok() ? Error("unexpected end of file") : r.error());
    }
    got += *r;
  }
  return ByteView(read_.data(), n);
}

void BundleSpool::Release(int64_t offset) {
  constexpr int64_t kStep = 8 << 20;
  offset = std::min(offset, size_ - static_cast<int64_t>(pending_.size()));
  if (offset - released_ < kStep) return;
  // Where holes cannot be punched, the space comes back when the spool is cleared.
  (void)::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, released_,
                    offset - released_);
  released_ = offset;
}

Status BundleSpool::Clear() {
  pending_.clear();
  read_.clear();
  read_at_ = 0;
  released_ = 0;
  size_ = 0;
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return Error::Wrap("failed to clear bundle spool", PathError("truncate", path_, errno));
  }
  return OkStatus();
}

std::string PartName(int part, int64_t pack_ms) { return fmt::format("part_{}_{}", part, pack_ms); }

std::map<std::string, const SongFileSource*> RawFilesByKey(const SongMetadata& song) {
  std::map<std::string, const SongFileSource*> files;
  for (const SongFileSource& f : song.files) {
    const std::string key = SongFileKey(f);
    if (!key.empty() && !f.path.empty()) files[key] = &f;
  }
  return files;
}

std::vector<std::string> PartEntryNames(const std::vector<PartSong>& songs) {
  std::vector<std::string> names;
  names.reserve(songs.size());
  std::unordered_map<std::string, int> count;
  for (const PartSong& p : songs) {
    names.push_back(FallbackSongCode(*p.song));
    ++count[names.back()];
  }
  std::unordered_set<std::string> taken;
  for (const auto& [name, n] : count) {
    if (n == 1) taken.insert(name);
  }
  for (size_t i = 0; i < songs.size(); ++i) {
    if (count[names[i]] == 1) continue;
    const SongMetadata& song = *songs[i].song;
    const std::string_view origin =
        !song.files.empty() && !song.files[0].path.empty() ? song.files[0].path : song.code;
    std::string unique = fmt::format("{}~{:08x}", names[i], Fnv1a32(origin));
    for (int n = 2; !taken.insert(unique).second; ++n) {
      unique = fmt::format("{}~{:08x}~{}", names[i], Fnv1a32(origin), n);
    }
    names[i] = std::move(unique);
  }
  return names;
}

Status WritePartZip(int part, const std::vector<PartSong>& songs, int64_t pack_ms,
                    const std::string& output_dir, const std::string& staging_dir, PayloadKind kind,
                    BundleSpool* spool, std::stop_token stop, size_t* unreadable) {
  if (songs.empty()) return OkStatus();
  const std::string name = PartName(part, pack_ms);
  const std::string final_path = output_dir + "/" + name + ".zip";
  const std::vector<std::string> folders = PartEntryNames(songs);

  // The database is built in the staging folder, the one place a run has to clean.
  const std::string db_path = staging_dir + "/" + name + ".db";
  struct RemoveDb {
    const std::string& path;
    ~RemoveDb() { (void)::unlink(path.c_str()); }
  } remove_db{db_path};
  auto db = BuildPartDatabase(db_path, name, songs, folders, kind);
  if (!db.ok()) return db.error();

  // The part takes shape under a hidden temporary name beside its final one.
  auto hidden = CreateHiddenPartFile(output_dir, name);
  if (!hidden.ok()) {
    return Error::Wrap("failed to create output zip",
                       Error::Wrap("open " + final_path, hidden.error()));
  }
  Status s = WriteEntries(hidden->fd.get(), name, db->fd.get(), db->size, db_path, songs, folders,
                          staging_dir, kind, spool, stop, unreadable);
  if (s.ok()) s = PublishPart(*hidden, final_path, stop);
  if (!s.ok()) {
    (void)hidden->fd.Close();
    ::unlink(hidden->path.c_str());
    return s;
  }
  (void)FsyncDirectory(output_dir);
  return OkStatus();
}

}  // namespace marlin
