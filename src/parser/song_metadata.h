// A validated song: the texts of its catalogue row and the files that go into its bundle.
#ifndef MARLIN_PARSER_SONG_METADATA_H_
#define MARLIN_PARSER_SONG_METADATA_H_

#include <cstdint>
#include <string>
#include <vector>

namespace marlin {

// One file of a song, read from `path` when the song is packed.
struct SongFileSource {
  std::string name;  // file-name key; also the entry name inside the bundle
  std::string path;
  int64_t size = 0;  // the file's size at validation time (0 if unknown)
};

struct SongMetadata {
  std::string code;  // the song key
  std::string title;
  std::string artist;
  std::string key;
  std::string lyric_title;
  std::string file_name;
  std::string type;                   // "MIDI" or "AUDIO"
  std::string sub_type;               // "NCN", "KAR", "KMID" or "MP3"
  std::vector<SongFileSource> files;  // in bundle order
  int64_t total_size = 0;
};

}  // namespace marlin

#endif  // MARLIN_PARSER_SONG_METADATA_H_
