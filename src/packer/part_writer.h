// Writing one part: a ZIP file holding the part's tracks database, then every song's bundle (or,
// at level 0, its raw files). The part is written under a temporary name in the output folder
// and renamed to part_<n>_<stamp>.zip only once it is complete and on disk, so an importer never
// sees a truncated part under a final name.
#ifndef MARLIN_PACKER_PART_WRITER_H_
#define MARLIN_PACKER_PART_WRITER_H_

#include <cstdint>
#include <map>
#include <memory>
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
  std::unique_ptr<std::map<std::string, Bytes>> files;  // level 0: raw files by file key
};

// "part_<part>_<pack_ms>"
std::string partName(int part, int64_t pack_ms);

// Writes part `part` of `songs` (in arrival order) into `output_dir`, their bundles taken from
// `staging_dir`. Deletes each staged bundle once it is copied. On failure nothing of this part is
// left. A triggered `stop` abandons the part between entries with kErrPackingStopped.
Status writePartZip(int part, const std::vector<partSong>& songs, int64_t pack_ms,
                    const std::string& output_dir, const std::string& staging_dir, int level,
                    std::stop_token stop = {});

}  // namespace marlin

#endif  // MARLIN_PACKER_PART_WRITER_H_
