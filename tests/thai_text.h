// Test and benchmark helper: the Thai text of the shared corpus (UTF-8, one record per line),
// encoded to Windows-874 as the lyrics files of real songs are.
#ifndef MARLIN_TESTS_THAI_TEXT_H_
#define MARLIN_TESTS_THAI_TEXT_H_

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace marlin::testing {

// The Windows-874 byte for a code point, or nullopt when the code page has none.
inline std::optional<uint8_t> Cp874Byte(uint32_t cp) {
  if (cp < 0x80) return static_cast<uint8_t>(cp);
  // The Thai block maps with one offset: U+0E01..U+0E3A to A1..DA, U+0E3F..U+0E5B to DF..FB.
  if ((cp >= 0x0E01 && cp <= 0x0E3A) || (cp >= 0x0E3F && cp <= 0x0E5B)) {
    return static_cast<uint8_t>(cp - 0x0D60);
  }
  switch (cp) {
    case 0x00A0:
      return 0xA0;
    case 0x20AC:
      return 0x80;
    case 0x2026:
      return 0x85;
    case 0x2018:
      return 0x91;
    case 0x2019:
      return 0x92;
    case 0x201C:
      return 0x93;
    case 0x201D:
      return 0x94;
    case 0x2022:
      return 0x95;
    case 0x2013:
      return 0x96;
    case 0x2014:
      return 0x97;
    default:
      return std::nullopt;
  }
}

// The lines of a UTF-8 corpus file, each encoded to Windows-874, without line ends. nullopt when
// the file cannot be read or holds text that is not valid UTF-8 or not in the code page.
inline std::optional<std::vector<Bytes>> LoadThaiLinesCp874(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<Bytes> lines(1);
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (extra < 0 || i + extra >= text.size()) return std::nullopt;
    uint32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    i += extra + 1;
    if (cp == '\n') {
      lines.emplace_back();
      continue;
    }
    if (cp == '\r') continue;
    const std::optional<uint8_t> b = Cp874Byte(cp);
    if (!b) return std::nullopt;
    lines.back().push_back(*b);
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// Lines joined with CR LF, taken from `lines` starting at `first` until at least `min_bytes`
// bytes are gathered (or the lines run out).
inline Bytes JoinCrLf(const std::vector<Bytes>& lines, size_t first, size_t min_bytes) {
  Bytes out;
  for (size_t i = first; i < lines.size() && out.size() < min_bytes; ++i) {
    if (i > first) Append(out, AsBytes("\r\n"));
    Append(out, lines[i]);
  }
  return out;
}

}  // namespace marlin::testing

#endif  // MARLIN_TESTS_THAI_TEXT_H_
