// One song group found by the scan: the song key and the paths of the song's files. The data
// fields are honoured when present (a caller may hold a file's bytes already); the scan itself
// fills only the key and the paths.
#ifndef MARLIN_SCANNER_SONG_SOURCE_H_
#define MARLIN_SCANNER_SONG_SOURCE_H_

#include <string>

#include "base/bytes.h"

namespace marlin {

struct SongSourceFiles {
  std::string BaseName;  // the song key
  std::string MidPath, LyrPath, CurPath, KarPath, Mp3Path;
  Bytes MidData, LyrData, CurData, KarData, Mp3Data;
};

}  // namespace marlin

#endif  // MARLIN_SCANNER_SONG_SOURCE_H_
