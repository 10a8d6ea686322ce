// Decoder of the MIDI re-encodings AXM1, AXM2 (prepack/midi_pack.h) and AXM3
// (prepack/midi_pack_ext.h): reads a payload back into its events and rebuilds a Standard MIDI
// File from them.
//
// The formats keep every event but not how the source spelt it, so the rebuilt file is not the
// source byte for byte. It holds the header chunk and the bytes after the announced tracks as
// stored, and one "MTrk" chunk per track with its length recomputed, in which
//   - every event carries its status byte (no running status) and every variable-length number
//     (delta times, meta and system exclusive lengths) takes its fewest bytes;
//   - an AXM3 note becomes a note-on 9n pitch velocity and, `duration` ticks later, a note-off
//     8n pitch 0x40. The source's note-off form and release velocity are not kept; 8n with release
//     velocity 64 is the explicit note-off that MIDI defines for "no release velocity".
//   - AXM3 notes are merged with the ordinary events by tick. Within a tick the note-offs of
//     notes begun earlier come first, then the ordinary events in their stored order, with each
//     note-on (and the note-off of a note of no duration, right after it) placed as late as the
//     pairing allows and before the end-of-track event where possible. The placement keeps the
//     pairing of the source: first-in first-out per channel and pitch, notes that never end and
//     note-offs without a note left unpaired, and the notes in their stored order.
// So packing the rebuilt file with the same transform gives back the payload byte for byte, and
// for AXM1 and AXM2 the rebuilt file holds exactly the source's events with their delta times.
//
// The reader is strict: besides truncations and bytes left over it refuses groups out of order
// or never used, opcodes and system statuses that no event has, a track count that differs from
// the header's, delta runs and numbers not in the packer's spelling, notes of velocity 0 or on a
// channel above 15, and AXM3 notes that would not pair as stored. Every payload it accepts is one
// the packer writes for the rebuilt file.
//
// Pure and thread-compatible. Never reads outside the payload; every count is checked against
// the bytes that must hold it before anything is reserved, and the rebuilt file against
// `max_size`.
#ifndef MARLIN_PREPACK_MIDI_UNPACK_H_
#define MARLIN_PREPACK_MIDI_UNPACK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "prepack/midi_pack.h"
#include "prepack/section.h"

namespace marlin {

enum class AxmFormat { kAxm1, kAxm2, kAxm3 };

// One fused note of an AXM3 track.
struct MidiNoteRecord {
  uint64_t abs_tick = 0;  // tick of the note-on
  uint8_t channel = 0;
  uint8_t pitch = 0;
  uint8_t velocity = 0;  // of the note-on
  uint64_t duration = 0;
  bool operator==(const MidiNoteRecord&) const = default;
};

// An event with the ticks since the event before it.
struct MidiTrackEvent {
  uint32_t delta = 0;
  MidiSemanticEvent event;  // its blob views the payload
};

struct AxmTrack {
  // AXM3: the fused notes in stored order (by start tick). Empty for AXM1 and AXM2.
  std::vector<MidiNoteRecord> notes;
  // AXM1, AXM2: every event of the track. AXM3: the ordinary events, each delta counted from the
  // ordinary event before it (so up to 2^32 - 1).
  std::vector<MidiTrackEvent> events;
};

struct AxmPayload {
  AxmFormat format = AxmFormat::kAxm1;
  ByteView header_chunk;  // views the payload
  std::vector<AxmTrack> tracks;
  ByteView trailing;  // views the payload
};

// Reads one track section of the given format. Errors name what is wrong, e.g. "meta type stream
// is cut off" (without the "corrupt ... payload" prefix, which the caller adds).
Result<AxmTrack> ReadAxmTrack(ByteView track_payload, AxmFormat format);

// Reads a whole AXM1, AXM2 or AXM3 payload. Errors: "not a MIDI payload: ...", "unsupported AXM1
// MIDI payload version 2 ...", "corrupt AXM3 MIDI payload: track 2: ...".
Result<AxmPayload> ReadAxmPayload(ByteView payload);

// The Standard MIDI File the payload was read from, rebuilt as described above. `payload` is as
// ReadAxmPayload gives it (AXM3 notes in start tick order). Errors when events lie further apart
// than a MIDI delta time holds, when AXM3 notes would not pair as stored, or when the file would
// exceed `max_size` bytes.
Result<Bytes> WriteStandardMidiFile(const AxmPayload& payload,
                                    size_t max_size = kMaxRestoredFileSize);

// ReadAxmPayload and WriteStandardMidiFile in one pass, a track at a time.
Result<Bytes> UnpackMidiBytes(ByteView payload, size_t max_size = kMaxRestoredFileSize);

}  // namespace marlin

#endif  // MARLIN_PREPACK_MIDI_UNPACK_H_
