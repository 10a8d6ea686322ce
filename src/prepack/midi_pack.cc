#include "prepack/midi_pack.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "prepack/section.h"

namespace marlin {

std::optional<MidiVarLen> ReadMidiVarLen(ByteView data, size_t pos) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i, ++pos) {
    if (pos >= data.size()) return std::nullopt;
    const uint8_t b = data[pos];
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return MidiVarLen{value, pos + 1};
  }
  return std::nullopt;  // a fifth byte would be needed
}

std::optional<ParsedMidiEvent> ParseMidiSemanticEvent(ByteView data, size_t pos,
                                                      uint8_t running_status) {
  if (pos >= data.size()) return std::nullopt;
  uint8_t status = data[pos];
  if (status >= 0x80) {
    ++pos;
  } else {
    if (running_status == 0) return std::nullopt;
    status = running_status;
  }
  const size_t left = data.size() - pos;
  ParsedMidiEvent r;
  MidiSemanticEvent& e = r.event;

  if (status < 0xF0) {
    e.opcode = static_cast<uint8_t>(status - 0x80);
    const bool two = status < 0xC0 || status >= 0xE0;
    if (left < (two ? 2u : 1u)) return std::nullopt;
    e.data1 = data[pos];
    if (two) {
      e.data2 = data[pos + 1];
      e.has_data2 = true;
    }
    r.next = pos + (two ? 2 : 1);
    r.running_status = status;
    return r;
  }

  r.running_status = 0;
  switch (status) {
    case 0xFF: {
      if (left < 1) return std::nullopt;
      e.opcode = kMidiOpMeta;
      e.meta_type = data[pos];
      std::optional<MidiVarLen> len = ReadMidiVarLen(data, pos + 1);
      if (!len || len->value > data.size() - len->next) return std::nullopt;
      e.blob = data.subspan(len->next, len->value);
      r.next = len->next + len->value;
      return r;
    }
    case 0xF0:
    case 0xF7: {
      e.opcode = status == 0xF0 ? kMidiOpSysEx : kMidiOpSysExEscape;
      std::optional<MidiVarLen> len = ReadMidiVarLen(data, pos);
      if (!len || len->value > data.size() - len->next) return std::nullopt;
      e.blob = data.subspan(len->next, len->value);
      r.next = len->next + len->value;
      return r;
    }
    default:
      break;
  }

  // Other system messages: F1 and F3 carry one data byte, F2 two, the rest none.
  e.opcode = kMidiOpSystem;
  e.system_status = status;
  size_t n = 0;
  if (status == 0xF1 || status == 0xF3) {
    n = 1;
  } else if (status == 0xF2) {
    n = 2;
  }
  if (left < n) return std::nullopt;
  e.blob = data.subspan(pos, n);
  r.next = pos + n;
  switch (status) {
    case 0xF8:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
      // Real-time messages may sit between the bytes of a channel message stream and do not
      // cancel its running status.
      r.running_status = running_status;
      break;
    default:
      break;
  }
  return r;
}

namespace {

// WriteUvarint with the one-byte case kept inline: most lengths and deltas are below 128.
inline void PutUvarint(Bytes& out, uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<uint8_t>(value));
  } else {
    WriteUvarint(out, value);
  }
}

}  // namespace

void DeltaRleWriter::WriteLong(uint32_t value) { WriteUvarint(out_, uint64_t{value} + 1); }

void DeltaRleWriter::WriteRun() {
  out_.push_back(0x00);
  PutUvarint(out_, zeros_);
}

Bytes EncodeDeltaRle(std::span<const uint32_t> values) {
  Bytes out;
  out.reserve(values.size());
  DeltaRleWriter writer(out);
  for (uint32_t v : values) writer.Add(v);
  writer.Finish();
  return out;
}

void WriteByteDeltaSection(Bytes& out, ByteView data) {
  PutUvarint(out, data.size());
  const size_t at = out.size();
  out.resize(at + data.size());
  uint8_t prev = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    out[at + i] = static_cast<uint8_t>(data[i] - prev);
    prev = data[i];
  }
}

void MidiKindStreams::Clear() {
  opcodes_.clear();
  meta_types_.clear();
  system_statuses_.clear();
  system_lengths_.clear();
  system_data_.clear();
  for (uint8_t t : used_meta_list_) {
    meta_lengths_[t].clear();
    meta_data_[t].clear();
    meta_used_[t] = false;
  }
  for (uint8_t s : used_status_list_) {
    channels_[s].data1.clear();
    channels_[s].data2.clear();
    status_used_[s] = false;
  }
  used_meta_list_.clear();
  used_status_list_.clear();
}

void MidiKindStreams::Add(const MidiSemanticEvent& e) {
  opcodes_.push_back(e.opcode);
  if (e.opcode < kStatusCount) {
    if (!status_used_[e.opcode]) {
      status_used_[e.opcode] = true;
      used_status_list_.push_back(e.opcode);
    }
    ChannelPackStreams& ch = channels_[e.opcode];
    ch.data1.push_back(e.data1);
    if (e.has_data2) ch.data2.push_back(e.data2);
    return;
  }
  switch (e.opcode) {
    case kMidiOpMeta:
      if (!meta_used_[e.meta_type]) {
        meta_used_[e.meta_type] = true;
        used_meta_list_.push_back(e.meta_type);
      }
      meta_types_.push_back(e.meta_type);
      PutUvarint(meta_lengths_[e.meta_type], e.blob.size());
      Append(meta_data_[e.meta_type], e.blob);
      break;
    case kMidiOpSystem:
      system_statuses_.push_back(e.system_status);
      [[fallthrough]];
    default:  // system exclusive and its escape form share the system streams
      PutUvarint(system_lengths_, e.blob.size());
      Append(system_data_, e.blob);
      break;
  }
}

void MidiKindStreams::WriteKindSections(Bytes& out) {
  // The key lists hold the order of first use; the format wants ascending keys.
  std::sort(used_meta_list_.begin(), used_meta_list_.end());
  std::sort(used_status_list_.begin(), used_status_list_.end());
  WriteSection(out, meta_types_);
  WriteSection(out, system_statuses_);
  WriteUvarint(out, used_meta_list_.size());
  for (uint8_t t : used_meta_list_) {
    out.push_back(t);
    WriteSection(out, meta_lengths_[t]);
    WriteSection(out, meta_data_[t]);
  }
  WriteSection(out, system_lengths_);
  WriteSection(out, system_data_);
  WriteUvarint(out, used_status_list_.size());
  for (uint8_t s : used_status_list_) {
    out.push_back(static_cast<uint8_t>(0x80 + s));
    WriteByteDeltaSection(out, channels_[s].data1);
    WriteByteDeltaSection(out, channels_[s].data2);
  }
}

std::optional<Bytes> PackMidiContainer(ByteView file, std::string_view magic, size_t reserve,
                                       const MidiTrackEncoder& encode_track) {
  if (file.size() < 14 || std::memcmp(file.data(), "MThd", 4) != 0) return std::nullopt;
  const uint64_t header_len = GetBE32(file.data() + 4);
  if (header_len < 6 || file.size() < header_len + 8) return std::nullopt;
  const uint16_t track_count = GetBE16(file.data() + 10);

  Bytes out;
  out.reserve(reserve);
  Append(out, AsBytes(magic));
  out.push_back(0x01);
  size_t pos = static_cast<size_t>(header_len) + 8;
  WriteSection(out, file.first(pos));
  WriteUvarint(out, track_count);

  Bytes prefix;
  for (uint32_t i = 0; i < track_count; ++i) {
    if (file.size() - pos < 8 || std::memcmp(file.data() + pos, "MTrk", 4) != 0) {
      return std::nullopt;
    }
    const size_t len = GetBE32(file.data() + pos + 4);
    if (len > file.size() - pos - 8) return std::nullopt;
    // Room for the longest length prefix, then the payload; the prefix is written once the
    // payload's length is known and the unused part of its room is closed up.
    constexpr size_t kPrefixRoom = 10;
    const size_t mark = out.size();
    out.resize(mark + kPrefixRoom);
    if (!encode_track(file.subspan(pos + 8, len), out)) return std::nullopt;
    prefix.clear();
    WriteUvarint(prefix, out.size() - mark - kPrefixRoom);
    const size_t gap = kPrefixRoom - prefix.size();
    std::memcpy(out.data() + mark + gap, prefix.data(), prefix.size());
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(mark),
              out.begin() + static_cast<std::ptrdiff_t>(mark + gap));
    pos += 8 + len;
  }
  WriteSection(out, file.subspan(pos));
  return out;
}

namespace {

// Scratch state of the AXM1/AXM2 track encoder, reused across the tracks of one file.
struct TrackScratch {
  Bytes rle;
  MidiKindStreams streams;
};

// Appends the AXM1 (or, with `mtf_opcodes`, AXM2) payload of `track` to `out`.
bool EncodeTrack(ByteView track, bool mtf_opcodes, TrackScratch& s, Bytes& out) {
  s.rle.clear();
  s.streams.Clear();
  DeltaRleWriter rle(s.rle);
  uint64_t events = 0;
  const bool ok = ForEachMidiTrackEvent(track, [&](uint32_t delta, const MidiSemanticEvent& e) {
    rle.Add(delta);
    s.streams.Add(e);
    ++events;
  });
  if (!ok) return false;
  rle.Finish();

  ReserveMore(out, track.size());
  WriteUvarint(out, events);
  WriteSection(out, s.rle);
  if (mtf_opcodes) {
    WriteSection(out, MtfTransform(s.streams.opcodes()));
  } else {
    WriteSection(out, s.streams.opcodes());
  }
  s.streams.WriteKindSections(out);
  return true;
}

// Out of memory is the only failure that can throw here; the transforms decline instead, so
// that no exception leaves them.
std::optional<Bytes> PackTrack(ByteView track, bool mtf_opcodes) try {
  // The scratch is large (two groups of 256 streams); keep it off the stack.
  auto scratch = std::make_unique<TrackScratch>();
  Bytes out;
  if (!EncodeTrack(track, mtf_opcodes, *scratch, out)) return std::nullopt;
  return out;
} catch (const std::exception&) {
  return std::nullopt;
}

std::optional<Bytes> PackFile(ByteView file, std::string_view magic, bool mtf_opcodes) try {
  return WithThreadScratch<TrackScratch>(file.size(), [&](TrackScratch& scratch) {
    return PackMidiContainer(file, magic, file.size() + 64,
                             [&scratch, mtf_opcodes](ByteView track, Bytes& payload) {
                               return EncodeTrack(track, mtf_opcodes, scratch, payload);
                             });
  });
} catch (const std::exception&) {
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> PackTrackPayload(ByteView track) { return PackTrack(track, false); }

std::optional<Bytes> PackMidiBytes(ByteView file) { return PackFile(file, "AXM1", false); }

std::optional<Bytes> PackTrackPayloadMtf(ByteView track) { return PackTrack(track, true); }

std::optional<Bytes> PackMidiBytesMtf(ByteView file) { return PackFile(file, "AXM2", true); }

}  // namespace marlin
