// A validated song: the texts of its catalogue row and the files that go into its bundle.
#ifndef MARLIN_PARSER_SONG_METADATA_H_
#define MARLIN_PARSER_SONG_METADATA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace marlin {

// One file of a song. Held in memory when `Data` is non-empty, otherwise read from `Path` when
// the song is packed.
struct SongFileSource {
  std::string Name;  // file-name key; also the entry name inside the bundle
  std::string Path;
  Bytes Data;
  int64_t Size = 0;  // length of Data, or the file's size at validation time (0 if unknown)
};

struct SongMetadata {
  std::string Code;  // the song key
  std::string Title;
  std::string Artist;
  std::string Key;
  std::string LyricTitle;
  std::string FileName;
  std::string Type;     // "MIDI" or "AUDIO"
  std::string SubType;  // "NCN", "KAR", "KMID" or "MP3"
  std::vector<SongFileSource> Files;  // in bundle order
  int64_t TotalSize = 0;
};

}  // namespace marlin

#endif  // MARLIN_PARSER_SONG_METADATA_H_
