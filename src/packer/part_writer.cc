#include "packer/part_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "base/zip_format.h"
#include "database/tracks_db.h"
#include "packer/bundle.h"
#include "packer/zip_writer.h"
#include "platform/files.h"

namespace marlin {
namespace {

// The pieces in which a level-0 song's files are copied into the part.
constexpr size_t kRawCopyChunk = 256 * 1024;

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
  const std::string entry = fmt::format("{}{}{}", kPartSongsFolder, folder, kBundleExtension);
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
    if (s.ok()) (void)RemoveFile(staged);
  }
  if (!s.ok()) {
    return Error::Wrap(fmt::format("failed to write bundle {} ({})", p.idx + 1, p.song->code),
                       s.error());
  }
  return OkStatus();
}

// Copies exactly `size` bytes of the open file `fd` (`path`) into the open entry. A file that
// ends sooner or goes on past them has changed since it was sized: kErrSongFilesUnreadable, as is
// a read error.
Status CopyExactlyIntoZipEntry(ZipWriter& zip, int fd, const std::string& path, int64_t size) {
  const auto changed = [&] {
    return SongFilesUnreadable(
        Error(fmt::format("{} changed size while it was read: {} bytes expected", path, size)));
  };
  // One byte more than the file holds, to see its end in the same read.
  Bytes chunk(static_cast<size_t>(std::min<int64_t>(kRawCopyChunk, size + 1)));
  int64_t copied = 0;
  for (;;) {
    const auto want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(chunk.size()), std::max<int64_t>(size - copied, 1)));
    auto n = ReadSome(fd, std::span(chunk).first(want));
    if (!n.ok()) return SongFilesUnreadable(Error::Wrap("read " + path, n.error()));
    if (*n == 0) return copied == size ? OkStatus() : Status(changed());
    if (copied == size) return changed();  // a byte past the size it was sized with
    copied += static_cast<int64_t>(*n);
    if (Status s = zip.Write(ByteView(chunk.data(), *n)); !s.ok()) return s;
  }
}

// The song's raw files as "songs/<folder>/<key>", streamed from disk, each file opened in turn
// (a song may have more files than a process may hold open). They must hold the bytes the song
// was sized with, so that the part has the size it was planned with: files that hold more or
// fewer fail the song with kErrSongFilesUnreadable, as does a file that cannot be read. The other
// errors are the part's.
Status WriteRawFileEntries(ZipWriter& zip, const PartSong& p, const std::string& folder) {
  int64_t total = 0;
  uint32_t zip64 = 0;
  const auto changed = [&] {
    return SongFilesUnreadable(Error(fmt::format(
        "its files changed size after it was sized: {} bytes expected", p.payload_size)));
  };
  for (const auto& [key, file] : RawFilesByKey(*p.song)) {
    int64_t size = 0;
    auto opened = OpenRegularFile(file->path, &size);
    if (!opened.ok()) return SongFilesUnreadable(opened.error());
    total += size;
    zip64 += static_cast<uint64_t>(size) >= kMax32 ? 1 : 0;
    if (total > p.payload_size) return changed();
    Status s = zip.CreateEntry(RawFileEntryName(folder, key), ZipMethod::kStore,
                               static_cast<uint64_t>(size));
    if (s.ok()) s = CopyExactlyIntoZipEntry(zip, opened->get(), file->path, size);
    if (!s.ok() && s.error().Is(kErrSongFilesUnreadable)) return s;
    if (!s.ok()) {
      return Error::Wrap(fmt::format("failed to write file {} for {}", key, p.song->code),
                         s.error());
    }
  }
  if (total != p.payload_size || zip64 != p.entries.zip64) return changed();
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
    if (written - started_ < kStep) return;
    // Only a hint: the fsync that makes the part durable does not rely on it.
    StartWriteBack(fd_, static_cast<int64_t>(started_), static_cast<int64_t>(written - started_));
    started_ = written;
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
  if (Status s = SeekTo(db_fd, 0); !s.ok()) {
    return Error::Wrap("failed to read sqlite database", Error::Wrap("seek " + db_path, s.error()));
  }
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
    auto created = CreateFile(path, CreateMode::kExclusive);
    if (created.ok()) return HiddenPart{std::move(created).value(), std::move(path)};
    last_errno = created.error().sys_errno();
  }
  return Error::FromErrno(last_errno);
}

// The bytes of a ZIP file that holds only the database entry (its local header, data and
// descriptor, its central directory header and the end record), written for nothing but the
// count: the database's compressed size is known only once it has been compressed.
Result<uint64_t> DatabaseOnlyZipBytes(const std::string& name, int db_fd, uint64_t db_size,
                                      const std::string& db_path) {
  auto sink = OpenNullDevice();
  if (!sink.ok()) return Error::Wrap("failed to write sqlite database entry", sink.error());
  ZipWriter zip(sink->get());
  if (Status s = WriteDatabaseEntry(zip, name + ".db", db_fd, db_size, db_path); !s.ok()) {
    return s.error();
  }
  if (Status s = zip.Close(); !s.ok()) {
    return Error::Wrap("failed to write sqlite database entry", s.error());
  }
  return zip.written();
}

// The size of a part's ZIP file, laid out as ZipWriter writes it (see zip_writer.h): the
// database entry first, then every song's Store entries, whose sizes are known when they are
// created (so an entry of 4 GiB - 1 bytes or more has a ZIP64 local header and a 24-byte
// descriptor), then the central directory and the end records.
//
// `db_zip_bytes` is DatabaseOnlyZipBytes. Below 4 GiB - 1 that file has no ZIP64 record: it is
// the database's local header, data and descriptor, its 46-byte central directory header with the
// name, and the 22-byte end record, so the database entry's part of the file is known exactly.
// Past that it holds ZIP64 records too, which are then counted as part of the database entry:
// more bytes than the part has, never fewer.
int64_t PartZipBytes(uint64_t db_zip_bytes, size_t db_name_size, const std::vector<PartSong>& songs,
                     const std::vector<size_t>& suffixes) {
  constexpr uint64_t kLocalAndDescriptor = 30 + 16;  // fixed fields of both
  constexpr uint64_t kCentral = 46;
  constexpr uint64_t kEnd = 22;
  constexpr uint64_t kZip64End = 56 + 20;        // the ZIP64 end record and its locator
  constexpr uint64_t kZip64LocalExtra = 20 + 8;  // the extra field, and 8 more in the descriptor
  constexpr uint64_t kZip64SizesCentral = 4 + 16;
  // An entry whose local header starts at 4 GiB - 1 or later has its offset in its central
  // header's ZIP64 field: 8 bytes, and the field's own 4 unless its sizes are there already.
  constexpr uint64_t kZip64OffsetCentral = 4 + 8;

  uint64_t before_directory = db_zip_bytes - kEnd - kCentral - db_name_size;
  uint64_t directory = kCentral + db_name_size;
  uint64_t count = 1;
  for (size_t i = 0; i < songs.size(); ++i) {
    const PartSong& p = songs[i];
    const SongEntries& e = p.entries;
    const uint64_t names = static_cast<uint64_t>(e.name_bytes) + uint64_t{e.count} * suffixes[i];
    const uint64_t local = kLocalAndDescriptor * e.count + names + kZip64LocalExtra * e.zip64 +
                           static_cast<uint64_t>(p.payload_size);
    uint64_t offsets = 0;
    if (before_directory >= kMax32) {
      offsets = kZip64OffsetCentral * e.count - 4 * e.zip64;
    } else if (e.count > 1 && before_directory + local > kMax32) {
      // Only the first entry is known to start below; the others are counted as if past.
      offsets = kZip64OffsetCentral * (e.count - 1);
    }
    before_directory += local;
    directory += kCentral * e.count + names + kZip64SizesCentral * e.zip64 + offsets;
    count += e.count;
  }
  const bool zip64_end = count >= kMax16 || directory >= kMax32 || before_directory >= kMax32;
  return static_cast<int64_t>(before_directory + directory + kEnd + (zip64_end ? kZip64End : 0));
}

// PartEntryNames, with the bytes of the suffix each name got in `*suffixes` when given.
std::vector<std::string> EntryNames(const std::vector<PartSong>& songs,
                                    std::vector<size_t>* suffixes) {
  std::vector<std::string> names;
  names.reserve(songs.size());
  std::unordered_map<std::string, int> count;
  for (const PartSong& p : songs) {
    names.push_back(FallbackSongCode(*p.song));
    ++count[names.back()];
  }
  if (suffixes != nullptr) suffixes->assign(songs.size(), 0);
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
    if (suffixes != nullptr) (*suffixes)[i] = unique.size() - names[i].size();
    names[i] = std::move(unique);
  }
  return names;
}

// Makes the written part durable and gives it its final name, which no existing file may have.
Status PublishPart(HiddenPart& part, const std::string& final_path, std::stop_token stop) {
  // Make the part durable before it gets its final name.
  if (Status s = SyncFile(part.fd.get()); !s.ok()) {
    return Error::Wrap("failed to close output file", s.error());
  }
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
  auto fd = CreateFile(path, CreateMode::kExclusive, /*owner_only=*/true);
  if (!fd.ok()) return Error::Wrap("failed to create bundle spool", fd.error());
  return BundleSpool(std::move(fd).value(), std::move(path));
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
  ReleaseFileRange(fd_.get(), released_, offset - released_);
  released_ = offset;
}

Status BundleSpool::Clear() { return KeepFrom(size_); }

Status BundleSpool::KeepFrom(int64_t offset) {
  if (offset < released_ || offset > size_) {
    return Error(fmt::format("spool offset {} is not between {} and {}", offset, released_, size_));
  }
  if (Status s = Flush(); !s.ok()) return s;
  read_.clear();
  read_at_ = 0;
  // Moved forwards in pieces: each piece is read before anything is written over it, as the bytes
  // only move towards the start.
  Bytes piece;
  for (int64_t done = 0; done < size_ - offset;) {
    piece.resize(static_cast<size_t>(std::min<int64_t>(kSpoolBuffer, size_ - offset - done)));
    size_t got = 0;
    while (got < piece.size()) {
      auto n = ReadSome(fd_.get(), std::span(piece).subspan(got),
                        offset + done + static_cast<int64_t>(got));
      if (!n.ok() || *n == 0) {
        return Error::Wrap(
            "failed to clear bundle spool",
            Error::Wrap("read " + path_, n.ok() ? Error("unexpected end of file") : n.error()));
      }
      got += *n;
    }
    if (Status s = WriteAllAt(fd_.get(), piece, done); !s.ok()) {
      return Error::Wrap("failed to clear bundle spool", Error::Wrap("write " + path_, s.error()));
    }
    done += static_cast<int64_t>(piece.size());
  }
  size_ -= offset;
  released_ = 0;
  Status cut = TruncateFile(fd_.get(), size_);
  if (cut.ok()) cut = SeekTo(fd_.get(), size_);
  if (!cut.ok()) {
    return Error::Wrap("failed to clear bundle spool",
                       Error::Wrap("truncate " + path_, cut.error()));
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
  return EntryNames(songs, nullptr);
}

SongEntries BundleEntries(const SongMetadata& song, int64_t bundle_size) {
  SongEntries e;
  e.count = 1;
  e.zip64 = static_cast<uint64_t>(bundle_size) >= kMax32 ? 1 : 0;
  e.name_bytes = static_cast<int64_t>(kPartSongsFolder.size() + FallbackSongCode(song).size() +
                                      kBundleExtension.size());
  return e;
}

std::string RawFileEntryName(std::string_view folder, std::string_view key) {
  return fmt::format("{}{}/{}", kPartSongsFolder, folder, key);
}

int64_t SongZipBytes(const PartSong& p) {
  // Per entry: a 30-byte local header, a 16-byte descriptor and a 46-byte central header, each
  // header with the name; ZIP64 sizes add 20 bytes to the local header, 8 to the descriptor and
  // 20 to the central header.
  return int64_t{92} * p.entries.count + 2 * p.entries.name_bytes + int64_t{48} * p.entries.zip64 +
         p.payload_size;
}

int64_t EstimateSongPartBytes(const PartSong& p, PayloadKind kind) {
  const SongMetadata& s = *p.song;
  // The row's texts, with its paths: the part's name, the folder, and a file key at level 0.
  constexpr int64_t kPathText = 64;
  int64_t text = static_cast<int64_t>(
      std::string_view(kImportMode).size() + s.type.size() + s.sub_type.size() + s.title.size() +
      s.artist.size() + s.code.size() + s.lyric_title.size() + s.file_name.size() + s.key.size());
  const int64_t folder = static_cast<int64_t>(FallbackSongCode(s).size());
  if (kind == PayloadKind::kBundle) {
    text += kPathText + folder;
  } else {
    for (const SongFileSource& f : s.files) {
      text += kPathText + folder + static_cast<int64_t>(f.name.size());
    }
  }
  // Rows of real songs deflate to about a fifth of their text (the test corpus: 44 bytes a row
  // for 205 bytes of text), their paths and time stamps mostly repeating the rows before; a
  // quarter, and the row's own fixed bytes, is a little above that.
  return SongZipBytes(p) + text / 4 + 24;
}

Result<PartPlan> PartPlan::Make(int part, int64_t pack_ms, const std::vector<PartSong>& songs,
                                const std::string& staging_dir, PayloadKind kind) {
  PartPlan plan;
  plan.name_ = PartName(part, pack_ms);
  plan.kind_ = kind;
  std::vector<size_t> suffixes;
  plan.folders_ = EntryNames(songs, &suffixes);
  // The database is built in the staging folder, the one place a run has to clean, and removed
  // from there at once: the open descriptor keeps it until the plan goes.
  plan.db_path_ = staging_dir + "/" + plan.name_ + ".db";
  const std::string part_ref = "import/parts/" + plan.name_ + ".zip";
  Status created =
      CreateTracksDatabase(plan.db_path_, songs.size(), [&](size_t i, SongRecord& rec) {
        FillRecord(rec, *songs[i].song, plan.folders_[i], part_ref, kind);
      });
  if (!created.ok()) {
    (void)RemoveFile(plan.db_path_);
    return Error::Wrap("failed to create sqlite database", created.error());
  }
  int64_t db_size = 0;
  auto db_fd = OpenRegularFile(plan.db_path_, &db_size);
  (void)RemoveFile(plan.db_path_);
  if (!db_fd.ok()) return Error::Wrap("failed to read sqlite database", db_fd.error());
  plan.db_fd_ = std::move(db_fd).value();
  plan.db_size_ = static_cast<uint64_t>(db_size);
  auto db_zip = DatabaseOnlyZipBytes(plan.name_, plan.db_fd_.get(), plan.db_size_, plan.db_path_);
  if (!db_zip.ok()) return db_zip.error();
  plan.bytes_ = PartZipBytes(*db_zip, plan.name_.size() + 3, songs, suffixes);
  return plan;
}

Status WritePartZip(const PartPlan& plan, const std::vector<PartSong>& songs,
                    const std::string& output_dir, const std::string& staging_dir,
                    BundleSpool* spool, std::stop_token stop, size_t* unreadable) {
  if (songs.empty()) return OkStatus();
  if (songs.size() != plan.songs()) {
    return Error(fmt::format("the plan of {} is for {} songs, not {}", plan.name(), plan.songs(),
                             songs.size()));
  }
  const std::string final_path = output_dir + "/" + plan.name() + ".zip";

  // The part takes shape under a hidden temporary name beside its final one.
  auto hidden = CreateHiddenPartFile(output_dir, plan.name());
  if (!hidden.ok()) {
    return Error::Wrap("failed to create output zip",
                       Error::Wrap("open " + final_path, hidden.error()));
  }
  Status s =
      WriteEntries(hidden->fd.get(), plan.name(), plan.db_fd_.get(), plan.db_size_, plan.db_path_,
                   songs, plan.folders_, staging_dir, plan.kind_, spool, stop, unreadable);
  if (s.ok()) s = PublishPart(*hidden, final_path, stop);
  if (!s.ok()) {
    (void)hidden->fd.Close();
    (void)RemoveFile(hidden->path);
    return s;
  }
  (void)SyncFolder(output_dir);
  return OkStatus();
}

}  // namespace marlin
