// Test-only decoder for the cursor re-encodings AXC1 to AXC4: restores the original cursor
// payload (values as 16-bit little-endian pairs, then the trailer), or nullopt when the payload is
// malformed or a value falls outside 0..0xFEFF.
#ifndef MARLIN_TESTS_AXC_DECODER_H_
#define MARLIN_TESTS_AXC_DECODER_H_

#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "prepack_reader.h"

namespace marlin::testing {

inline std::optional<Bytes> DecodeCursor(ByteView payload) {
  try {
    if (payload.size() < 4) return std::nullopt;
    const std::string_view magic = AsChars(payload.first(4));
    PayloadReader in(payload);
    in.ExpectHeader(magic);
    const uint64_t n = in.uvarint();
    // A cursor file holds at most half as many values as it has bytes; AXC4 can describe far
    // more in a few bytes, so only a fixed cap keeps a malformed count from exhausting memory.
    if (n == 0 || n > (uint64_t{1} << 28)) return std::nullopt;
    std::vector<int64_t> values{static_cast<int64_t>(in.uvarint())};
    if (magic == "AXC1") {
      for (uint64_t i = 1; i < n; ++i) values.push_back(values.back() + in.svarint());
    } else if (magic == "AXC2") {
      int64_t step = 0;
      for (uint64_t i = 1; i < n; ++i) {
        step += in.svarint();
        values.push_back(values.back() + step);
      }
    } else if (magic == "AXC3") {
      const int64_t slope = in.svarint();
      for (uint64_t i = 1; i < n; ++i) {
        values.push_back(values[0] + static_cast<int64_t>(i) * slope + in.svarint());
      }
    } else if (magic == "AXC4") {
      std::vector<int64_t> second;
      while (second.size() < n - 1) {
        const uint64_t token = in.uvarint();
        if (token == 0) {
          const uint64_t run = in.uvarint();
          if (run == 0 || run > n - 1 - second.size()) return std::nullopt;
          second.insert(second.end(), run, 0);
        } else if (token <= 2) {
          return std::nullopt;  // never written
        } else {
          const int64_t x = PayloadReader::unzigzag(token);
          second.push_back(x > 0 ? x - 1 : x + 1);
        }
      }
      int64_t step = 0;
      for (int64_t e : second) {
        step += e;
        values.push_back(values.back() + step);
      }
    } else {
      return std::nullopt;
    }
    const ByteView trailer = in.section();
    in.ExpectEnd();

    Bytes out;
    for (int64_t v : values) {
      if (v < 0 || v > 0xFEFF) return std::nullopt;
      PutLE16(out, static_cast<uint16_t>(v));
    }
    Append(out, trailer);
    return out;
  } catch (const PayloadError&) {
    return std::nullopt;
  }
}

}  // namespace marlin::testing

#endif  // MARLIN_TESTS_AXC_DECODER_H_
