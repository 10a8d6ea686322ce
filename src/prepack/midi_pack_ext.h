// AXM3: a MIDI re-encoding that fuses every note-on with the note-off that ends it.
//
// Each track becomes two blocks. The note block holds one record per fused note (start tick,
// channel, pitch, velocity, duration), sorted by start tick and split into five streams; the
// ordinary block holds every other event in track order, in the stream layout of an AXM1 track
// (prepack/midi_pack.h) with the delta times recomputed between ordinary events:
//
//   file      "AXM3", 01, then as AXM1: header chunk, track count, track sections, trailing bytes
//   track     note block, ordinary block
//   note      uvarint(P); when P > 0: section(uvarint start-tick steps), section(MTF channels),
//             section(Δ pitches), section(Δ velocities), section(uvarint durations)
//   ordinary  uvarint(R); when R > 0: section(delta RLE), section(MTF opcodes), kind sections
//
// A note-on (9n with velocity > 0) waits in a first-in first-out list per (channel, pitch); a
// note-off (8n, or 9n with velocity 0) closes the oldest waiting note of its key. Unmatched
// note-ons and note-offs stay ordinary events. Lost on purpose: the note-off's release velocity
// and form, and the order within one tick of fused events relative to the other events. Notes
// with the same start tick keep the order of their note-ons.
//
// Both functions are pure and thread-compatible, never log, never throw and never read outside
// their input. They read tracks exactly as AXM1 does and decline the same malformed inputs; in
// addition they decline a track in which two consecutive ordinary events lie 2^32 ticks or more
// apart, a distance that the 32-bit delta list cannot hold.
#ifndef MARLIN_PREPACK_MIDI_PACK_EXT_H_
#define MARLIN_PREPACK_MIDI_PACK_EXT_H_

#include <optional>

#include "base/bytes.h"

namespace marlin {

// The AXM3 payload of one track chunk (the bytes after its 8-byte header); nullopt = declined.
std::optional<Bytes> PackTrackPayloadExt(ByteView track);

// The whole AXM3 transform; nullopt = declined.
std::optional<Bytes> PackMidiBytesExt(ByteView file);

}  // namespace marlin

#endif  // MARLIN_PREPACK_MIDI_PACK_EXT_H_
