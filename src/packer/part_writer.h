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
#include "parser/song_metadata.h"

namespace marlin {

// One song of a part, as little as writing the part needs besides the song itself: a part may
// hold tens of thousands of songs, and anything kept per song grows memory with them.
struct partSong {
  // The song, in the caller's list (which outlives the packing call).
  const SongMetadata* song = nullptr;
  int idx = 0;             // position of the song in the input list, from 0
  uint32_t bundleTag = 0;  // level 1 and above: staged at stagedBundlePath(staging, *song, tag)
};

// "part_<part>_<pack_ms>"
std::string partName(int part, int64_t pack_ms);

// A song's files as a level-0 part holds them, by file key in key order: each key once, a later
// file with the same key replacing an earlier one; files without a key, data or path left out.
std::map<std::string, const SongFileSource*> rawFilesByKey(const SongMetadata& song);

// The name of each song's entry in a part ("songs/<name>.nkm", or the folder "songs/<name>/" at
// level 0), in the order of `songs`: fallbackSongCode, made unique within the part. Songs whose
// names collide all get "~<8 hex digits>" from their first file's path, which does not depend
// on the order in which songs arrive, and "~2", "~3", ... after that if they still collide.
std::vector<std::string> partEntryNames(const std::vector<partSong>& songs);

// Writes part `part` of `songs` (in arrival order) into `output_dir`, their bundles taken from
// `staging_dir`, where the part's tracks database is built too. At level 0 each song's files are
// streamed from disk. Deletes each staged bundle once it is copied. The part is created with mode
// 0666 less the umask, like any other file, and never replaces an existing file: a name that is
// taken fails the part. On failure nothing of this part is left. A triggered `stop` abandons the
// part between entries with kErrPackingStopped.
Status writePartZip(int part, const std::vector<partSong>& songs, int64_t pack_ms,
                    const std::string& output_dir, const std::string& staging_dir, int level,
                    std::stop_token stop = {});

}  // namespace marlin

#endif  // MARLIN_PACKER_PART_WRITER_H_
