// Writing one part: a ZIP file holding the part's tracks database, then every song's bundle (or,
// at level 0, its raw files). The part is written under a temporary name in the output folder
// and renamed to part_<n>_<stamp>.zip only once it is complete and on disk, so an importer never
// sees a truncated part under a final name.
//
// A part is planned before it is written: PartPlan builds its tracks database and works out the
// exact size of the ZIP file that will hold it and the songs' entries, so that a caller can keep
// every part within a size limit before any of it is written.
#ifndef MARLIN_PACKER_PART_WRITER_H_
#define MARLIN_PACKER_PART_WRITER_H_

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "parser/song_metadata.h"
#include "platform/files.h"

namespace marlin {

// The entries a song adds to a part, as the part's size depends on them: how many, how many of
// them are of 4 GiB - 1 bytes or more (ZIP64 sizes), and the bytes of their names when the song's
// folder in the part is FallbackSongCode, before any suffix that PartEntryNames adds.
struct SongEntries {
  uint32_t count = 0;
  uint32_t zip64 = 0;
  int64_t name_bytes = 0;
};

// One song of a part, as little as writing the part needs besides the song itself: a part may
// hold tens of thousands of songs, and anything kept per song grows memory with them.
struct PartSong {
  // The song, in the caller's list (which outlives the packing call).
  const SongMetadata* song = nullptr;
  int idx = 0;              // position of the song in the input list, from 0
  uint32_t bundle_tag = 0;  // level 1 and above: staged at StagedBundlePath(staging, *song, tag)
  // Level 1 and above: where the bundle is in the part's BundleSpool, or -1 when it is staged as
  // a file of its own (see bundle_tag).
  int64_t spool_offset = -1;
  int64_t payload_size = 0;  // the bundle's size, or at level 0 the song's raw files' size
  uint32_t bundle_crc = 0;   // a staged bundle's CRC-32 (BundleFile::crc)
  // Its entries in the part (BundleEntries, or RawFilesSize's at level 0).
  SongEntries entries;
};

// The bundles of the open part that were built in memory, appended in arrival order to one file
// in the staging folder: a song costs no file of its own on the way into its part. Emptied once
// the part is written.
class BundleSpool {
 public:
  // Creates the spool file in `staging_dir`.
  static Result<BundleSpool> Create(const std::string& staging_dir);
  BundleSpool(BundleSpool&& other) noexcept = default;
  BundleSpool& operator=(BundleSpool&&) = delete;
  BundleSpool(const BundleSpool&) = delete;

  // Appends `bundle` and returns its offset in the spool.
  Result<int64_t> Append(ByteView bundle);
  // Reads the bundle at [offset, offset + size), which must have been appended and not
  // released. Reads in large pieces, so that the bundles of a part, read in the order they were
  // appended, cost few reads. The view lasts until the next call.
  Result<ByteView> Read(int64_t offset, int64_t size);
  // Gives the disk space of the spool before `offset` back to the file system, in large steps,
  // where it can punch holes in a file: copying a part's bundles out of the spool then needs
  // little more room than the part itself. Those bytes cannot be read any more.
  void Release(int64_t offset);
  // Empties the spool for the next part.
  Status Clear();
  // Empties the spool but for the bundles from `offset` on (songs that go on to the next part),
  // which move to its start: a bundle at offset o is then at o - offset. `offset` must not be
  // before bytes given back by Release.
  Status KeepFrom(int64_t offset);
  const std::string& path() const { return path_; }
  // Closes the spool file, whose bundles are then gone: a folder that holds an open file cannot be
  // removed everywhere (Windows).
  void Close() { (void)fd_.Close(); }

 private:
  BundleSpool(ScopedFd fd, std::string path);
  Status Flush();

  ScopedFd fd_;
  std::string path_;
  int64_t size_ = 0;     // bytes appended, in the file or in `pending_`
  Bytes pending_;        // appended, not yet written to the file
  int64_t read_at_ = 0;  // the offset of `read_` in the spool
  Bytes read_;
  int64_t released_ = 0;  // bytes before this offset may be holes
};

// What a part holds for each song: one .nkm bundle (levels 1 to 22), or the song's raw files
// (level 0). The one place the level decides it.
enum class PayloadKind { kBundle, kRawFiles };
inline PayloadKind PayloadKindForLevel(int level) {
  return level > 0 ? PayloadKind::kBundle : PayloadKind::kRawFiles;
}

// "part_<part>_<pack_ms>"
std::string PartName(int part, int64_t pack_ms);

// A song's files as a level-0 part holds them, by file key in key order: each key once, a later
// file with the same key replacing an earlier one; files without a key, data or path left out.
std::map<std::string, const SongFileSource*> RawFilesByKey(const SongMetadata& song);

// The folder of a part that holds the songs' entries, and the ending of a bundle's entry.
inline constexpr std::string_view kPartSongsFolder = "songs/";
inline constexpr std::string_view kBundleExtension = ".nkm";

// The name of each song's entry in a part ("songs/<name>.nkm", or the folder "songs/<name>/" at
// level 0), in the order of `songs`: FallbackSongCode, made unique within the part. Songs whose
// names collide all get "~<8 hex digits>" from their first file's path, which does not depend
// on the order in which songs arrive, and "~2", "~3", ... after that if they still collide.
std::vector<std::string> PartEntryNames(const std::vector<PartSong>& songs);

// The entry of a bundle of `bundle_size` bytes for `song` (one entry, "songs/<name>.nkm").
SongEntries BundleEntries(const SongMetadata& song, int64_t bundle_size);

// The name of the level-0 entry of the file with key `key` in the song folder `folder`:
// "songs/<folder>/<key>".
std::string RawFileEntryName(std::string_view folder, std::string_view key);

// The bytes a song's entries take in a part whose folder names carry no suffix and whose entries
// all start before 4 GiB - 1: local headers, data, data descriptors and central directory
// headers.
int64_t SongZipBytes(const PartSong& song);

// What a song adds to the size of its part, estimated cheaply: its entries exactly as
// SongZipBytes counts them, and its catalogue row as it usually deflates. Not a bound: a row of
// text that does not compress takes more; PartPlan gives the exact size.
int64_t EstimateSongPartBytes(const PartSong& song, PayloadKind kind);

// A rough size of a part that holds no song yet: its empty catalogue (about 400 bytes deflated)
// and the ZIP records around it.
inline constexpr int64_t kEmptyPartEstimate = 1024;

// Part `part` of `songs` (in arrival order), planned: its tracks database, built in
// `staging_dir` and kept open (the file itself is removed at once), its songs' entry names, and
// the size its ZIP file will have. Move-only.
//
// The size is worked out rather than bounded. Around the entries' data, every byte of the ZIP
// file follows from the entry names and sizes (see zip_writer.h). The catalogue is the one part
// whose size cannot be known from its rows: SQLite's page layout and Deflate's output have no
// tight bound per row. So the database is built here, compressed once as ZipWriter compresses it
// (into a ZIP file written to nowhere) to count its bytes, and that same database, not one built
// again (its rows hold the time they were written), is what WritePartZip copies into the part.
class PartPlan {
 public:
  // Builds the database of `songs` and works out the part's size. Errors: "failed to create
  // sqlite database: ...", "failed to read sqlite database: ...", or the failure to measure the
  // database's compressed entry ("failed to write sqlite database entry: ...").
  static Result<PartPlan> Make(int part, int64_t pack_ms, const std::vector<PartSong>& songs,
                               const std::string& staging_dir, PayloadKind kind);

  // The songs it was made for.
  size_t songs() const { return folders_.size(); }
  // The size of the part's ZIP file, exactly, as long as the compressed catalogue is under
  // 4 GiB - 1 bytes and no level-0 song with several files has its entries on both sides of
  // 4 GiB - 1 in the file; otherwise at most a few bytes more per such song, never less.
  int64_t bytes() const { return bytes_; }
  // "part_<part>_<pack_ms>"
  const std::string& name() const { return name_; }

 private:
  friend Status WritePartZip(const PartPlan& plan, const std::vector<PartSong>& songs,
                             const std::string& output_dir, const std::string& staging_dir,
                             BundleSpool* spool, std::stop_token stop, size_t* unreadable);
  PartPlan() = default;

  std::string name_;
  PayloadKind kind_ = PayloadKind::kBundle;
  std::vector<std::string> folders_;  // PartEntryNames of the songs
  ScopedFd db_fd_;                    // the database, read from the start for each use
  std::string db_path_;               // where it was built, for messages
  uint64_t db_size_ = 0;
  int64_t bytes_ = 0;
};

// Writes the part that `plan` was made for, of `songs` (the same list), into `output_dir`, their
// bundles taken from `spool` (which may be null when no song is in it) or from `staging_dir`. At
// level 0 each song's files are streamed from disk, exactly the bytes they held when the song was
// sized. Deletes each staged bundle once it is copied. The part is created with mode 0666 less
// the umask, like any other file, and never replaces an existing file: a name that is taken fails
// the part. On failure nothing of this part is left. A triggered `stop` abandons the part between
// entries with kErrPackingStopped. At level 0 a song's files are read only here: one that cannot
// be read, or whose files do not hold the bytes the song was sized with, fails the part with
// kErrSongFilesUnreadable and the song's position in `songs` in `*unreadable` (when given), so
// that the caller can plan and write the part again without it. The file written has the size
// plan.bytes() gives.
Status WritePartZip(const PartPlan& plan, const std::vector<PartSong>& songs,
                    const std::string& output_dir, const std::string& staging_dir,
                    BundleSpool* spool, std::stop_token stop = {}, size_t* unreadable = nullptr);

}  // namespace marlin

#endif  // MARLIN_PACKER_PART_WRITER_H_
