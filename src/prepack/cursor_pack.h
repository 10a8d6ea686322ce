// Re-encodings of a cursor (.cur) payload for the bundle compressor. A cursor file is a list of
// 16-bit little-endian timing values, ended by a pair whose second byte is 0xFF or by the end of
// the file, followed by a trailer that is carried unchanged. Each format rewrites the values as
// differences so that the slowly rising timings become runs of small numbers:
//
//   AXC1  "AXC1" 01 uvarint(n) uvarint(v0) svarint(d1..dn-1)                 section(trailer)
//   AXC2  "AXC2" 01 uvarint(n) uvarint(v0) svarint(e1..en-1)                 section(trailer)
//   AXC3  "AXC3" 01 uvarint(n) uvarint(v0) svarint(s) svarint(r1..rn-1)      section(trailer)
//   AXC4  "AXC4" 01 uvarint(n) uvarint(v0) tokens(e1..en-1)                  section(trailer)
//
// with d[i] = v[i] - v[i-1], e[i] = d[i] - d[i-1] (d[0] = 0), s the median step and
// r[i] = v[i] - (v0 + i*s). AXC4 writes a non-zero e as svarint(e+1) or svarint(e-1) by sign, and
// a run of r zeros as uvarint 0, uvarint r.
//
// All functions are pure and thread-compatible: they keep no state and never log.
#ifndef MARLIN_PREPACK_CURSOR_PACK_H_
#define MARLIN_PREPACK_CURSOR_PACK_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "prepack/section.h"

namespace marlin {

// The values of a cursor payload and the bytes after them. `trailer` views the parsed payload.
struct CursorValues {
  std::vector<uint32_t> values;
  ByteView trailer;
};

// Reads 16-bit little-endian values from offset 0 until a pair whose second byte is 0xFF (that
// pair starts the trailer), a single left-over byte (the trailer) or the end. Never fails.
CursorValues ParseCursorValues(ByteView data);

// AXC1 and AXC2. Need at least one value: with none they throw std::out_of_range.
Bytes PackCursorDelta(std::span<const uint32_t> values, ByteView trailer);
Bytes PackCursorDelta2(std::span<const uint32_t> values, ByteView trailer);

// AXC3 and AXC4; nullopt with fewer than three values.
std::optional<Bytes> PackCursorPolynomial(std::span<const uint32_t> values, ByteView trailer);
std::optional<Bytes> PackCursorDelta2Rle(std::span<const uint32_t> values, ByteView trailer);

// Every cursor re-encoding that applies, in the order AXC1 ("AXC1-cur-standard"), AXC2
// ("AXC1-cur-standard2"), AXC3 ("AXC3-cur-poly"), AXC4 ("AXC4-cur-rle"); empty when the payload
// holds no value.
std::vector<PrepackCandidate> PackCursorCandidates(ByteView data);

}  // namespace marlin

#endif  // MARLIN_PREPACK_CURSOR_PACK_H_
