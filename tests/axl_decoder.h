// Test-only decoder for the lyrics re-encodings AXL1 to AXL6: restores the original lyrics bytes,
// or nullopt when the payload is malformed. Lines are joined with CR LF again.
#ifndef MARLIN_TESTS_AXL_DECODER_H_
#define MARLIN_TESTS_AXL_DECODER_H_

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "prepack_reader.h"

namespace marlin::testing {

namespace axl_internal {

// The section must hold exactly `count` numbers: ExpectEnd rejects bytes left over after the last
// one, so a count that is too small fails as well as one that is too large.
inline std::vector<uint64_t> UvarintList(ByteView section, uint64_t count) {
  PayloadReader in(section);
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < count; ++i) out.push_back(in.uvarint());
  in.ExpectEnd();
  return out;
}

// CR LF goes between lines and not after the last, so a text that ends in CR LF has an empty last
// line: "a" and "" give "a\r\n". No lines and one empty line both give empty output.
inline Bytes JoinLines(const std::vector<Bytes>& lines) {
  Bytes out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) Append(out, AsBytes("\r\n"));
    Append(out, lines[i]);
  }
  return out;
}

// Cuts `text` into lines of the given lengths, using all of it.
inline std::vector<Bytes> CutLines(ByteView text, const std::vector<uint64_t>& lengths) {
  PayloadReader in(text);
  std::vector<Bytes> lines;
  for (uint64_t len : lengths) {
    ByteView line = in.take(len);
    lines.emplace_back(line.begin(), line.end());
  }
  in.ExpectEnd();
  return lines;
}

// Refills lines of the given lengths from bytes in column order; `undelta` adds each column's
// previous byte back (AXL6).
inline std::vector<Bytes> Uncolumn(ByteView columns, const std::vector<uint64_t>& lengths,
                                   bool undelta) {
  std::vector<Bytes> lines;
  uint64_t width = 0, total = 0;
  for (uint64_t len : lengths) {
    lines.emplace_back();
    width = std::max(width, len);
    total += len;
  }
  // The loop below takes one byte per unit of length, so the lengths must add up to the stream
  // size for `pos` to end exactly at its end.
  if (total != columns.size()) throw PayloadError("column bytes do not match the lengths");
  size_t pos = 0;
  // Lines too short for a column are skipped and take no byte. Lengths 3, 1, 2 with bytes "abcdef"
  // give column 0 "abc", column 1 "de" and column 2 "f", hence the lines "adf", "b" and "ce".
  for (uint64_t column = 0; column < width; ++column) {
    // The delta restarts in each column and runs over the lines that reach it, so skipped lines
    // leave `previous` alone. Bytes 41 01 FF (hex) become 41 42 41, wrapping at 256.
    uint8_t previous = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lengths[i] <= column) continue;
      uint8_t b = columns[pos++];
      if (undelta) b = static_cast<uint8_t>(b + previous);
      previous = b;
      lines[i].push_back(b);
    }
  }
  return lines;
}

// Each input byte is a position in a table that starts as 0..255, and the byte found there moves
// to the front. Input 98, 98 gives "ba": taking 'b' out pushes 'a' from position 97 to 98. A 0
// repeats the previous byte.
inline Bytes InverseMoveToFront(ByteView in) {
  std::array<uint8_t, 256> table;
  std::iota(table.begin(), table.end(), 0);
  Bytes out;
  for (uint8_t j : in) {
    const uint8_t b = table[j];
    out.push_back(b);
    for (size_t k = j; k > 0; --k) table[k] = table[k - 1];
    table[0] = b;
  }
  return out;
}

// Undoes the block sort of cyclic rotations: walks the last-to-first mapping back from the row of
// the original text.
inline Bytes InverseBwt(ByteView last, uint64_t primary) {
  const size_t n = last.size();
  if (n == 0 || primary >= n) throw PayloadError("primary index out of range");
  std::array<size_t, 257> first{};
  // Counting at b + 1 makes the running sum leave in first[v] the number of bytes smaller than v,
  // which is the first sorted row starting with v.
  for (uint8_t b : last) ++first[b + 1];
  for (size_t v = 1; v < 257; ++v) first[v] += first[v - 1];
  std::array<size_t, 256> seen{};
  std::vector<size_t> lf(n);
  // The k-th occurrence of a byte in the last column is the k-th row starting with that byte,
  // which `seen` counts.
  for (size_t i = 0; i < n; ++i) lf[i] = first[last[i]] + seen[last[i]]++;
  Bytes out(n);
  size_t row = primary;
  // The walk yields the text from its end, so `out` is filled backwards. For last column "ba" and
  // primary 0, `lf` is {1, 0}: row 0 gives 'b', then row 1 gives 'a', making "ab".
  for (size_t i = n; i-- > 0;) {
    out[i] = last[row];
    row = lf[row];
  }
  return out;
}

}  // namespace axl_internal

inline std::optional<Bytes> DecodeLyrics(ByteView payload) {
  using namespace axl_internal;
  try {
    if (payload.size() < 4) return std::nullopt;
    const std::string_view magic = AsChars(payload.first(4));
    PayloadReader in(payload);
    in.ExpectHeader(magic);
    Bytes out;
    if (magic == "AXL1") {
      const uint64_t count = in.uvarint();
      const auto lengths = UvarintList(in.section(), count);
      out = JoinLines(CutLines(in.section(), lengths));
    } else if (magic == "AXL2") {
      const uint64_t count = in.uvarint();
      const uint64_t entry_count = in.uvarint();
      const auto entry_lengths = UvarintList(in.section(), entry_count);
      const auto entries = CutLines(in.section(), entry_lengths);
      std::vector<Bytes> lines;
      for (uint64_t index : UvarintList(in.section(), count)) {
        // Indexes come from the payload and must name an existing entry; several lines may share
        // one.
        if (index >= entries.size()) return std::nullopt;
        lines.push_back(entries[index]);
      }
      out = JoinLines(lines);
    } else if (magic == "AXL3") {
      const uint64_t n = in.uvarint();
      const int width = in.byte();
      const uint64_t alphabet_size = in.uvarint();
      if (width < 1 || width > 7 || alphabet_size == 0 || alphabet_size > 128) return std::nullopt;
      const ByteView alphabet = in.take(alphabet_size);
      const ByteView codes = in.section();
      // The first test keeps n * width from overflowing; the second demands exactly the bytes n
      // codes need, so `pos` stays inside `codes` below.
      if (n > codes.size() * 8 || codes.size() != (n * width + 7) / 8) return std::nullopt;
      uint32_t acc = 0;
      int held = 0;
      size_t pos = 0;
      for (uint64_t i = 0; i < n; ++i) {
        // Codes are packed from the lowest bit up and may straddle bytes. With width 3, codes 1,
        // 2, 3 are stored as D1 00 (hex).
        while (held < width) {
          acc |= uint32_t{codes[pos++]} << held;
          held += 8;
        }
        const uint32_t code = acc & ((1u << width) - 1);
        acc >>= width;
        held -= width;
        if (code >= alphabet_size) return std::nullopt;
        out.push_back(alphabet[code]);
      }
    } else if (magic == "AXL4" || magic == "AXL6") {
      const uint64_t count = in.uvarint();
      uint64_t width = 0;
      if (magic == "AXL6") width = in.uvarint();
      const auto lengths = UvarintList(in.section(), count);
      // At least one line is required, which also gives max_element below something to point at.
      if (lengths.empty()) return std::nullopt;
      if (magic == "AXL6" && width != *std::max_element(lengths.begin(), lengths.end())) {
        return std::nullopt;
      }
      out = JoinLines(Uncolumn(in.section(), lengths, magic == "AXL6"));
    } else if (magic == "AXL5") {
      const uint64_t n = in.uvarint();
      const uint64_t primary = in.uvarint();
      const ByteView data = in.section();
      if (data.size() != n) return std::nullopt;
      // The steps are undone in reverse: the move-to-front output is the last column that
      // InverseBwt needs. An empty text is rejected there.
      out = InverseBwt(InverseMoveToFront(data), primary);
    } else {
      return std::nullopt;
    }
    in.ExpectEnd();
    return out;
  } catch (const PayloadError&) {
    return std::nullopt;
  }
}

}  // namespace marlin::testing

#endif  // MARLIN_TESTS_AXL_DECODER_H_
