#include "prepack/midi_unpack.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace marlin {
namespace {

constexpr std::string_view kMidiMagics[] = {"AXM1", "AXM2", "AXM3"};
constexpr std::string_view kMidiKind = "MIDI";
constexpr uint32_t kMaxMidiVarLen = 0x0FFFFFFF;  // four 7-bit groups
constexpr size_t kStatusCount = 0x70;            // channel status bytes 0x80 to 0xEF
constexpr uint8_t kNoteOffVelocity = 0x40;       // the release velocity of a rebuilt note-off
constexpr uint8_t kEndOfTrack = 0x2F;

bool TwoDataBytes(uint8_t opcode) {
  const uint8_t type = static_cast<uint8_t>((opcode + 0x80) >> 4);
  return type != 0xC && type != 0xD;
}

// The data bytes that follow the status of a system message (opcode 0x73), or -1 for a status
// that is no such message.
int SystemDataBytes(uint8_t status) {
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 1;
    case 0xF2:
      return 2;
    case 0xF4:
    case 0xF5:
    case 0xF6:
    case 0xF8:
    case 0xF9:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFD:
    case 0xFE:
      return 0;
    default:
      return -1;
  }
}

// Expands the run-length form of `count` delta times (EncodeDeltaRle) into `out`. Only the
// packer's spelling is accepted: every run of zeros whole, one or two zeros as 01 tokens, three
// or more as 00 and the run length.
Status ReadDeltaRle(ByteView rle, uint64_t count, uint64_t max_delta, std::vector<uint32_t>& out) {
  out.clear();
  out.reserve(static_cast<size_t>(count));  // the caller bounded count by the opcode section
  PayloadReader r(rle);
  int ones = 0;         // zeros of the current run written as 01 tokens
  bool as_run = false;  // the current run was written as 00 and its length
  while (!r.AtEnd()) {
    const uint64_t token = r.Uvarint("delta stream");
    if (!r.ok()) return Error(r.failure());
    if (token == 0) {
      const uint64_t run = r.Uvarint("delta stream");
      if (!r.ok()) return Error(r.failure());
      if (ones > 0 || as_run || run < 3) {
        return Error("delta stream: a run of zero deltas is not spelt as the packer spells it");
      }
      if (run > count - out.size()) {
        return Error(fmt::format("delta stream holds more than {} deltas", count));
      }
      out.insert(out.end(), static_cast<size_t>(run), 0);
      as_run = true;
      continue;
    }
    if (out.size() == count) {
      return Error(fmt::format("delta stream holds more than {} deltas", count));
    }
    if (token == 1) {
      if (as_run || ones == 2) {
        return Error("delta stream: a run of zero deltas is not spelt as the packer spells it");
      }
      ++ones;
      out.push_back(0);
      continue;
    }
    if (token - 1 > max_delta) {
      return Error(fmt::format("delta time {} of event {} is larger than {}", token - 1, out.size(),
                               max_delta));
    }
    out.push_back(static_cast<uint32_t>(token - 1));
    ones = 0;
    as_run = false;
  }
  if (out.size() != count) {
    return Error(fmt::format("delta stream holds {} deltas for {} events", out.size(), count));
  }
  return OkStatus();
}

// The streams of one meta type.
struct MetaGroup {
  PayloadReader lengths;
  PayloadReader data;
  bool present = false;
  bool used = false;
};

// The two data streams of one channel status byte, undone from byte-delta coding as they are
// read.
struct ChannelGroup {
  ByteView data1;
  ByteView data2;
  size_t at1 = 0;
  size_t at2 = 0;
  uint8_t previous1 = 0;
  uint8_t previous2 = 0;
  bool present = false;
};

// Reads the sections that follow the opcode section of a track (or of an AXM3 ordinary block)
// and rebuilds the events the opcodes name. Large (one group per meta type and per status), so
// it is made once per payload and reset per track.
class KindSectionsReader {
 public:
  Status Read(PayloadReader& r, ByteView opcodes, const std::vector<uint32_t>& deltas,
              std::vector<MidiTrackEvent>& events) {
    Reset();
    const ByteView meta_types = r.Section("meta type stream");
    const ByteView system_statuses = r.Section("system status stream");
    const uint64_t meta_group_count = r.Uvarint("meta group count");
    if (!r.ok()) return Error(r.failure());
    if (meta_group_count > 256) {
      return Error(fmt::format("{} meta groups; there are 256 meta types", meta_group_count));
    }
    for (uint64_t g = 0; g < meta_group_count; ++g) {
      const uint8_t type = r.Byte("meta group type");
      const ByteView lengths = r.Section("meta length stream");
      const ByteView data = r.Section("meta data stream");
      if (!r.ok()) return Error(r.failure());
      if (g > 0 && type <= meta_list_.back()) {
        return Error("meta groups are not in ascending order of type");
      }
      meta_[type] = MetaGroup{PayloadReader(lengths), PayloadReader(data), true, false};
      meta_list_.push_back(type);
    }
    PayloadReader system_lengths(r.Section("system length stream"));
    PayloadReader system_data(r.Section("system data stream"));
    const uint64_t channel_group_count = r.Uvarint("channel group count");
    if (!r.ok()) return Error(r.failure());
    if (channel_group_count > kStatusCount) {
      return Error(fmt::format("{} channel groups; there are {} channel status bytes",
                               channel_group_count, kStatusCount));
    }
    for (uint64_t g = 0; g < channel_group_count; ++g) {
      const uint8_t status = r.Byte("channel group status");
      const ByteView data1 = r.Section("data1 stream");
      const ByteView data2 = r.Section("data2 stream");
      if (!r.ok()) return Error(r.failure());
      if (status < 0x80 || status > 0xEF) {
        return Error(
            fmt::format("a channel group of status 0x{:02X}, which is no channel status", status));
      }
      const uint8_t index = static_cast<uint8_t>(status - 0x80);
      if (g > 0 && index <= channel_list_.back()) {
        return Error("channel groups are not in ascending order of status");
      }
      channels_[index] = ChannelGroup{data1, data2, 0, 0, 0, 0, true};
      channel_list_.push_back(index);
    }

    PayloadReader types(meta_types);
    PayloadReader statuses(system_statuses);
    events.clear();
    events.reserve(opcodes.size());
    for (size_t k = 0; k < opcodes.size(); ++k) {
      MidiTrackEvent t;
      t.delta = deltas[k];
      MidiSemanticEvent& e = t.event;
      e.opcode = opcodes[k];
      if (e.opcode < kStatusCount) {
        ChannelGroup& g = channels_[e.opcode];
        if (!g.present) {
          return Error(
              fmt::format("event {}: status 0x{:02X} has no channel group", k, e.opcode + 0x80));
        }
        if (g.at1 == g.data1.size() || (TwoDataBytes(e.opcode) && g.at2 == g.data2.size())) {
          return Error(fmt::format("event {}: the data streams of status 0x{:02X} are cut off", k,
                                   e.opcode + 0x80));
        }
        g.previous1 = e.data1 = static_cast<uint8_t>(g.previous1 + g.data1[g.at1++]);
        if (TwoDataBytes(e.opcode)) {
          g.previous2 = e.data2 = static_cast<uint8_t>(g.previous2 + g.data2[g.at2++]);
          e.has_data2 = true;
        }
      } else if (e.opcode == kMidiOpMeta) {
        e.meta_type = types.Byte("meta type stream");
        if (!types.ok()) return Error(fmt::format("event {}: {}", k, types.failure()));
        MetaGroup& g = meta_[e.meta_type];
        if (!g.present) {
          return Error(fmt::format("event {}: meta type 0x{:02X} has no group", k, e.meta_type));
        }
        g.used = true;
        const uint64_t len = g.lengths.Uvarint("meta length stream");
        e.blob = g.data.Take(len, "meta data stream");
        if (!g.lengths.ok()) return Error(fmt::format("event {}: {}", k, g.lengths.failure()));
        if (!g.data.ok()) return Error(fmt::format("event {}: {}", k, g.data.failure()));
      } else if (e.opcode <= kMidiOpSystem) {
        int want = -1;  // any length
        if (e.opcode == kMidiOpSystem) {
          e.system_status = statuses.Byte("system status stream");
          if (!statuses.ok()) return Error(fmt::format("event {}: {}", k, statuses.failure()));
          want = SystemDataBytes(e.system_status);
          if (want < 0) {
            return Error(fmt::format("event {}: 0x{:02X} is not a system message status", k,
                                     e.system_status));
          }
        }
        const uint64_t len = system_lengths.Uvarint("system length stream");
        e.blob = system_data.Take(len, "system data stream");
        if (!system_lengths.ok()) {
          return Error(fmt::format("event {}: {}", k, system_lengths.failure()));
        }
        if (!system_data.ok()) return Error(fmt::format("event {}: {}", k, system_data.failure()));
        if (want >= 0 && len != static_cast<uint64_t>(want)) {
          return Error(fmt::format("event {}: system message 0x{:02X} with {}", k, e.system_status,
                                   CountOf(len, "data byte")));
        }
      } else {
        return Error(fmt::format("event {}: opcode 0x{:02X} is no event kind", k, e.opcode));
      }
      if (e.blob.size() > kMaxMidiVarLen) {
        return Error(fmt::format("event {}: a payload of {} bytes is longer than MIDI can say", k,
                                 e.blob.size()));
      }
      events.push_back(t);
    }

    // Every stream used up, every group used.
    if (!types.AtEnd()) return Error("meta type stream holds bytes no event uses");
    if (!statuses.AtEnd()) return Error("system status stream holds bytes no event uses");
    if (!system_lengths.AtEnd() || !system_data.AtEnd()) {
      return Error("system streams hold bytes no event uses");
    }
    for (uint8_t type : meta_list_) {
      const MetaGroup& g = meta_[type];
      if (!g.used || !g.lengths.AtEnd() || !g.data.AtEnd()) {
        return Error(fmt::format("meta group of type 0x{:02X} holds bytes no event uses", type));
      }
    }
    for (uint8_t index : channel_list_) {
      const ChannelGroup& g = channels_[index];
      if (g.at1 == 0 || g.at1 != g.data1.size() || g.at2 != g.data2.size()) {
        return Error(fmt::format("channel group of status 0x{:02X} holds bytes no event uses",
                                 index + 0x80));
      }
    }
    return OkStatus();
  }

 private:
  void Reset() {
    for (uint8_t type : meta_list_) meta_[type] = MetaGroup{};
    for (uint8_t index : channel_list_) channels_[index] = ChannelGroup{};
    meta_list_.clear();
    channel_list_.clear();
  }

  std::array<MetaGroup, 256> meta_;
  std::array<ChannelGroup, kStatusCount> channels_;
  std::vector<uint8_t> meta_list_;     // the present meta types, ascending
  std::vector<uint8_t> channel_list_;  // the present status indices, ascending
};

// The state one payload's tracks are read with, reused from track to track.
struct TrackReadScratch {
  KindSectionsReader kinds;
  std::vector<uint32_t> deltas;
};

Status ReadStandardTrack(ByteView payload, bool mtf_opcodes, TrackReadScratch& s, AxmTrack& out) {
  out.notes.clear();
  PayloadReader r(payload);
  const uint64_t count = r.Uvarint("event count");
  const ByteView rle = r.Section("delta stream");
  const ByteView ops = r.Section("opcode stream");
  if (!r.ok()) return Error(r.failure());
  if (ops.size() != count) {
    return Error(fmt::format("{}, but the opcode stream holds {}", CountOf(count, "event"),
                             CountOf(ops.size(), "byte")));
  }
  if (Status st = ReadDeltaRle(rle, count, kMaxMidiVarLen, s.deltas); !st.ok()) return st;
  const Bytes opcodes = mtf_opcodes ? InverseMtfTransform(ops) : Bytes(ops.begin(), ops.end());
  if (Status st = s.kinds.Read(r, opcodes, s.deltas, out.events); !st.ok()) return st;
  if (!r.AtEnd())
    return Error(fmt::format("{} after the last group", CountOf(r.remaining(), "byte")));
  return OkStatus();
}

Status ReadNoteBlock(PayloadReader& r, std::vector<MidiNoteRecord>& notes) {
  notes.clear();
  const uint64_t count = r.Uvarint("note count");
  if (!r.ok()) return Error(r.failure());
  if (count == 0) return OkStatus();
  PayloadReader ticks(r.Section("start tick stream"));
  const ByteView channels_mtf = r.Section("channel stream");
  const ByteView pitches = r.Section("pitch stream");
  const ByteView velocities = r.Section("velocity stream");
  PayloadReader durations(r.Section("duration stream"));
  if (!r.ok()) return Error(r.failure());
  // One byte per note in each of these: the count is bounded by the payload.
  if (channels_mtf.size() != count || pitches.size() != count || velocities.size() != count) {
    return Error(fmt::format(
        "{}, but the channel, pitch and velocity streams hold {}, {} and {} bytes",
        CountOf(count, "note"), channels_mtf.size(), pitches.size(), velocities.size()));
  }
  const Bytes channels = InverseMtfTransform(channels_mtf);
  notes.reserve(channels.size());
  uint64_t tick = 0;
  uint8_t pitch = 0;
  uint8_t velocity = 0;
  for (size_t i = 0; i < channels.size(); ++i) {
    const uint64_t step = ticks.Uvarint("start tick stream");
    const uint64_t duration = durations.Uvarint("duration stream");
    if (!ticks.ok()) return Error(fmt::format("note {}: {}", i, ticks.failure()));
    if (!durations.ok()) return Error(fmt::format("note {}: {}", i, durations.failure()));
    if (step > std::numeric_limits<uint64_t>::max() - tick) {
      return Error(fmt::format("note {}: its start tick is past 2^64", i));
    }
    tick += step;
    if (duration > std::numeric_limits<uint64_t>::max() - tick) {
      return Error(fmt::format("note {}: its end tick is past 2^64", i));
    }
    pitch = static_cast<uint8_t>(pitch + pitches[i]);
    velocity = static_cast<uint8_t>(velocity + velocities[i]);
    if (channels[i] > 15) return Error(fmt::format("note {}: channel {}", i, channels[i]));
    // A note-on of velocity 0 is a note-off: no note record has one.
    if (velocity == 0) return Error(fmt::format("note {}: velocity 0", i));
    notes.push_back(MidiNoteRecord{tick, channels[i], pitch, velocity, duration});
  }
  if (!ticks.AtEnd()) return Error("start tick stream holds bytes no note uses");
  if (!durations.AtEnd()) return Error("duration stream holds bytes no note uses");
  return OkStatus();
}

Status ReadFusedTrack(ByteView payload, TrackReadScratch& s, AxmTrack& out) {
  PayloadReader r(payload);
  if (Status st = ReadNoteBlock(r, out.notes); !st.ok()) return st;
  const uint64_t count = r.Uvarint("ordinary event count");
  if (!r.ok()) return Error(r.failure());
  out.events.clear();
  if (count > 0) {
    const ByteView rle = r.Section("delta stream");
    const ByteView ops = r.Section("opcode stream");
    if (!r.ok()) return Error(r.failure());
    if (ops.size() != count) {
      return Error(fmt::format("{}, but the opcode stream holds {}",
                               CountOf(count, "ordinary event"), CountOf(ops.size(), "byte")));
    }
    // Fused notes removed between two ordinary events can leave them up to 2^32 - 1 ticks apart.
    if (Status st = ReadDeltaRle(rle, count, std::numeric_limits<uint32_t>::max(), s.deltas);
        !st.ok()) {
      return st;
    }
    if (Status st = s.kinds.Read(r, InverseMtfTransform(ops), s.deltas, out.events); !st.ok()) {
      return st;
    }
  }
  if (!r.AtEnd())
    return Error(fmt::format("{} after the last group", CountOf(r.remaining(), "byte")));
  return OkStatus();
}

Status ReadTrackInto(ByteView payload, AxmFormat format, TrackReadScratch& s, AxmTrack& out) {
  if (format == AxmFormat::kAxm3) return ReadFusedTrack(payload, s, out);
  out.notes.clear();
  return ReadStandardTrack(payload, format == AxmFormat::kAxm2, s, out);
}

// ---------------------------------------------------------------------------------------------
// Writing the Standard MIDI File.

// Appends `value` (at most kMaxMidiVarLen) as a MIDI variable-length number in its fewest bytes.
void PutMidiVarLen(Bytes& out, uint32_t value) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

// Appends the event with its status byte. Its blob holds at most kMaxMidiVarLen bytes.
void PutEvent(Bytes& out, const MidiSemanticEvent& e) {
  if (e.opcode < kStatusCount) {
    out.push_back(static_cast<uint8_t>(e.opcode + 0x80));
    out.push_back(e.data1);
    if (e.has_data2) out.push_back(e.data2);
    return;
  }
  switch (e.opcode) {
    case kMidiOpMeta:
      out.push_back(0xFF);
      out.push_back(e.meta_type);
      PutMidiVarLen(out, static_cast<uint32_t>(e.blob.size()));
      break;
    case kMidiOpSysEx:
    case kMidiOpSysExEscape:
      out.push_back(e.opcode == kMidiOpSysEx ? 0xF0 : 0xF7);
      PutMidiVarLen(out, static_cast<uint32_t>(e.blob.size()));
      break;
    default:
      out.push_back(e.system_status);
      break;
  }
  Append(out, e.blob);
}

MidiSemanticEvent NoteEvent(const MidiNoteRecord& n, bool on) {
  MidiSemanticEvent e;
  e.opcode = static_cast<uint8_t>((on ? 0x10 : 0x00) | n.channel);
  e.data1 = n.pitch;
  e.data2 = on ? n.velocity : kNoteOffVelocity;
  e.has_data2 = true;
  return e;
}

// The note key of a channel message (channel * 256 + first data byte) and whether it opens or
// closes a note as the AXM3 packer pairs them.
enum class NoteRole { kNone, kOn, kOff };
struct NoteKey {
  NoteRole role = NoteRole::kNone;
  uint16_t key = 0;
};
NoteKey NoteKeyOf(const MidiSemanticEvent& e) {
  if (e.opcode >= kStatusCount) return {};
  const uint8_t type = static_cast<uint8_t>((e.opcode + 0x80) >> 4);
  const uint16_t key = static_cast<uint16_t>((e.opcode & 0x0F) * 256 + e.data1);
  if (type == 9 && e.has_data2 && e.data2 > 0) return {NoteRole::kOn, key};
  if (type == 8 || (type == 9 && e.has_data2 && e.data2 == 0)) return {NoteRole::kOff, key};
  return {};
}

constexpr size_t kNoteKeys = 16 * 256;

// The pairing the AXM3 packer will see when it reads the rebuilt track: per note key a
// first-in first-out list of waiting note-ons, each a note record's index or kUnpaired for an
// ordinary note-on, which never finds its note-off. Lists are singly linked over one node pool.
class PairingCheck {
 public:
  static constexpr uint32_t kUnpaired = std::numeric_limits<uint32_t>::max();

  void Clear() {
    for (uint16_t key : keys_) heads_[key] = tails_[key] = kNone;
    keys_.clear();
    nodes_.clear();
  }
  void Push(uint16_t key, uint32_t note) {
    if (heads_.empty()) {
      heads_.assign(kNoteKeys, kNone);
      tails_.assign(kNoteKeys, kNone);
    }
    const uint32_t node = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{note, kNone});
    if (heads_[key] == kNone) {
      heads_[key] = node;
      keys_.push_back(key);
    } else {
      nodes_[tails_[key]].next = node;
    }
    tails_[key] = node;
  }
  bool Empty(uint16_t key) const { return heads_.empty() || heads_[key] == kNone; }
  // Takes the oldest waiting note-on of `key` off its list, if it is `note`.
  bool PopIf(uint16_t key, uint32_t note) {
    if (Empty(key) || nodes_[heads_[key]].note != note) return false;
    const uint32_t next = nodes_[heads_[key]].next;
    heads_[key] = next;
    if (next == kNone) tails_[key] = kNone;
    return true;
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  struct Node {
    uint32_t note;
    uint32_t next;
  };
  std::vector<uint32_t> heads_;
  std::vector<uint32_t> tails_;
  std::vector<uint16_t> keys_;  // keys whose list was used, to reset them
  std::vector<Node> nodes_;
};

// Writes the events of an AXM3 track: the notes as note-on and note-off pairs merged with the
// ordinary events by tick, as the header describes. Reused from track to track.
class FusedTrackWriter {
 public:
  Status Write(const AxmTrack& track, Bytes& out) {
    out_ = &out;
    track_ = &track;
    previous_tick_ = 0;
    pairing_.Clear();

    // Absolute ticks of the ordinary events.
    ordinary_ticks_.clear();
    ordinary_ticks_.reserve(track.events.size());
    uint64_t tick = 0;
    for (const MidiTrackEvent& t : track.events) {
      tick += t.delta;  // at most 2^32 events of 2^32 ticks: no overflow
      ordinary_ticks_.push_back(tick);
    }
    // Note-offs of notes that last, by tick and, within a tick, in note order, which is the
    // order in which first-in first-out lists close notes of one key.
    offs_.clear();
    for (uint32_t i = 0; i < track.notes.size(); ++i) {
      const MidiNoteRecord& n = track.notes[i];
      if (n.duration > 0) offs_.emplace_back(n.abs_tick + n.duration, i);
    }
    std::sort(offs_.begin(), offs_.end());

    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    size_t on = 0, off = 0, ordinary = 0;
    const size_t notes = track.notes.size();
    const size_t events = track.events.size();
    while (on < notes || off < offs_.size() || ordinary < events) {
      const uint64_t t = std::min({on < notes ? track.notes[on].abs_tick : kNever,
                                   off < offs_.size() ? offs_[off].first : kNever,
                                   ordinary < events ? ordinary_ticks_[ordinary] : kNever});
      for (; off < offs_.size() && offs_[off].first == t; ++off) {
        if (Status s = NoteOff(offs_[off].second, t); !s.ok()) return s;
      }
      size_t on_end = on;
      while (on_end < notes && track.notes[on_end].abs_tick == t) ++on_end;
      size_t ordinary_end = ordinary;
      while (ordinary_end < events && ordinary_ticks_[ordinary_end] == t) ++ordinary_end;
      if (Status s = WriteTick(on, on_end, ordinary, ordinary_end); !s.ok()) return s;
      on = on_end;
      ordinary = ordinary_end;
    }
    return OkStatus();
  }

 private:
  static constexpr int32_t kNone = -1;

  Status Put(uint64_t tick, const MidiSemanticEvent& e) {
    const uint64_t gap = tick - previous_tick_;
    if (gap > kMaxMidiVarLen) {
      return Error(fmt::format("events {} ticks apart, more than a MIDI delta time holds", gap));
    }
    if (e.blob.size() > kMaxMidiVarLen) return Error("a payload is longer than MIDI can say");
    PutMidiVarLen(*out_, static_cast<uint32_t>(gap));
    PutEvent(*out_, e);
    previous_tick_ = tick;
    return OkStatus();
  }

  Status NoteOn(uint32_t i) {
    const MidiNoteRecord& n = track_->notes[i];
    pairing_.Push(static_cast<uint16_t>(n.channel * 256 + n.pitch), i);
    if (Status s = Put(n.abs_tick, NoteEvent(n, true)); !s.ok()) return s;
    return n.duration == 0 ? NoteOff(i, n.abs_tick) : OkStatus();
  }

  Status NoteOff(uint32_t i, uint64_t tick) {
    const MidiNoteRecord& n = track_->notes[i];
    if (!pairing_.PopIf(static_cast<uint16_t>(n.channel * 256 + n.pitch), i)) {
      return Error(fmt::format(
          "note {} (channel {}, pitch {}, ticks {} to {}) would not pair with its own note-off", i,
          n.channel, n.pitch, n.abs_tick, tick));
    }
    return Put(tick, NoteEvent(n, false));
  }

  Status Ordinary(size_t k) {
    const MidiSemanticEvent& e = track_->events[k].event;
    const NoteKey note = NoteKeyOf(e);
    if (note.role == NoteRole::kOn) pairing_.Push(note.key, PairingCheck::kUnpaired);
    if (note.role == NoteRole::kOff && !pairing_.Empty(note.key)) {
      return Error(
          fmt::format("ordinary event {}, a note-off at tick {}, would close a waiting note", k,
                      ordinary_ticks_[k]));
    }
    return Put(ordinary_ticks_[k], e);
  }

  // Writes the notes that start at tick t, [on, on_end), among the ordinary events of that tick,
  // [ordinary, ordinary_end). Slot j is the place before the tick's ordinary event j (slot m after
  // all m of them). A note-on of key K must come before the tick's first ordinary note-on of K
  // (which never closes, so nothing behind it would), and one of a lasting note after the tick's
  // last ordinary note-off of K (which closes nothing, so no note of K may be waiting). Within
  // those bounds every note-on takes the latest slot that keeps the notes in order, but not past
  // the end of the track unless the bounds force it.
  Status WriteTick(size_t on, size_t on_end, size_t ordinary, size_t ordinary_end) {
    const size_t m = ordinary_end - ordinary;
    if (on == on_end) {
      for (size_t k = ordinary; k < ordinary_end; ++k) {
        if (Status s = Ordinary(k); !s.ok()) return s;
      }
      return OkStatus();
    }
    if (first_on_.empty()) {
      first_on_.assign(kNoteKeys, kNone);
      last_off_.assign(kNoteKeys, kNone);
    }
    size_t end_of_track = m;
    for (size_t k = ordinary; k < ordinary_end; ++k) {
      const MidiSemanticEvent& e = track_->events[k].event;
      const int32_t j = static_cast<int32_t>(k - ordinary);
      if (e.opcode == kMidiOpMeta && e.meta_type == kEndOfTrack && end_of_track == m) {
        end_of_track = static_cast<size_t>(j);
      }
      const NoteKey note = NoteKeyOf(e);
      if (note.role == NoteRole::kNone) continue;
      if (first_on_[note.key] == kNone && last_off_[note.key] == kNone)
        touched_.push_back(note.key);
      if (note.role == NoteRole::kOn && first_on_[note.key] == kNone) first_on_[note.key] = j;
      if (note.role == NoteRole::kOff) last_off_[note.key] = j;
    }
    lower_.clear();
    upper_.clear();
    for (size_t i = on; i < on_end; ++i) {
      const MidiNoteRecord& n = track_->notes[i];
      const uint16_t key = static_cast<uint16_t>(n.channel * 256 + n.pitch);
      const size_t hi = first_on_[key] == kNone ? m : static_cast<size_t>(first_on_[key]);
      // A note of no duration closes at once, so a later note-off of its key finds nothing.
      const size_t lo =
          n.duration == 0 || last_off_[key] == kNone ? 0 : static_cast<size_t>(last_off_[key]) + 1;
      lower_.push_back(lo);
      upper_.push_back(hi);
    }
    for (uint16_t key : touched_) first_on_[key] = last_off_[key] = kNone;
    touched_.clear();

    if (!PlaceLatest(end_of_track)) PlaceLatest(m);

    size_t next = on;
    for (size_t j = 0; j <= m; ++j) {
      for (; next < on_end && slots_[next - on] == j; ++next) {
        if (Status s = NoteOn(static_cast<uint32_t>(next)); !s.ok()) return s;
      }
      if (j < m) {
        if (Status s = Ordinary(ordinary + j); !s.ok()) return s;
      }
    }
    return OkStatus();
  }

  // Gives each note-on of the tick the latest slot within its bounds, and not past `cap` where
  // its bounds allow, with the slots never decreasing in note order. False when some slot falls
  // below its lower bound; then the pairing check reports the payload, unless placing without
  // the cap succeeds.
  bool PlaceLatest(size_t cap) {
    const size_t count = lower_.size();
    slots_.assign(count, 0);
    size_t limit = std::numeric_limits<size_t>::max();
    bool fits = true;
    for (size_t i = count; i-- > 0;) {
      const size_t capped = std::min(upper_[i], cap);
      const size_t bound = capped >= lower_[i] ? capped : upper_[i];
      limit = std::min(limit, bound);
      slots_[i] = limit;
      fits = fits && limit >= lower_[i];
    }
    return fits;
  }

  Bytes* out_ = nullptr;
  const AxmTrack* track_ = nullptr;
  uint64_t previous_tick_ = 0;
  PairingCheck pairing_;
  std::vector<uint64_t> ordinary_ticks_;
  std::vector<std::pair<uint64_t, uint32_t>> offs_;
  std::vector<int32_t> first_on_;  // per key within one tick: first ordinary note-on
  std::vector<int32_t> last_off_;  // per key within one tick: last ordinary note-off
  std::vector<uint16_t> touched_;
  std::vector<size_t> lower_;
  std::vector<size_t> upper_;
  std::vector<size_t> slots_;
};

struct TrackWriteScratch {
  FusedTrackWriter fused;
};

// Appends one "MTrk" chunk holding `track`.
Status AppendTrackChunk(const AxmTrack& track, AxmFormat format, TrackWriteScratch& s, Bytes& out) {
  Append(out, AsBytes("MTrk"));
  const size_t length_at = out.size();
  out.resize(out.size() + 4);
  if (format == AxmFormat::kAxm3) {
    if (Status st = s.fused.Write(track, out); !st.ok()) return st;
  } else {
    for (const MidiTrackEvent& t : track.events) {
      // Bounded when read; checked again for a payload built by hand.
      if (t.delta > kMaxMidiVarLen || t.event.blob.size() > kMaxMidiVarLen) {
        return Error("a delta time or payload is larger than MIDI can say");
      }
      PutMidiVarLen(out, t.delta);
      PutEvent(out, t.event);
    }
  }
  const size_t length = out.size() - length_at - 4;
  if (length > std::numeric_limits<uint32_t>::max()) {
    return Error(fmt::format("{} bytes of events are more than a track chunk holds", length));
  }
  for (int i = 0; i < 4; ++i) {
    out[length_at + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
  return OkStatus();
}

// The parts of a payload around its tracks.
struct AxmContainer {
  std::string_view magic;
  AxmFormat format = AxmFormat::kAxm1;
  ByteView header_chunk;
  uint16_t track_count = 0;
  PayloadReader tracks;  // from the first track section on
};

Result<AxmContainer> OpenContainer(ByteView payload) {
  Result<std::string_view> magic = ReadPayloadHead(payload, kMidiMagics, kMidiKind);
  if (!magic.ok()) return magic.error();
  AxmContainer c;
  c.magic = *magic;
  c.format = c.magic == "AXM1"   ? AxmFormat::kAxm1
             : c.magic == "AXM2" ? AxmFormat::kAxm2
                                 : AxmFormat::kAxm3;
  PayloadReader r(payload.subspan(5));
  c.header_chunk = r.Section("header chunk section");
  const uint64_t track_count = r.Uvarint("track count");
  if (!r.ok()) return CorruptPayload(c.magic, kMidiKind, r.failure());
  // Every track section takes at least one byte.
  if (track_count > r.remaining()) {
    return CorruptPayload(c.magic, kMidiKind,
                          fmt::format("{} claimed with {} left", CountOf(track_count, "track"),
                                      CountOf(r.remaining(), "byte")));
  }
  const ByteView h = c.header_chunk;
  if (h.size() < 14 || std::memcmp(h.data(), "MThd", 4) != 0 || GetBE32(h.data() + 4) < 6 ||
      GetBE32(h.data() + 4) != h.size() - 8) {
    return CorruptPayload(c.magic, kMidiKind, "the header chunk is not a MIDI header chunk");
  }
  if (track_count != GetBE16(h.data() + 10)) {
    return CorruptPayload(c.magic, kMidiKind,
                          fmt::format("{}, but the header chunk announces {}",
                                      CountOf(track_count, "track"), GetBE16(h.data() + 10)));
  }
  c.track_count = static_cast<uint16_t>(track_count);
  c.tracks = r;
  return c;
}

Error TrackError(const AxmContainer& c, size_t index, const Error& e) {
  return CorruptPayload(c.magic, kMidiKind, fmt::format("track {}: {}", index, e.message()));
}

// The section of the next track, or the trailing bytes after the last.
Result<ByteView> NextSection(AxmContainer& c, const char* field) {
  const ByteView section = c.tracks.Section(field);
  if (!c.tracks.ok()) return CorruptPayload(c.magic, kMidiKind, c.tracks.failure());
  return section;
}

Status CheckEnd(const AxmContainer& c) {
  if (!c.tracks.AtEnd()) {
    return CorruptPayload(
        c.magic, kMidiKind,
        fmt::format("{} after the trailing section", CountOf(c.tracks.remaining(), "byte")));
  }
  return OkStatus();
}

Error TooLarge(std::string_view magic, size_t max_size) {
  return CorruptPayload(
      magic, kMidiKind,
      fmt::format("the MIDI file restores to more than the limit of {} bytes", max_size));
}

}  // namespace

Result<AxmTrack> ReadAxmTrack(ByteView track_payload, AxmFormat format) {
  auto scratch = std::make_unique<TrackReadScratch>();
  AxmTrack track;
  if (Status s = ReadTrackInto(track_payload, format, *scratch, track); !s.ok()) return s.error();
  return track;
}

Result<AxmPayload> ReadAxmPayload(ByteView payload) {
  Result<AxmContainer> c = OpenContainer(payload);
  if (!c.ok()) return c.error();
  AxmPayload out;
  out.format = c->format;
  out.header_chunk = c->header_chunk;
  out.tracks.resize(c->track_count);
  auto scratch = std::make_unique<TrackReadScratch>();
  for (size_t i = 0; i < out.tracks.size(); ++i) {
    Result<ByteView> section = NextSection(*c, "track section");
    if (!section.ok()) return section.error();
    if (Status s = ReadTrackInto(*section, c->format, *scratch, out.tracks[i]); !s.ok()) {
      return TrackError(*c, i, s.error());
    }
  }
  Result<ByteView> trailing = NextSection(*c, "trailing section");
  if (!trailing.ok()) return trailing.error();
  if (Status s = CheckEnd(*c); !s.ok()) return s.error();
  out.trailing = *trailing;
  return out;
}

Result<Bytes> WriteStandardMidiFile(const AxmPayload& payload, size_t max_size) {
  const std::string_view magic = kMidiMagics[static_cast<int>(payload.format)];
  Bytes out;
  Append(out, payload.header_chunk);
  auto scratch = std::make_unique<TrackWriteScratch>();
  for (size_t i = 0; i < payload.tracks.size(); ++i) {
    if (Status s = AppendTrackChunk(payload.tracks[i], payload.format, *scratch, out); !s.ok()) {
      return CorruptPayload(magic, kMidiKind, fmt::format("track {}: {}", i, s.error().message()));
    }
    if (out.size() > max_size) return TooLarge(magic, max_size);
  }
  if (payload.trailing.size() > max_size - out.size()) return TooLarge(magic, max_size);
  Append(out, payload.trailing);
  return out;
}

Result<Bytes> UnpackMidiBytes(ByteView payload, size_t max_size) {
  Result<AxmContainer> c = OpenContainer(payload);
  if (!c.ok()) return c.error();
  if (c->header_chunk.size() > max_size) return TooLarge(c->magic, max_size);
  Bytes out;
  out.reserve(std::min(max_size, 2 * payload.size()));
  Append(out, c->header_chunk);
  auto read = std::make_unique<TrackReadScratch>();
  auto write = std::make_unique<TrackWriteScratch>();
  AxmTrack track;
  for (size_t i = 0; i < c->track_count; ++i) {
    Result<ByteView> section = NextSection(*c, "track section");
    if (!section.ok()) return section.error();
    if (Status s = ReadTrackInto(*section, c->format, *read, track); !s.ok()) {
      return TrackError(*c, i, s.error());
    }
    if (Status s = AppendTrackChunk(track, c->format, *write, out); !s.ok()) {
      return TrackError(*c, i, s.error());
    }
    if (out.size() > max_size) return TooLarge(c->magic, max_size);
  }
  Result<ByteView> trailing = NextSection(*c, "trailing section");
  if (!trailing.ok()) return trailing.error();
  if (Status s = CheckEnd(*c); !s.ok()) return s.error();
  if (trailing->size() > max_size - out.size()) return TooLarge(c->magic, max_size);
  Append(out, *trailing);
  return out;
}

}  // namespace marlin
