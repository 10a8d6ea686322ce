#include "prepack/midi_pack.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "platform/thread_instance.h"
#include "prepack/section.h"

namespace marlin {

std::optional<ParsedMidiEvent> ParseMidiSystemEvent(ByteView data, size_t pos, uint8_t status,
                                                    uint8_t running_status) {
  const size_t left = data.size() - pos;
  ParsedMidiEvent r;
  MidiSemanticEvent& e = r.event;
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

void DeltaRleWriter::WriteLong(uint32_t value) { WriteUvarint(out_, uint64_t{value} + 1); }

void DeltaRleWriter::WriteRun() {
  out_.push_back(0x00);
  WriteUvarint(out_, zeros_);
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
  WriteUvarint(out, data.size());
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
      WriteUvarint(meta_lengths_[e.meta_type], e.blob.size());
      Append(meta_data_[e.meta_type], e.blob);
      break;
    case kMidiOpSystem:
      system_statuses_.push_back(e.system_status);
      [[fallthrough]];
    default:  // system exclusive and its escape form share the system streams
      WriteUvarint(system_lengths_, e.blob.size());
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

namespace {

// Where the track chunks of a Standard MIDI File begin, and how many the header announces.
struct MidiFileLayout {
  size_t tracks_at = 0;  // after the header chunk
  uint16_t track_count = 0;
};

// nullopt when the header chunk is missing or cut off.
std::optional<MidiFileLayout> ReadMidiFileLayout(ByteView file) {
  if (file.size() < 14 || std::memcmp(file.data(), "MThd", 4) != 0) return std::nullopt;
  const uint64_t header_len = GetBE32(file.data() + 4);
  if (header_len < 6 || file.size() < header_len + 8) return std::nullopt;
  return MidiFileLayout{static_cast<size_t>(header_len) + 8, GetBE16(file.data() + 10)};
}

// The payload of the "MTrk" chunk at `pos`; nullopt when there is none or it is cut off. The
// chunk ends 8 bytes after `pos` plus the payload's length.
std::optional<ByteView> MidiTrackChunkAt(ByteView file, size_t pos) {
  if (file.size() - pos < 8 || std::memcmp(file.data() + pos, "MTrk", 4) != 0) {
    return std::nullopt;
  }
  const size_t len = GetBE32(file.data() + pos + 4);
  if (len > file.size() - pos - 8) return std::nullopt;
  return file.subspan(pos + 8, len);
}

}  // namespace

std::optional<Bytes> PackMidiContainer(ByteView file, std::string_view magic, size_t reserve,
                                       const MidiTrackEncoder& encode_track) {
  const std::optional<MidiFileLayout> layout = ReadMidiFileLayout(file);
  if (!layout) return std::nullopt;
  Bytes out;
  out.reserve(reserve);
  Append(out, AsBytes(magic));
  out.push_back(0x01);
  size_t pos = layout->tracks_at;
  WriteSection(out, file.first(pos));
  WriteUvarint(out, layout->track_count);

  Bytes prefix;
  for (uint32_t i = 0; i < layout->track_count; ++i) {
    const std::optional<ByteView> track = MidiTrackChunkAt(file, pos);
    if (!track) return std::nullopt;
    // Room for the longest length prefix, then the payload; the prefix is written once the
    // payload's length is known and the unused part of its room is closed up.
    constexpr size_t kPrefixRoom = 10;
    const size_t mark = out.size();
    out.resize(mark + kPrefixRoom);
    if (!encode_track(*track, out)) return std::nullopt;
    prefix.clear();
    WriteUvarint(prefix, out.size() - mark - kPrefixRoom);
    const size_t gap = kPrefixRoom - prefix.size();
    std::memcpy(out.data() + mark + gap, prefix.data(), prefix.size());
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(mark),
              out.begin() + static_cast<std::ptrdiff_t>(mark + gap));
    pos += 8 + track->size();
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
    WriteMtfSection(out, s.streams.opcodes());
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

namespace {

size_t UvarintSize(uint64_t value) {
  size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

size_t SectionSize(uint64_t length) { return UvarintSize(length) + length; }

// What EncodeTrack writes for one track, counted instead of written: the same walk over the
// events, with every stream reduced to its length.
class TrackSizeCounter {
 public:
  // The length of the track's AXM1 payload; nullopt when EncodeTrack would decline it.
  std::optional<size_t> Count(ByteView track) {
    Reset();
    const bool ok = ForEachMidiTrackEvent(
        track, [this](uint32_t delta, const MidiSemanticEvent& e) { Add(delta, e); });
    if (!ok) return std::nullopt;
    FlushZeros();
    return Total();
  }

 private:
  static constexpr size_t kStatusCount = 0x70;

  void Reset() {
    events_ = rle_ = zeros_ = meta_events_ = system_events_ = system_lengths_ = system_data_ = 0;
    for (uint8_t t : used_meta_) meta_[t] = {};
    for (uint8_t s : used_status_) channel_[s] = {};
    used_meta_.clear();
    used_status_.clear();
  }

  // As DeltaRleWriter: a non-zero delta is a uvarint, a run of zeros one byte each below three,
  // else a zero byte and the run's length.
  void FlushZeros() {
    if (zeros_ == 0) return;
    rle_ += zeros_ < 3 ? zeros_ : 1 + UvarintSize(zeros_);
    zeros_ = 0;
  }

  // As MidiKindStreams::Add.
  void Add(uint32_t delta, const MidiSemanticEvent& e) {
    ++events_;
    if (delta == 0) {
      ++zeros_;
    } else {
      FlushZeros();
      rle_ += UvarintSize(uint64_t{delta} + 1);
    }
    if (e.opcode < kStatusCount) {
      Streams& ch = channel_[e.opcode];
      if (ch.first == 0) used_status_.push_back(e.opcode);  // data2 only grows with data1
      ++ch.first;                                           // data1
      ch.second += e.has_data2 ? 1 : 0;
      return;
    }
    if (e.opcode == kMidiOpMeta) {
      ++meta_events_;
      Streams& m = meta_[e.meta_type];
      if (m.first == 0) used_meta_.push_back(e.meta_type);
      m.first += UvarintSize(e.blob.size());  // lengths
      m.second += e.blob.size();              // data
      return;
    }
    if (e.opcode == kMidiOpSystem) ++system_events_;
    system_lengths_ += UvarintSize(e.blob.size());
    system_data_ += e.blob.size();
  }

  // As EncodeTrack after the events: the counts, the delta and opcode sections, then the kind
  // sections of MidiKindStreams::WriteKindSections.
  size_t Total() const {
    size_t n = UvarintSize(events_) + SectionSize(rle_) + SectionSize(events_) +
               SectionSize(meta_events_) + SectionSize(system_events_) +
               UvarintSize(used_meta_.size());
    for (uint8_t t : used_meta_) {
      n += 1 + SectionSize(meta_[t].first) + SectionSize(meta_[t].second);
    }
    n +=
        SectionSize(system_lengths_) + SectionSize(system_data_) + UvarintSize(used_status_.size());
    for (uint8_t s : used_status_) {
      n += 1 + SectionSize(channel_[s].first) + SectionSize(channel_[s].second);
    }
    return n;
  }

  // Two stream lengths: a meta type's lengths and data, or a channel status's data1 and data2.
  struct Streams {
    uint64_t first = 0;
    uint64_t second = 0;
  };

  uint64_t events_ = 0, rle_ = 0, zeros_ = 0;
  uint64_t meta_events_ = 0, system_events_ = 0, system_lengths_ = 0, system_data_ = 0;
  std::array<Streams, 256> meta_{};
  std::array<Streams, kStatusCount> channel_{};
  std::vector<uint8_t> used_meta_;
  std::vector<uint8_t> used_status_;
};

}  // namespace

std::optional<size_t> MidiStandardPayloadSize(ByteView file) try {
  const std::optional<MidiFileLayout> layout = ReadMidiFileLayout(file);
  if (!layout) return std::nullopt;
  // magic, version, the header chunk's section and the track count
  size_t size = 4 + 1 + SectionSize(layout->tracks_at) + UvarintSize(layout->track_count);
  TrackSizeCounter& counter = ThreadInstance<TrackSizeCounter>();
  size_t pos = layout->tracks_at;
  for (uint32_t i = 0; i < layout->track_count; ++i) {
    const std::optional<ByteView> track = MidiTrackChunkAt(file, pos);
    if (!track) return std::nullopt;
    const std::optional<size_t> payload = counter.Count(*track);
    if (!payload) return std::nullopt;
    size += SectionSize(*payload);
    pos += 8 + track->size();
  }
  return size + SectionSize(file.size() - pos);
} catch (const std::exception&) {
  return std::nullopt;
}

std::optional<Bytes> PackTrackPayload(ByteView track) { return PackTrack(track, false); }

std::optional<Bytes> PackMidiBytes(ByteView file) { return PackFile(file, "AXM1", false); }

std::optional<Bytes> PackTrackPayloadMtf(ByteView track) { return PackTrack(track, true); }

std::optional<Bytes> PackMidiBytesMtf(ByteView file) { return PackFile(file, "AXM2", true); }

}  // namespace marlin
