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

// The tracks row of `s`, overwriting every field of `rec`.
void FillRecord(SongRecord& rec, const SongMetadata& s, const std::string& part_ref, int level) {
  rec.Mode = "import_zip_tracks";
  rec.Type = s.Type;
  rec.SubType = level > 0 ? "NKM" : s.SubType;
  rec.Title = s.Title;
  rec.Artist = s.Artist;
  rec.Code = s.Code;
  rec.LyricTitle = s.LyricTitle;
  rec.FileName = s.FileName;
  rec.Key = s.Key;
  rec.Paths.clear();
  const std::string folder = fallbackSongCode(s);
  if (level > 0) {
    rec.Paths.push_back(part_ref + "|songs/" + folder + ".nkm");
  } else {
    for (const SongFileSource& f : s.Files) {
      rec.Paths.push_back(part_ref + "|songs/" + folder + "|" + songFileKey(f));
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
  if (Status s = copyFileIntoZipEntry(zip, db_fd, db_path, &read_failed); !s.ok()) {
    return Error::Wrap(
        read_failed ? "failed to read sqlite database" : "failed to write sqlite database entry",
        s.error());
  }
  return OkStatus();
}

// Writes the entries of the part into `fd`.
Status WriteEntries(int fd, const std::string& name, int db_fd, uint64_t db_size,
                    const std::string& db_path, const std::vector<partSong>& songs,
                    const std::string& staging_dir, int level, std::stop_token stop) {
  ZipWriter zip(fd);
  if (Status s = WriteDatabaseEntry(zip, name + ".db", db_fd, db_size, db_path); !s.ok()) {
    return s;
  }
  for (const partSong& p : songs) {
    if (stop.stop_requested()) return kErrPackingStopped;
    const std::string folder = fallbackSongCode(*p.song);
    if (level > 0) {
      const std::string bundle = stagedBundlePath(staging_dir, *p.song, p.bundleTag);
      Status s = writeStoredZipFileEntry(zip, "songs/" + folder + ".nkm", bundle);
      if (!s.ok()) {
        return Error::Wrap(fmt::format("failed to write bundle {} ({})", p.idx + 1, p.song->Code),
                           s.error());
      }
      (void)::unlink(bundle.c_str());
    } else {
      for (const auto& [key, bytes] : *p.files) {
        if (Status s = writeStoredZipEntry(zip, "songs/" + folder + "/" + key, bytes); !s.ok()) {
          return Error::Wrap(fmt::format("failed to write file {} for {}", key, p.song->Code),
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

Status writePartZip(int part, const std::vector<partSong>& songs, int64_t pack_ms,
                    const std::string& output_dir, const std::string& staging_dir, int level,
                    std::stop_token stop) {
  if (songs.empty()) return OkStatus();
  const std::string name = partName(part, pack_ms);
  const std::string final_path = output_dir + "/" + name + ".zip";

  auto tmp = TempDir::Create("", "marlin-bundler-");
  if (!tmp.ok()) return Error::Wrap("failed to create temp directory", tmp.error());
  const std::string db_path = tmp->path() + "/" + name + ".db";
  const std::string part_ref = "import/parts/" + name + ".zip";
  Status created = CreateTracksDatabase(db_path, songs.size(), [&](size_t i, SongRecord& rec) {
    FillRecord(rec, *songs[i].song, part_ref, level);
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
  if (Status s = WriteEntries(fd, name, db_fd, static_cast<uint64_t>(db_stat.st_size), db_path,
                              songs, staging_dir, level, stop);
      !s.ok()) {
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
