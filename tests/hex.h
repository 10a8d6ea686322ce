// Hex text to bytes for test vectors: "00 90 3C | 64" -> {0x00, 0x90, 0x3C, 0x64}. Either case;
// every character that is not a hex digit (spaces, commas, bars) is a separator.
#ifndef MARLIN_TESTS_HEX_H_
#define MARLIN_TESTS_HEX_H_

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/bytes.h"

namespace marlin::testing {

inline Bytes Hex(std::string_view text) {
  Bytes out;
  int nibbles = 0;
  uint8_t cur = 0;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    cur = static_cast<uint8_t>(cur << 4 | v);
    if (++nibbles % 2 == 0) out.push_back(cur);
  }
  return out;
}

// Bytes joined.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) Append(out, p);
  return out;
}

}  // namespace marlin::testing

#endif  // MARLIN_TESTS_HEX_H_
