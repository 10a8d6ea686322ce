// One song group found by the scan: the song key and the paths of the song's files. The data
// fields are honoured when present (a caller may hold a file's bytes already); the scan itself
// fills only the key and the paths.
#ifndef MARLIN_SCANNER_SONG_SOURCE_H_
#define MARLIN_SCANNER_SONG_SOURCE_H_

#include <string>

#include "base/bytes.h"

namespace marlin {

struct SongSourceFiles {
  std::string base_name;  // the song key
  std::string mid_path, lyr_path, cur_path, kar_path, mp3_path;
  Bytes mid_data, lyr_data, cur_data, kar_data, mp3_data;
};

}  // namespace marlin

#endif  // MARLIN_SCANNER_SONG_SOURCE_H_
