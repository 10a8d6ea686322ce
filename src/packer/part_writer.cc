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
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno);
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0 && e != EINVAL) return Error::FromErrno(e);
  return OkStatus();
}

// The tracks row of `s`, overwriting every field of `rec`.
void FillRecord(SongRecord& rec, const SongMetadata& s, const std::string& folder,
                const std::string& part_ref, int level) {
  rec.mode = "import_zip_tracks";
  rec.type = s.type;
  rec.sub_type = level > 0 ? "NKM" : s.sub_type;
  rec.title = s.title;
  rec.artist = s.artist;
  rec.code = s.code;
  rec.lyric_title = s.lyric_title;
  rec.file_name = s.file_name;
  rec.key = s.key;
  rec.paths.clear();
  if (level > 0) {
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

// Writes the entries of the part into `fd`.
Status WriteEntries(int fd, const std::string& name, int db_fd, uint64_t db_size,
                    const std::string& db_path, const std::vector<PartSong>& songs,
                    const std::vector<std::string>& folders, const std::string& staging_dir,
                    int level, BundleSpool* spool, std::stop_token stop) {
  ZipWriter zip(fd);
  if (Status s = WriteDatabaseEntry(zip, name + ".db", db_fd, db_size, db_path); !s.ok()) {
    return s;
  }
  for (size_t i = 0; i < songs.size(); ++i) {
    if (stop.stop_requested()) return kErrPackingStopped;
    const PartSong& p = songs[i];
    const std::string& folder = folders[i];
    if (level > 0 && p.spool_offset >= 0) {
      if (spool == nullptr) return Error("no spool for the part's bundles");
      auto bundle = spool->Read(p.spool_offset, p.bundle_size);
      Status s = bundle.ok() ? WriteStoredZipEntry(zip, "songs/" + folder + ".nkm", *bundle)
                             : Status(bundle.error());
      spool->Release(p.spool_offset + p.bundle_size);
      if (!s.ok()) {
        return Error::Wrap(fmt::format("failed to write bundle {} ({})", p.idx + 1, p.song->code),
                           s.error());
      }
    } else if (level > 0) {
      const std::string bundle = StagedBundlePath(staging_dir, *p.song, p.bundle_tag);
      Status s = WriteStoredZipFileEntry(zip, "songs/" + folder + ".nkm", bundle);
      if (!s.ok()) {
        return Error::Wrap(fmt::format("failed to write bundle {} ({})", p.idx + 1, p.song->code),
                           s.error());
      }
      (void)::unlink(bundle.c_str());
    } else {
      for (const auto& [key, file] : RawFilesByKey(*p.song)) {
        const std::string entry = fmt::format("songs/{}/{}", folder, key);
        Status s = file->data.empty() ? WriteStoredZipFileEntry(zip, entry, file->path)
                                      : WriteStoredZipEntry(zip, entry, file->data);
        if (!s.ok()) {
          return Error::Wrap(fmt::format("failed to write file {} for {}", key, p.song->code),
                             s.error());
        }
      }
    }
  }
  if (Status s = zip.Close(); !s.ok()) return Error::Wrap("failed to close output zip", s.error());
  return OkStatus();
}

// Creates "<dir>/.<name>.zip.XXXXXX" (six random letters and digits) exclusively, with mode 0666
// less the umask as any new file gets. Returns its descriptor and path.
Result<std::pair<int, std::string>> CreateHiddenPartFile(const std::string& dir,
                                                         const std::string& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 rng(std::random_device{}());
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < 100 && last_errno == EEXIST; ++attempt) {
    std::string path = fmt::format("{}/.{}.zip.", dir, name);
    for (int i = 0; i < 6; ++i) path.push_back(kChars[rng() % (sizeof kChars - 1)]);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(path)};
    last_errno = errno;
  }
  return Error::FromErrno(last_errno);
}

}  // namespace

constexpr size_t kSpoolBuffer = 1 << 20;

BundleSpool::BundleSpool(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

BundleSpool::BundleSpool(BundleSpool&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      pending_(std::move(other.pending_)),
      read_at_(other.read_at_),
      read_(std::move(other.read_)),
      released_(other.released_) {}

BundleSpool::~BundleSpool() {
  if (fd_ >= 0) ::close(fd_);
}

Result<BundleSpool> BundleSpool::Create(const std::string& staging_dir) {
  std::string path = staging_dir + "/bundles.spool";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error::Wrap("failed to create bundle spool",
                       Error::Wrap("open " + path, Error::FromErrno(errno)));
  }
  return BundleSpool(fd, std::move(path));
}

Status BundleSpool::Flush() {
  if (pending_.empty()) return OkStatus();
  if (Status s = WriteAll(fd_, pending_); !s.ok()) {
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
    if (Status s = WriteAll(fd_, bundle); !s.ok()) {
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
    const ssize_t r = ::pread(fd_, read_.data() + got, read_.size() - got,
                              static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      const Error cause = r < 0 ? Error::FromErrno(errno) : Error("unexpected end of file");
      read_.clear();
      return Error::Wrap("read " + path_, cause);
    }
    got += static_cast<size_t>(r);
  }
  return ByteView(read_.data(), n);
}

void BundleSpool::Release(int64_t offset) {
  constexpr int64_t kStep = 8 << 20;
  offset = std::min(offset, size_ - static_cast<int64_t>(pending_.size()));
  if (offset - released_ < kStep) return;
  // Where holes cannot be punched, the space comes back when the spool is cleared.
  (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, released_, offset - released_);
  released_ = offset;
}

Status BundleSpool::Clear() {
  pending_.clear();
  read_.clear();
  read_at_ = 0;
  released_ = 0;
  size_ = 0;
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    return Error::Wrap("failed to clear bundle spool",
                       Error::Wrap("truncate " + path_, Error::FromErrno(errno)));
  }
  return OkStatus();
}

std::string PartName(int part, int64_t pack_ms) { return fmt::format("part_{}_{}", part, pack_ms); }

std::map<std::string, const SongFileSource*> RawFilesByKey(const SongMetadata& song) {
  std::map<std::string, const SongFileSource*> files;
  for (const SongFileSource& f : song.files) {
    const std::string key = SongFileKey(f);
    if (!key.empty() && (!f.data.empty() || !f.path.empty())) files[key] = &f;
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
                    const std::string& output_dir, const std::string& staging_dir, int level,
                    BundleSpool* spool, std::stop_token stop) {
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
  const std::string part_ref = "import/parts/" + name + ".zip";
  Status created = CreateTracksDatabase(db_path, songs.size(), [&](size_t i, SongRecord& rec) {
    FillRecord(rec, *songs[i].song, folders[i], part_ref, level);
  });
  if (!created.ok()) return Error::Wrap("failed to create sqlite database", created.error());
  const ScopedFd db(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC));
  const int db_fd = db.get();
  if (db_fd < 0) {
    return Error::Wrap("failed to read sqlite database",
                       Error::Wrap("open " + db_path, Error::FromErrno(errno)));
  }
  struct stat db_stat {};
  if (::fstat(db_fd, &db_stat) != 0) {
    return Error::Wrap("failed to read sqlite database",
                       Error::Wrap("stat " + db_path, Error::FromErrno(errno)));
  }

  // The part takes shape under a hidden temporary name beside its final one.
  auto created_tmp = CreateHiddenPartFile(output_dir, name);
  if (!created_tmp.ok()) {
    return Error::Wrap("failed to create output zip",
                       Error::Wrap("open " + final_path, created_tmp.error()));
  }
  // (Not a structured binding: clang 14 cannot capture one in the lambda below.)
  const int fd = created_tmp->first;
  const std::string tmp_path = std::move(created_tmp->second);
  auto discard = [&](Error e) -> Status {
    ::unlink(tmp_path.c_str());
    return e;
  };
  if (Status s = WriteEntries(fd, name, db_fd, static_cast<uint64_t>(db_stat.st_size), db_path,
                              songs, folders, staging_dir, level, spool, stop);
      !s.ok()) {
    ::close(fd);
    return discard(s.error());
  }
  // Make the part durable before it gets its final name.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return discard(Error::Wrap("failed to close output file", Error::FromErrno(e)));
  }
  if (::close(fd) != 0) {
    return discard(Error::Wrap("failed to close output file", Error::FromErrno(errno)));
  }
  if (stop.stop_requested()) return discard(kErrPackingStopped);
  if (Status s = RenameNoReplace(tmp_path, final_path); !s.ok()) {
    return discard(Error::Wrap("failed to close output file", s.error()));
  }
  (void)FsyncDirectory(output_dir);
  return OkStatus();
}

}  // namespace marlin
