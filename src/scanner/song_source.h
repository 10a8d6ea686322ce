// One song group found by the scan: the song key and the paths of the song's files (empty when
// the group has no such file).
#ifndef MARLIN_SCANNER_SONG_SOURCE_H_
#define MARLIN_SCANNER_SONG_SOURCE_H_

#include <string>

namespace marlin {

struct SongSourceFiles {
  std::string base_name;  // the song key
  std::string mid_path, lyr_path, cur_path, kar_path, mp3_path;
};

}  // namespace marlin

#endif  // MARLIN_SCANNER_SONG_SOURCE_H_
