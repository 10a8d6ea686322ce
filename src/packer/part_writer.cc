#include "packer/part_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_util.h"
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

std::vector<SongRecord> BuildRecords(const std::vector<songResult>& results,
                                     const std::string& part_ref, int level) {
  std::vector<SongRecord> records;
  records.reserve(results.size());
  for (const songResult& r : results) {
    const SongMetadata& s = *r.song;
    SongRecord rec;
    rec.Mode = "import_zip_tracks";
    rec.Type = s.Type;
    rec.SubType = level > 0 ? "NKM" : s.SubType;
    rec.Title = s.Title;
    rec.Artist = s.Artist;
    rec.Code = s.Code;
    rec.LyricTitle = s.LyricTitle;
    rec.FileName = s.FileName;
    rec.Key = s.Key;
    const std::string folder = fallbackSongCode(s);
    if (level > 0) {
      rec.Paths.push_back(part_ref + "|songs/" + folder + ".nkm");
    } else {
      for (const SongFileSource& f : s.Files) {
        rec.Paths.push_back(part_ref + "|songs/" + folder + "|" + songFileKey(f));
      }
    }
    records.push_back(std::move(rec));
  }
  return records;
}

// Writes the entries of the part into `fd`.
Status WriteEntries(int fd, const std::string& name, ByteView db,
                    const std::vector<songResult>& results, int level, std::stop_token stop) {
  ZipWriter zip(fd);
  if (Status s = writeDeflatedZipEntry(zip, name + ".db", db); !s.ok()) {
    return Error::Wrap("failed to write sqlite database entry", s.error());
  }
  for (const songResult& r : results) {
    if (stop.stop_requested()) return kErrPackingStopped;
    const std::string folder = fallbackSongCode(*r.song);
    if (level > 0) {
      Status s = writeStoredZipFileEntry(zip, "songs/" + folder + ".nkm", r.bundlePath);
      if (!s.ok()) {
        return Error::Wrap(fmt::format("failed to write bundle {} ({})", r.idx + 1, r.song->Code),
                           s.error());
      }
      (void)::unlink(r.bundlePath.c_str());
    } else {
      for (const auto& [key, bytes] : r.filesData) {
        if (Status s = writeStoredZipEntry(zip, "songs/" + folder + "/" + key, bytes); !s.ok()) {
          return Error::Wrap(fmt::format("failed to write file {} for {}", key, r.song->Code),
                             s.error());
        }
      }
    }
  }
  if (Status s = zip.Close(); !s.ok()) return Error::Wrap("failed to close output zip", s.error());
  return OkStatus();
}

}  // namespace

std::string partName(int part, int64_t pack_ms) { return fmt::format("part_{}_{}", part, pack_ms); }

Status writePartZip(int part, const std::vector<songResult>& results, int64_t pack_ms,
                    const std::string& output_dir, int level, std::stop_token stop) {
  if (results.empty()) return OkStatus();
  const std::string name = partName(part, pack_ms);
  const std::string final_path = output_dir + "/" + name + ".zip";

  auto tmp = TempDir::Create("", "marlin-bundler-");
  if (!tmp.ok()) return Error::Wrap("failed to create temp directory", tmp.error());
  const std::string db_path = tmp->path() + "/" + name + ".db";
  const auto records = BuildRecords(results, "import/parts/" + name + ".zip", level);
  if (Status s = CreateTracksDatabase(db_path, records); !s.ok()) {
    return Error::Wrap("failed to create sqlite database", s.error());
  }
  auto db = ReadFileBytes(db_path);
  if (!db.ok()) return Error::Wrap("failed to read sqlite database", db.error());

  // The part takes shape under a hidden temporary name beside its final one.
  std::string tmp_path = output_dir + "/." + name + ".zip.XXXXXX";
  const int fd = ::mkostemp(tmp_path.data(), O_CLOEXEC);
  if (fd < 0) {
    return Error::Wrap("failed to create output zip",
                       Error::Wrap("open " + final_path, Error::FromErrno(errno)));
  }
  auto discard = [&](Error e) -> Status {
    ::unlink(tmp_path.c_str());
    return e;
  };
  if (Status s = WriteEntries(fd, name, *db, results, level, stop); !s.ok()) {
    ::close(fd);
    return discard(s.error());
  }
  // Make the part durable before it gets its final name.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return discard(Error::Wrap("failed to close output file", Error::FromErrno(e)));
  }
  if (::close(fd) != 0) {
    return discard(Error::Wrap("failed to close output file", Error::FromErrno(errno)));
  }
  if (stop.stop_requested()) return discard(kErrPackingStopped);
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    return discard(Error::Wrap("failed to close output file",
                               Error::Wrap("rename " + final_path, Error::FromErrno(errno))));
  }
  (void)FsyncDirectory(output_dir);
  return OkStatus();
}

}  // namespace marlin
