// Writing one part: a ZIP file holding the part's tracks database, then every song's bundle (or,
// at level 0, its raw files). The part is written under a temporary name in the output folder
// and renamed to part_<n>_<stamp>.zip only once it is complete and on disk, so an importer never
// sees a truncated part under a final name.
#ifndef MARLIN_PACKER_PART_WRITER_H_
#define MARLIN_PACKER_PART_WRITER_H_

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file_util.h"
#include "parser/song_metadata.h"

namespace marlin {

// One song of a part, as little as writing the part needs besides the song itself: a part may
// hold tens of thousands of songs, and anything kept per song grows memory with them.
struct PartSong {
  // The song, in the caller's list (which outlives the packing call).
  const SongMetadata* song = nullptr;
  int idx = 0;             // position of the song in the input list, from 0
  uint32_t bundle_tag = 0;  // level 1 and above: staged at StagedBundlePath(staging, *song, tag)
  // Level 1 and above: where the bundle is in the part's BundleSpool, or -1 when it is staged as
  // a file of its own (see bundle_tag).
  int64_t spool_offset = -1;
  int64_t payload_size = 0;  // the bundle's size, or at level 0 the song's raw files' size
  uint32_t bundle_crc = 0;   // a staged bundle's CRC-32 (BundleFile::crc)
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
  const std::string& path() const { return path_; }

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

// The folder of a part that holds the songs' entries.
inline constexpr std::string_view kPartSongsFolder = "songs/";

// The name of each song's entry in a part ("songs/<name>.nkm", or the folder "songs/<name>/" at
// level 0), in the order of `songs`: FallbackSongCode, made unique within the part. Songs whose
// names collide all get "~<8 hex digits>" from their first file's path, which does not depend
// on the order in which songs arrive, and "~2", "~3", ... after that if they still collide.
std::vector<std::string> PartEntryNames(const std::vector<PartSong>& songs);

// Writes part `part` of `songs` (in arrival order) into `output_dir`, their bundles taken from
// `spool` (which may be null when no song is in it) or from `staging_dir`, where the part's
// tracks database is built too. At level 0 each song's files are streamed from disk. Deletes
// each staged bundle once it is copied. The part is created with mode
// 0666 less the umask, like any other file, and never replaces an existing file: a name that is
// taken fails the part. On failure nothing of this part is left. A triggered `stop` abandons the
// part between entries with kErrPackingStopped. At level 0 a song's files are read only here: one
// that cannot be read fails the part with kErrSongFilesUnreadable and the song's position in
// `songs` in `*unreadable` (when given), so that the caller can write the part again without it.
Status WritePartZip(int part, const std::vector<PartSong>& songs, int64_t pack_ms,
                    const std::string& output_dir, const std::string& staging_dir, PayloadKind kind,
                    BundleSpool* spool, std::stop_token stop = {}, size_t* unreadable = nullptr);

}  // namespace marlin

#endif  // MARLIN_PACKER_PART_WRITER_H_
