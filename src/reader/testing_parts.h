// Test helper of the reader tests: songs with files on disk, packed into real parts by the pack
// pipeline, and the payload each file of a song has inside a part.
#ifndef MARLIN_READER_TESTING_PARTS_H_
#define MARLIN_READER_TESTING_PARTS_H_

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "platform/files.h"
#include "packer/bundle.h"
#include "packer/pipeline.h"
#include "parser/song_metadata.h"
#include "prepack/prepack.h"

namespace marlin::testing {

// The bytes of a string.
// The CRC-32 of `b`, as ZIP and xz use it.
inline uint32_t Crc(ByteView b) {
  return static_cast<uint32_t>(::crc32(0, b.data(), static_cast<uInt>(b.size())));
}

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bytes that no compressor shrinks, the same for the same seed.
inline Bytes NoiseBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (uint8_t& c : b) c = static_cast<uint8_t>(rng() >> 24);
  return b;
}

// One file of a test song: its name and its bytes.
struct TestFile {
  std::string name;
  Bytes data;
};

// A song of `files`, written below `dir`/src/`code`/.
inline SongMetadata MakeSong(const std::string& dir, const std::string& code,
                             const std::vector<TestFile>& files, const std::string& sub_type) {
  SongMetadata s;
  s.code = code;
  s.title = code + " title";
  s.artist = "artist of " + code;
  s.type = sub_type == "MP3" ? "AUDIO" : "MIDI";
  s.sub_type = sub_type;
  const std::string folder = dir + "/src/" + code;
  std::filesystem::create_directories(ToFsPath(folder));
  for (const TestFile& f : files) {
    SongFileSource source;
    source.name = f.name;
    source.path = folder + "/" + f.name;
    source.size = static_cast<int64_t>(f.data.size());
    (void)WriteFileBytes(source.path, f.data);
    s.files.push_back(source);
    s.total_size += source.size;
  }
  s.file_name = files.empty() ? "" : files[0].name;
  return s;
}

// Packs `songs` into parts in `out` with one worker; returns the parts' paths, sorted.
inline Result<std::vector<std::string>> PackTestParts(const std::vector<SongMetadata>& songs,
                                                      const std::string& out, int level,
                                                      int64_t max_part_bytes = 1 << 30) {
  PackOptions options;
  options.output_dir = out;
  options.compress_level = level;
  options.threads = 1;
  options.max_chunk_size_bytes = max_part_bytes;
  if (Status s = PackSongs(songs, options); !s.ok()) return s.error();
  std::vector<std::string> parts;
  for (const auto& e : std::filesystem::directory_iterator(ToFsPath(out))) {
    if (e.path().extension() == ".zip") parts.push_back(FromFsPath(e.path()));
  }
  std::sort(parts.begin(), parts.end());
  return parts;
}

// What a bundle holds for a file of `data` named `name`: its chosen re-encoding for a MIDI,
// lyrics or cursor file, its bytes for any other.
inline Bytes BundledPayload(const std::string& name, const Bytes& data) {
  return IsPrepackTarget(name) ? ChoosePreprocessedBytes(name, data).payload : data;
}

}  // namespace marlin::testing

#endif  // MARLIN_READER_TESTING_PARTS_H_
