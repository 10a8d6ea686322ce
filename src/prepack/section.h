// The byte-level primitives every payload re-encoding writes with (unsigned LEB128, zigzag
// signed LEB128, length-prefixed sections) and the candidate record that the re-encodings hand to
// candidate selection. All functions append to the buffer they are given and keep no state.
#ifndef MARLIN_PREPACK_SECTION_H_
#define MARLIN_PREPACK_SECTION_H_

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace marlin {

// One candidate encoding of a file's bytes. `transformed` is false only for the unchanged bytes.
struct PrepackCandidate {
  std::string label;
  Bytes payload;
  bool transformed = false;
};

// Appends `value` as unsigned LEB128 (1 to 10 bytes).
void WriteUvarint(Bytes& out, uint64_t value);
// Appends `value` zigzag-mapped ((v << 1) ^ (v >> 63)) as unsigned LEB128.
void WriteSvarint(Bytes& out, int64_t value);
// Appends the length of `data` as a uvarint, then `data`.
void WriteSection(Bytes& out, ByteView data);

// The move-to-front transform over a table of the 256 byte values in ascending order; the output
// has the length of the input.
Bytes MtfTransform(ByteView input);

}  // namespace marlin

#endif  // MARLIN_PREPACK_SECTION_H_
