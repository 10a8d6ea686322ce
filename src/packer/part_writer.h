// Writing one part: a ZIP file holding the part's tracks database, then every song's bundle (or,
// at level 0, its raw files). The part is written under a temporary name in the output folder
// and renamed to part_<n>_<stamp>.zip only once it is complete and on disk, so an importer never
// sees a truncated part under a final name.
#ifndef MARLIN_PACKER_PART_WRITER_H_
#define MARLIN_PACKER_PART_WRITER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "parser/song_metadata.h"

namespace marlin {

// The outcome of one packing job.
struct songResult {
  int idx = 0;  // position of the song in the input list, from 0
  // The song, in the caller's list (which outlives the packing call): a part may hold tens of
  // thousands of results, and a copy of each song's metadata would grow memory with them.
  const SongMetadata* song = nullptr;
  std::string bundlePath;  // staged bundle (level 1 and above)
  int64_t bundleSize = 0;
  std::map<std::string, Bytes> filesData;  // raw files by file key (level 0)
  std::optional<Error> err;
};

// "part_<part>_<pack_ms>"
std::string partName(int part, int64_t pack_ms);

// Writes part `part` of `results` (successful ones, in arrival order) into `output_dir`. Deletes
// each staged bundle once it is copied. On failure nothing of this part is left. A triggered
// `stop` abandons the part between entries with kErrPackingStopped.
Status writePartZip(int part, const std::vector<songResult>& results, int64_t pack_ms,
                    const std::string& output_dir, int level, std::stop_token stop = {});

}  // namespace marlin

#endif  // MARLIN_PACKER_PART_WRITER_H_
