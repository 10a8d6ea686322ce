// The MIDI event model and the stream-separated MIDI re-encodings AXM1 and AXM2.
//
// A Standard MIDI File is rewritten so that, inside each track, the delta times, the event kinds,
// the meta and system payloads and the data bytes of every channel status byte sit in separate
// homogeneous sections: the bundle compressor then sees long runs of similar bytes instead of
// interleaved records. Layout (uvarint and section as written by prepack/section.h):
//
//   file    "AXM1" | "AXM2", 01, section(header chunk, verbatim), uvarint(announced tracks),
//           one section(track payload) per announced track, section(every byte after them)
//   track   uvarint(events), section(delta RLE), section(opcodes), kind sections
//   kind    section(meta types), section(system statuses), uvarint(meta type count),
//   sections  per meta type ascending: type, section(uvarint lengths), section(data),
//           section(system lengths), section(system data), uvarint(status count),
//           per channel status ascending: status, section(Δ data1), section(Δ data2)
//
// AXM2 differs from AXM1 only in its magic and in the opcode section, which holds the
// move-to-front transform of the opcodes. Δ is byte-delta coding: out[i] = in[i] - in[i-1] mod 256
// with in[-1] = 0. Opcodes: 0x00-0x6F channel message (status - 0x80), 0x70 meta event, 0x71
// system exclusive (F0), 0x72 escape (F7), 0x73 any other system message.
//
// The formats keep every event with its delta time, kind, data bytes and payload, in track order.
// They do not keep whether an event used running status nor how many bytes a variable-length
// number took. prepack/midi_unpack.h reads them back and rebuilds a MIDI file.
//
// Every function here is pure and thread-compatible: no shared state, no logging, no exceptions,
// and no read outside the input on any input. A malformed input makes a transform decline
// (std::nullopt) as a whole.
#ifndef MARLIN_PREPACK_MIDI_PACK_H_
#define MARLIN_PREPACK_MIDI_PACK_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "platform/thread_instance.h"

namespace marlin {

// Opcodes of the events that are not channel messages.
inline constexpr uint8_t kMidiOpMeta = 0x70;
inline constexpr uint8_t kMidiOpSysEx = 0x71;
inline constexpr uint8_t kMidiOpSysExEscape = 0x72;
inline constexpr uint8_t kMidiOpSystem = 0x73;

// One parsed event.
struct MidiSemanticEvent {
  uint8_t opcode = 0;         // see the opcode list above
  uint8_t data1 = 0;          // first data byte of a channel message, else 0
  uint8_t data2 = 0;          // second data byte of a channel message that has one, else 0
  bool has_data2 = false;     // the channel message has a second data byte
  uint8_t meta_type = 0;      // type byte of a meta event, else 0
  uint8_t system_status = 0;  // status byte of an opcode 0x73 event, else 0
  // Payload of a meta or system exclusive event (after type and length), or the data bytes of a
  // system message; empty when there are none. A view into the parsed bytes.
  ByteView blob;
};

struct MidiVarLen {
  uint32_t value = 0;
  size_t next = 0;  // position after the last byte read
};

// Reads the MIDI variable-length number at `pos` (1 to 4 bytes, so at most 0x0FFFFFFF).
// nullopt when it would need a fifth byte or the data ends before its last byte.
inline std::optional<MidiVarLen> ReadMidiVarLen(ByteView data, size_t pos) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i, ++pos) {
    if (pos >= data.size()) return std::nullopt;
    const uint8_t b = data[pos];
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return MidiVarLen{value, pos + 1};
  }
  return std::nullopt;  // a fifth byte would be needed
}

struct ParsedMidiEvent {
  MidiSemanticEvent event;
  size_t next = 0;             // position after the event
  uint8_t running_status = 0;  // running status for the next event; 0 = none
};

// ParseMidiSemanticEvent for a status byte of F0 or above, `pos` just after it.
std::optional<ParsedMidiEvent> ParseMidiSystemEvent(ByteView data, size_t pos, uint8_t status,
                                                    uint8_t running_status);

// Parses the event that starts at `pos` (just after its delta time). A data byte at `pos` reuses
// `running_status` (0 = none, which fails). Channel messages set the running status, meta,
// system exclusive and system common messages clear it, and the real-time messages F8, FA, FB,
// FC, FE leave it as it was. nullopt when the event is cut off by the end of `data`. Never reads
// outside `data`; `blob` views `data`. Channel messages, nearly every event of a file, are parsed
// inline.
inline std::optional<ParsedMidiEvent> ParseMidiSemanticEvent(ByteView data, size_t pos,
                                                             uint8_t running_status) {
  if (pos >= data.size()) return std::nullopt;
  uint8_t status = data[pos];
  if (status >= 0x80) {
    ++pos;
  } else {
    if (running_status == 0) return std::nullopt;
    status = running_status;
  }
  if (status >= 0xF0) return ParseMidiSystemEvent(data, pos, status, running_status);
  const size_t left = data.size() - pos;
  ParsedMidiEvent r;
  MidiSemanticEvent& e = r.event;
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

// Run-length form of a list of delta times: a non-zero v is the uvarint v + 1; a run of r zeros
// is r bytes 01 when r < 3, else the uvarint 0 followed by the uvarint r.
Bytes EncodeDeltaRle(std::span<const uint32_t> values);

// AXM1: the payload of one track chunk (the bytes after its 8-byte chunk header), and the whole
// file. nullopt = declined.
std::optional<Bytes> PackTrackPayload(ByteView track);
std::optional<Bytes> PackMidiBytes(ByteView file);

// AXM2: as AXM1 with the opcode section move-to-front coded and the magic "AXM2".
std::optional<Bytes> PackTrackPayloadMtf(ByteView track);
std::optional<Bytes> PackMidiBytesMtf(ByteView file);

// The length of PackMidiBytes(file) (and so of PackMidiBytesMtf(file)), counted without writing
// it: selection needs AXM1 only when it is the smallest, which is rare. nullopt exactly when
// PackMidiBytes declines.
std::optional<size_t> MidiStandardPayloadSize(ByteView file);

// ---------------------------------------------------------------------------------------------
// Building blocks shared by the AXM1/AXM2 and AXM3 (prepack/midi_pack_ext.h) encoders.

// Walks the events of one track chunk's payload in order, calling
// `on_event(uint32_t delta, const MidiSemanticEvent&)` for each. False when the track ends inside
// a delta time or an event, or an event cannot be parsed; `on_event` may have been called for the
// events before the fault. Every encoder reads tracks through this, so all of them accept and
// decline exactly the same tracks.
template <typename OnEvent>
bool ForEachMidiTrackEvent(ByteView track, OnEvent&& on_event) {
  size_t pos = 0;
  uint8_t running_status = 0;
  while (pos < track.size()) {
    std::optional<MidiVarLen> delta = ReadMidiVarLen(track, pos);
    if (!delta) return false;
    std::optional<ParsedMidiEvent> parsed =
        ParseMidiSemanticEvent(track, delta->next, running_status);
    // The parser works on `track` itself, so an event can only end inside it; the progress check
    // guards the loop against a parser that consumed nothing.
    if (!parsed || parsed->next <= delta->next || parsed->next > track.size()) return false;
    running_status = parsed->running_status;
    on_event(delta->value, parsed->event);
    pos = parsed->next;
  }
  return true;
}

// Writes the run-length form of EncodeDeltaRle as the values arrive, keeping only the length of
// the current run of zeros, so that no list of deltas has to be held.
class DeltaRleWriter {
 public:
  explicit DeltaRleWriter(Bytes& out) : out_(out) {}
  void Add(uint32_t value) {
    if (value == 0) {
      ++zeros_;
      return;
    }
    Flush();
    if (value < 0x7F) {
      out_.push_back(static_cast<uint8_t>(value + 1));
    } else {
      WriteLong(value);
    }
  }
  // Writes the run of zeros that may still be pending; call once after the last value.
  void Finish() { Flush(); }

 private:
  void Flush() {
    if (zeros_ == 0) return;
    if (zeros_ < 3) {
      out_.insert(out_.end(), zeros_, 0x01);
    } else {
      WriteRun();
    }
    zeros_ = 0;
  }
  void WriteLong(uint32_t value);
  void WriteRun();

  Bytes& out_;
  uint64_t zeros_ = 0;
};

// The two data streams of one channel status byte.
struct ChannelPackStreams {
  Bytes data1;
  Bytes data2;
};

// The streams of a sequence of events grouped by kind: the opcodes, and everything that follows
// the opcode section in an AXM1 track (meta types, system statuses, meta groups, system streams,
// channel groups). Reusable: Clear() keeps the buffers' capacity, so one instance can serve all
// the tracks of a file. Groups are written in ascending key order.
class MidiKindStreams {
 public:
  void Clear();
  // Appends the event's opcode to the opcode stream and its bytes to the streams of its kind.
  void Add(const MidiSemanticEvent& event);
  const Bytes& opcodes() const { return opcodes_; }
  // Writes the sections that follow the opcode section, from the meta types to the channel
  // groups.
  void WriteKindSections(Bytes& out);

 private:
  static constexpr size_t kStatusCount = 0x70;  // channel status bytes 0x80 to 0xEF

  Bytes opcodes_;
  Bytes meta_types_;
  Bytes system_statuses_;
  Bytes system_lengths_;
  Bytes system_data_;
  std::array<Bytes, 256> meta_lengths_;
  std::array<Bytes, 256> meta_data_;
  std::array<ChannelPackStreams, kStatusCount> channels_;
  std::array<bool, 256> meta_used_{};
  std::array<bool, kStatusCount> status_used_{};
  // The keys in use, so that writing and clearing cost what was used, not the key space.
  std::vector<uint8_t> used_meta_list_;
  std::vector<uint8_t> used_status_list_;  // indices into channels_
};

// Runs `use(scratch)` on this thread's own scratch of type T, made on first use and kept from
// file to file, so that its buffers keep their capacity instead of being allocated (and their
// pages faulted in) again for every file. A scratch that served an input larger than
// kKeptScratchInputLimit is freed afterwards, so that one huge file does not pin its memory.
inline constexpr size_t kKeptScratchInputLimit = 512 * 1024;
template <typename T>
std::unique_ptr<T>& ThreadScratchSlot() {
  return ThreadInstance<std::unique_ptr<T>>();
}
template <typename T, typename Use>
auto WithThreadScratch(size_t input_size, Use&& use) {
  std::unique_ptr<T>& slot = ThreadScratchSlot<T>();
  // Taken out of its slot while in use: a failure (an exception) leaves the slot empty.
  std::unique_ptr<T> scratch = slot ? std::move(slot) : std::make_unique<T>();
  auto result = use(*scratch);
  if (input_size <= kKeptScratchInputLimit) slot = std::move(scratch);
  return result;
}

// Makes room for `extra` more bytes in `out`. Unlike a plain reserve, it grows the capacity at
// least geometrically, so that reserving before each of many appends stays linear.
inline void ReserveMore(Bytes& out, size_t extra) {
  if (out.capacity() - out.size() >= extra) return;
  out.reserve(std::max(out.size() + extra, 2 * out.capacity()));
}

// Appends section(Δ data): the byte-delta coding of `data` with its length.
void WriteByteDeltaSection(Bytes& out, ByteView data);

// Appends the encoding of one track chunk's payload to `out`; false = declined (whatever it
// appended is then discarded).
using MidiTrackEncoder = std::function<bool(ByteView track, Bytes& out)>;

// The container shared by AXM1, AXM2 and AXM3: checks the header chunk, writes `magic`, the
// version byte, the header chunk, the announced track count, one section per announced "MTrk"
// chunk encoded by `encode_track`, and the bytes after the last of them. Each track is encoded in
// place in the output and then given its length prefix, so no copy of it is held. `reserve` is
// the output capacity reserved up front. nullopt when the header or a chunk is missing or cut
// off, or a track is declined.
std::optional<Bytes> PackMidiContainer(ByteView file, std::string_view magic, size_t reserve,
                                       const MidiTrackEncoder& encode_track);

}  // namespace marlin

#endif  // MARLIN_PREPACK_MIDI_PACK_H_
