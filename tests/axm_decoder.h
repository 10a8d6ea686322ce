// Test-only readers for the AXM1, AXM2 and AXM3 MIDI payloads. The program itself never reads
// these formats; the tests decode what the writers produce and compare it with the events of the
// source file, which holds the byte layout in place beyond the hand-written vectors.
//
// Every reader is strict: it fails (nullopt) on any byte it cannot account for, on a stream that
// is not used up exactly, and on groups that are not in ascending key order.
#ifndef MARLIN_TESTS_AXM_DECODER_H_
#define MARLIN_TESTS_AXM_DECODER_H_

#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace marlin::axm_test {

// One event as the formats keep it: the blob is copied so that it outlives the payload.
struct Event {
  uint64_t delta = 0;  // AXM1/AXM2: delta time; AXM3 ordinary block: recomputed delta
  // Below 0x70 this is a channel status minus 0x80, so 0x10 stands for status 0x90. 0x70 is a meta
  // event, and 0x71 to 0x73 are system events with a blob.
  uint8_t opcode = 0;
  uint8_t data1 = 0;
  uint8_t data2 = 0;
  // Tells a second data byte of 0 from one that does not exist, as for statuses 0xC0 to 0xDF.
  bool has_data2 = false;
  // Set for opcode 0x70 alone, as system_status is for 0x73. Fields an event does not use keep
  // their zero, so the memberwise comparison still works.
  uint8_t meta_type = 0;
  uint8_t system_status = 0;
  Bytes blob;
  bool operator==(const Event&) const = default;
};

// A note of an AXM3 track. Its tick counts from the start of the track, not from the note before.
struct Note {
  uint64_t abs_tick = 0;
  uint8_t channel = 0;
  uint8_t pitch = 0;
  uint8_t velocity = 0;
  uint64_t duration = 0;
  bool operator==(const Note&) const = default;
};

struct Track {
  std::vector<Note> notes;    // AXM3 only, in written order
  std::vector<Event> events;  // AXM1/AXM2: all events; AXM3: the ordinary ones
};

struct File {
  std::string magic;
  Bytes header_chunk;
  std::vector<Track> tracks;
  Bytes trailing;
};

// A forward cursor over bytes it does not own: the views it hands out point into the same data. A
// failed read may already have advanced the position or changed the output, so callers give up on
// the first false.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  bool AtEnd() const { return pos_ == data_.size(); }
  bool Byte(uint8_t& v) {
    if (pos_ >= data_.size()) return false;
    v = data_[pos_++];
    return true;
  }
  bool Uvarint(uint64_t& v) {
    v = 0;
    // Seven bits per byte, lowest group first, with the high bit meaning that more follow: AC 02
    // (hex) is 44 + (2 << 7) = 300. A tenth byte that still has its high bit set fails.
    for (int shift = 0; shift < 70; shift += 7) {
      uint8_t b;
      if (!Byte(b)) return false;
      v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool Section(ByteView& v) {
    uint64_t n;
    // Comparing with the bytes left, rather than adding n to pos_, keeps a huge length from
    // wrapping around.
    if (!Uvarint(n) || n > data_.size() - pos_) return false;
    v = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool Take(size_t n, ByteView& v) {
    if (n > data_.size() - pos_) return false;
    v = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// Turns table positions back into bytes, moving each byte found to the front. Input 3, 3 gives 3,
// 2, because moving 3 to the front shifts 2 into its place. The output is as long as the input,
// which callers rely on.
inline marlin::Bytes InverseMtf(ByteView in) {
  std::array<uint8_t, 256> table;
  std::iota(table.begin(), table.end(), 0);
  marlin::Bytes out;
  for (uint8_t j : in) {
    const uint8_t b = table[j];
    for (size_t i = j; i > 0; --i) table[i] = table[i - 1];
    table[0] = b;
    out.push_back(b);
  }
  return out;
}

// A running sum modulo 256 that starts at 0: 3C 04 FC (hex) becomes 3C 40 3C.
inline marlin::Bytes UndoByteDelta(ByteView in) {
  marlin::Bytes out;
  uint8_t prev = 0;
  for (uint8_t d : in) {
    prev = static_cast<uint8_t>(prev + d);
    out.push_back(prev);
  }
  return out;
}

// Expands a delta RLE stream; nullopt unless it holds exactly `count` values.
inline std::optional<std::vector<uint64_t>> DecodeDeltaRLE(ByteView in, uint64_t count) {
  Reader r(in);
  std::vector<uint64_t> out;
  while (!r.AtEnd()) {
    uint64_t t;
    if (!r.Uvarint(t)) return std::nullopt;
    if (t != 0) {
      // Nonzero tokens are the value plus one, which leaves 0 free to announce a run of zeros.
      // With count 5, the tokens 0, 4, 61 give four zeros and then 60.
      out.push_back(t - 1);
      continue;
    }
    uint64_t run;
    // Runs of one or two zeros are refused; those are written as tokens of 1. Testing `run`
    // against `count` before the insert bounds how much a few bytes can allocate.
    if (!r.Uvarint(run) || run < 3 || run > count) return std::nullopt;
    out.insert(out.end(), run, 0);
    if (out.size() > count) return std::nullopt;
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

// Reads the kind sections (meta types to channel groups) and rebuilds the events named by
// `opcodes`, giving them `deltas`. Every stream must be used up exactly.
inline std::optional<std::vector<Event>> DecodeKindSections(Reader& r, const marlin::Bytes& opcodes,
                                                            const std::vector<uint64_t>& deltas) {
  ByteView meta_types, sys_statuses;
  uint64_t meta_groups;
  if (!r.Section(meta_types) || !r.Section(sys_statuses) || !r.Uvarint(meta_groups) ||
      meta_groups > 256) {
    return std::nullopt;
  }
  // Each meta type has its own length and data streams, and a reader per type keeps its place
  // while events of different types alternate.
  std::array<std::optional<Reader>, 256> meta_len, meta_data;
  int last = -1;
  for (uint64_t i = 0; i < meta_groups; ++i) {
    uint8_t type;
    ByteView lens, data;
    // Starting `last` at -1 admits type 0, and strictly ascending order also rules out a type that
    // appears twice.
    if (!r.Byte(type) || type <= last || !r.Section(lens) || !r.Section(data)) return std::nullopt;
    last = type;
    meta_len[type].emplace(lens);
    meta_data[type].emplace(data);
  }
  ByteView sys_lens_v, sys_data_v;
  uint64_t status_groups;
  if (!r.Section(sys_lens_v) || !r.Section(sys_data_v) || !r.Uvarint(status_groups) ||
      status_groups > 0x70) {
    return std::nullopt;
  }
  Reader sys_lens(sys_lens_v), sys_data(sys_data_v);
  // Data bytes are grouped by full status byte, channel included. Index 0 is status 0x80 and index
  // 0x6F is 0xEF, the same numbering as the channel opcodes.
  std::array<marlin::Bytes, 0x70> d1, d2;
  std::array<size_t, 0x70> d1_pos{}, d2_pos{};
  std::array<bool, 0x70> present{};
  last = -1;
  for (uint64_t i = 0; i < status_groups; ++i) {
    uint8_t status;
    ByteView a, b;
    if (!r.Byte(status) || status < 0x80 || status > 0xEF || status <= last || !r.Section(a) ||
        !r.Section(b)) {
      return std::nullopt;
    }
    last = status;
    present[status - 0x80] = true;
    // The deltas run through the whole group, whatever events lie between its members, so they are
    // undone here once and not per event.
    d1[status - 0x80] = UndoByteDelta(a);
    d2[status - 0x80] = UndoByteDelta(b);
  }

  Reader types(meta_types), statuses(sys_statuses);
  std::vector<Event> events;
  // `deltas` must have an entry for every opcode. Both callers ensure it by checking the opcode
  // section against the count that DecodeDeltaRLE fills exactly.
  for (size_t k = 0; k < opcodes.size(); ++k) {
    Event e;
    e.delta = deltas[k];
    e.opcode = opcodes[k];
    ByteView blob;
    uint64_t len;
    if (e.opcode < 0x70) {
      const size_t s = e.opcode;
      if (!present[s] || d1_pos[s] >= d1[s].size()) return std::nullopt;
      e.data1 = d1[s][d1_pos[s]++];
      // Opcode 0x45 gives 0xC5 and so type 0xC, which has one data byte, as has 0xD.
      const uint8_t type = (e.opcode + 0x80) >> 4;
      if (type != 0xC && type != 0xD) {
        if (d2_pos[s] >= d2[s].size()) return std::nullopt;
        e.data2 = d2[s][d2_pos[s]++];
        e.has_data2 = true;
      }
    } else if (e.opcode == 0x70) {
      // The type must be read first because it selects the group; the test for a present group
      // then guards the two dereferences after it.
      if (!types.Byte(e.meta_type) || !meta_len[e.meta_type] ||
          !meta_len[e.meta_type]->Uvarint(len) || !meta_data[e.meta_type]->Take(len, blob)) {
        return std::nullopt;
      }
    } else if (e.opcode <= 0x73) {
      // Only 0x73 stores a status byte. All three system opcodes share one pair of length and data
      // streams, in event order.
      if (e.opcode == 0x73 && !statuses.Byte(e.system_status)) return std::nullopt;
      if (!sys_lens.Uvarint(len) || !sys_data.Take(len, blob)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    e.blob.assign(blob.begin(), blob.end());
    events.push_back(std::move(e));
  }
  if (!types.AtEnd() || !statuses.AtEnd() || !sys_lens.AtEnd() || !sys_data.AtEnd()) {
    return std::nullopt;
  }
  for (size_t t = 0; t < 256; ++t) {
    if (meta_len[t] && (!meta_len[t]->AtEnd() || !meta_data[t]->AtEnd())) return std::nullopt;
  }
  for (size_t s = 0; s < 0x70; ++s) {
    // A listed status must have at least one event. For one-byte messages d2_pos stays 0, so their
    // second stream has to be empty.
    if (present[s] && (d1_pos[s] != d1[s].size() || d2_pos[s] != d2[s].size() || d1[s].empty())) {
      return std::nullopt;
    }
  }
  return events;
}

// An AXM1 (mtf = false) or AXM2 (mtf = true) track payload.
inline std::optional<Track> DecodeAxm12Track(ByteView payload, bool mtf) {
  Reader r(payload);
  uint64_t count;
  ByteView rle, ops;
  // Opcodes take one byte each, so the section size must equal the event count. Move-to-front
  // keeps the length, so this holds for AXM2 too.
  if (!r.Uvarint(count) || !r.Section(rle) || !r.Section(ops) || ops.size() != count) {
    return std::nullopt;
  }
  std::optional<std::vector<uint64_t>> deltas = DecodeDeltaRLE(rle, count);
  if (!deltas) return std::nullopt;
  const marlin::Bytes opcodes = mtf ? InverseMtf(ops) : marlin::Bytes(ops.begin(), ops.end());
  std::optional<std::vector<Event>> events = DecodeKindSections(r, opcodes, *deltas);
  if (!events || !r.AtEnd()) return std::nullopt;
  return Track{{}, std::move(*events)};
}

// An AXM3 track payload.
inline std::optional<Track> DecodeAxm3Track(ByteView payload) {
  Reader r(payload);
  Track track;
  uint64_t p;
  if (!r.Uvarint(p)) return std::nullopt;
  // A track without notes stores only the zero count, with none of the five note sections.
  if (p > 0) {
    ByteView ticks_v, channels_v, pitches_v, velocities_v, durations_v;
    // Channels, pitches and velocities are one byte per note and can be checked by size. Ticks and
    // durations vary in length, so they are checked by reading them to the end.
    if (!r.Section(ticks_v) || !r.Section(channels_v) || !r.Section(pitches_v) ||
        !r.Section(velocities_v) || !r.Section(durations_v) || channels_v.size() != p ||
        pitches_v.size() != p || velocities_v.size() != p) {
      return std::nullopt;
    }
    Reader ticks(ticks_v), durations(durations_v);
    const marlin::Bytes channels = InverseMtf(channels_v);
    const marlin::Bytes pitches = UndoByteDelta(pitches_v);
    const marlin::Bytes velocities = UndoByteDelta(velocities_v);
    uint64_t tick = 0;
    for (uint64_t i = 0; i < p; ++i) {
      uint64_t step, duration;
      if (!ticks.Uvarint(step) || !durations.Uvarint(duration)) return std::nullopt;
      // Start ticks are stored as steps from the previous note: 0, 96, 0 gives ticks 0, 96, 96,
      // the last two being a chord.
      tick += step;
      track.notes.push_back(Note{tick, channels[i], pitches[i], velocities[i], duration});
    }
    if (!ticks.AtEnd() || !durations.AtEnd()) return std::nullopt;
  }
  uint64_t count;
  if (!r.Uvarint(count)) return std::nullopt;
  // As with the notes, a zero count ends the block: no delta, opcode or kind sections follow.
  if (count > 0) {
    ByteView rle, ops;
    if (!r.Section(rle) || !r.Section(ops) || ops.size() != count) return std::nullopt;
    std::optional<std::vector<uint64_t>> deltas = DecodeDeltaRLE(rle, count);
    if (!deltas) return std::nullopt;
    // AXM3 opcodes are always move-to-front coded, unlike those of AXM1.
    std::optional<std::vector<Event>> events = DecodeKindSections(r, InverseMtf(ops), *deltas);
    if (!events) return std::nullopt;
    track.events = std::move(*events);
  }
  if (!r.AtEnd()) return std::nullopt;
  return track;
}

// A whole AXM1, AXM2 or AXM3 payload.
inline std::optional<File> DecodeAxm(ByteView data) {
  Reader r(data);
  ByteView magic, header, trailing;
  uint8_t version;
  uint64_t track_count;
  if (!r.Take(4, magic) || !r.Byte(version) || version != 0x01 || !r.Section(header) ||
      !r.Uvarint(track_count)) {
    return std::nullopt;
  }
  File file;
  file.magic = std::string(AsChars(magic));
  if (file.magic != "AXM1" && file.magic != "AXM2" && file.magic != "AXM3") return std::nullopt;
  file.header_chunk.assign(header.begin(), header.end());
  // No limit on the track count is needed: each track takes at least its length byte, so a count
  // that is too large fails when the data runs out.
  for (uint64_t i = 0; i < track_count; ++i) {
    ByteView payload;
    if (!r.Section(payload)) return std::nullopt;
    std::optional<Track> track = file.magic == "AXM3"
                                     ? DecodeAxm3Track(payload)
                                     : DecodeAxm12Track(payload, file.magic == "AXM2");
    if (!track) return std::nullopt;
    file.tracks.push_back(std::move(*track));
  }
  // The trailing section is present even when it is empty, and nothing may follow it.
  if (!r.Section(trailing) || !r.AtEnd()) return std::nullopt;
  file.trailing.assign(trailing.begin(), trailing.end());
  return file;
}

}  // namespace marlin::axm_test

#endif  // MARLIN_TESTS_AXM_DECODER_H_
