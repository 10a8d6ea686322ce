// Test-only MIDI helpers: hex vectors, Standard MIDI File builders, a generator of random but
// well-formed files, the real files of the shared corpus, and events as comparable records: the
// source events of a file, and what the AXM reader (prepack/midi_unpack.h) reads back.
#ifndef MARLIN_TESTS_MIDI_TEST_FILES_H_
#define MARLIN_TESTS_MIDI_TEST_FILES_H_

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "hex.h"
#include "prepack/midi_pack.h"
#include "prepack/midi_unpack.h"

namespace marlin::axm_test {

using ::marlin::testing::Hex;

// One event with its blob copied, so that it outlives the bytes it was read from and compares by
// value.
struct Event {
  uint64_t delta = 0;  // AXM1/AXM2: delta time; AXM3 ordinary block: recomputed delta
  uint8_t opcode = 0;
  uint8_t data1 = 0;
  uint8_t data2 = 0;
  bool has_data2 = false;
  uint8_t meta_type = 0;
  uint8_t system_status = 0;
  Bytes blob;
  bool operator==(const Event&) const = default;
};

using Note = MidiNoteRecord;

struct Track {
  std::vector<Note> notes;    // AXM3 only, in stored order
  std::vector<Event> events;  // AXM1/AXM2 and sources: all events; AXM3: the ordinary ones
};

struct File {
  Bytes header_chunk;
  std::vector<Track> tracks;
  Bytes trailing;
};

inline Event ToEvent(uint64_t delta, const MidiSemanticEvent& e) {
  return Event{
      delta,       e.opcode,    e.data1,         e.data2,
      e.has_data2, e.meta_type, e.system_status, marlin::Bytes(e.blob.begin(), e.blob.end())};
}

inline Track ToTrack(const AxmTrack& t) {
  Track out{t.notes, {}};
  for (const MidiTrackEvent& e : t.events) out.events.push_back(ToEvent(e.delta, e.event));
  return out;
}

inline File ToFile(const AxmPayload& p) {
  File out{Bytes(p.header_chunk.begin(), p.header_chunk.end()),
           {},
           Bytes(p.trailing.begin(), p.trailing.end())};
  for (const AxmTrack& t : p.tracks) out.tracks.push_back(ToTrack(t));
  return out;
}

using ::marlin::testing::Cat;

inline marlin::Bytes Chunk(std::string_view id, const marlin::Bytes& body) {
  marlin::Bytes out(id.begin(), id.end());
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The 14-byte header chunk: length 6, format 1 (0 for one track), `announced` tracks, division 96.
inline marlin::Bytes Header(uint16_t announced) {
  return Chunk("MThd",
               {0x00, static_cast<uint8_t>(announced == 1 ? 0 : 1),
                static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced), 0x00, 0x60});
}

inline marlin::Bytes Smf(const std::vector<marlin::Bytes>& tracks) {
  marlin::Bytes out = Header(static_cast<uint16_t>(tracks.size()));
  for (const auto& t : tracks) Append(out, Chunk("MTrk", t));
  return out;
}

inline marlin::Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return marlin::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::filesystem::path CorpusDir() { return MARLIN_CORPUS_DIR; }

// Every regular file of the MIDI folders of the corpus (valid, malformed and foreign), sorted;
// empty when the corpus is absent.
inline std::vector<std::filesystem::path> CorpusMidiFiles() {
  std::vector<std::filesystem::path> files;
  for (const char* sub : {"midi", "midi/malformed", "kar", "kar/malformed", "non_mthd"}) {
    std::error_code ec;
    const std::filesystem::path dir = CorpusDir() / sub;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Writes `v` as a MIDI variable-length number; `pad` extra leading 0x80 bytes are legal as long as
// the number stays within four bytes.
inline void PutVarLen(marlin::Bytes& out, uint32_t v, int pad = 0) {
  uint8_t groups[4];
  int n = 0;
  do {
    groups[n++] = v & 0x7F;
    v >>= 7;
  } while (v != 0 && n < 4);
  while (pad-- > 0 && n < 4) groups[n++] = 0;
  for (int i = n - 1; i >= 0; --i) out.push_back(groups[i] | (i > 0 ? 0x80 : 0x00));
}

// A random well-formed track: notes that pair up (and some that do not) on a few keys, every
// channel message type with and without running status, meta events, system exclusive, system
// common and real-time messages, deltas from 0 to 0x0FFFFFFF written in one to four bytes.
inline marlin::Bytes RandomTrack(std::mt19937& rng, int events) {
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  marlin::Bytes t;
  uint8_t running = 0;
  for (int i = 0; i < events; ++i) {
    const int d = pick(10);
    const uint32_t delta = d < 5 ? 0 : d < 9 ? pick(200) : pick(0x10000000);
    PutVarLen(t, delta, pick(8) == 0 ? 1 : 0);
    const int kind = pick(20);
    if (kind < 14) {
      static constexpr uint8_t kTypes[] = {0x90, 0x90, 0x90, 0x80, 0x80,
                                           0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
      const uint8_t status = kTypes[pick(10)] | static_cast<uint8_t>(pick(3) == 0 ? pick(16) : 0);
      if (status != running || pick(3) == 0) t.push_back(status);
      running = status;
      t.push_back(static_cast<uint8_t>(0x3C + pick(4)));
      const uint8_t type = status >> 4;
      if (type != 0xC && type != 0xD) {
        t.push_back(type == 0x9 && pick(3) == 0 ? 0 : static_cast<uint8_t>(pick(128)));
      }
    } else if (kind < 16) {
      t.push_back(0xFF);
      t.push_back(static_cast<uint8_t>(pick(3) == 0 ? pick(256) : pick(8)));
      const int len = pick(6) == 0 ? 130 + pick(40) : pick(5);
      PutVarLen(t, static_cast<uint32_t>(len));
      for (int j = 0; j < len; ++j) t.push_back(static_cast<uint8_t>(pick(256)));
      running = 0;
    } else if (kind < 17) {
      t.push_back(pick(2) == 0 ? 0xF0 : 0xF7);
      const int len = pick(6);
      PutVarLen(t, static_cast<uint32_t>(len));
      for (int j = 0; j < len; ++j) t.push_back(static_cast<uint8_t>(pick(128)));
      running = 0;
    } else if (kind < 18) {
      static constexpr uint8_t kCommon[] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF9, 0xFD};
      const uint8_t s = kCommon[pick(8)];
      t.push_back(s);
      const int n = s == 0xF2 ? 2 : (s == 0xF1 || s == 0xF3) ? 1 : 0;
      for (int j = 0; j < n; ++j) t.push_back(static_cast<uint8_t>(pick(128)));
      running = 0;
    } else {
      static constexpr uint8_t kRealTime[] = {0xF8, 0xFA, 0xFB, 0xFC, 0xFE};
      t.push_back(kRealTime[pick(5)]);  // keeps the running status
    }
  }
  Append(t, Hex("00 FF 2F 00"));
  return t;
}

inline marlin::Bytes RandomFile(std::mt19937& rng) {
  std::vector<marlin::Bytes> tracks;
  const int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) tracks.push_back(RandomTrack(rng, static_cast<int>(rng() % 120)));
  marlin::Bytes file = Smf(tracks);
  if (rng() % 4 == 0) Append(file, Chunk("MTrk", RandomTrack(rng, 3)));  // beyond the count
  if (rng() % 4 == 0) Append(file, Hex("DE AD BE"));
  return file;
}

// A random fault: a cut at any point, one byte replaced, or one byte removed.
inline marlin::Bytes Damage(marlin::Bytes file, std::mt19937& rng) {
  if (file.empty()) return file;
  const size_t at = rng() % file.size();
  switch (rng() % 3) {
    case 0:
      file.resize(at);
      break;
    case 1:
      file[at] = static_cast<uint8_t>(rng());
      break;
    default:
      file.erase(file.begin() + static_cast<std::ptrdiff_t>(at));
      break;
  }
  return file;
}

// The events of every announced track of a file as the library's parser reads them (with delta
// times), plus the header chunk and the bytes after the announced tracks; nullopt where the file
// is malformed. Reads the container independently of the encoders.
inline std::optional<File> SourceEvents(ByteView file) {
  if (file.size() < 14 || std::string_view(AsChars(file.first(4))) != "MThd") return std::nullopt;
  const uint64_t header_len = GetBE32(file.data() + 4);
  if (header_len < 6 || file.size() < header_len + 8) return std::nullopt;
  File out;
  size_t pos = header_len + 8;
  out.header_chunk.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(pos));
  const uint16_t count = GetBE16(file.data() + 10);
  for (int i = 0; i < count; ++i) {
    if (file.size() - pos < 8 || AsChars(file.subspan(pos, 4)) != "MTrk") return std::nullopt;
    const uint64_t len = GetBE32(file.data() + pos + 4);
    if (len > file.size() - pos - 8) return std::nullopt;
    Track track;
    const bool ok = ForEachMidiTrackEvent(file.subspan(pos + 8, len),
                                          [&track](uint32_t delta, const MidiSemanticEvent& e) {
                                            track.events.push_back(ToEvent(delta, e));
                                          });
    if (!ok) return std::nullopt;
    out.tracks.push_back(std::move(track));
    pos += 8 + len;
  }
  out.trailing.assign(file.begin() + static_cast<std::ptrdiff_t>(pos), file.end());
  return out;
}

}  // namespace marlin::axm_test

#endif  // MARLIN_TESTS_MIDI_TEST_FILES_H_
