#include "prepack/section.h"

#include <array>
#include <numeric>

namespace marlin {

void WriteUvarint(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void WriteSvarint(Bytes& out, int64_t value) {
  // The shift is done on the unsigned pattern: a left shift of a negative signed value is
  // undefined before C++20 and the arithmetic right shift gives the sign mask.
  const uint64_t zigzag = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
  WriteUvarint(out, zigzag);
}

void WriteSection(Bytes& out, ByteView data) {
  WriteUvarint(out, data.size());
  Append(out, data);
}

Bytes MtfTransform(ByteView input) {
  Bytes out;
  out.reserve(input.size());
  std::array<uint8_t, 256> table;
  std::iota(table.begin(), table.end(), 0);
  for (uint8_t b : input) {
    size_t j = 0;
    while (table[j] != b) ++j;
    out.push_back(static_cast<uint8_t>(j));
    for (; j > 0; --j) table[j] = table[j - 1];
    table[0] = b;
  }
  return out;
}

}  // namespace marlin
