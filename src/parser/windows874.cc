/*
 * Maps single Windows-874 bytes to Unicode and decodes whole buffers to UTF-8. The decoder copies
 * ASCII directly and takes the other bytes from a table built once, on first use, from the
 * single-byte mapping.
 */
#include "parser/windows874.h"

#include "base/text.h"

namespace marlin {

char32_t Windows874ToUnicode(uint8_t b) {
  if (b < 0x80) return b;
  switch (b) {
    case 0x80: return 0x20AC;
    case 0x85: return 0x2026;
    case 0x91: return 0x2018;
    case 0x92: return 0x2019;
    case 0x93: return 0x201C;
    case 0x94: return 0x201D;
    case 0x95: return 0x2022;
    case 0x96: return 0x2013;
    case 0x97: return 0x2014;
    case 0xA0: return 0x00A0;
    default: break;
  }
  // Both Thai runs keep their order, so an offset suffices: 0xA1 gives U+0E01, 0xDA gives U+0E3A,
  // 0xFB gives U+0E5B.
  if (b >= 0xA1 && b <= 0xDA) return 0x0E01 + (b - 0xA1);
  if (b >= 0xDF && b <= 0xFB) return 0x0E3F + (b - 0xDF);
  return 0xFFFD;
}

namespace {

// The UTF-8 bytes of every byte from 0x80 up: three bytes each (U+00A0 is padded with its length
// kept in `len`).
struct HighTable {
  // Three bytes suffice only while no mapping exceeds U+FFFF.
  char bytes[128][3];
  uint8_t len[128];
  HighTable() {
    for (int b = 0x80; b <= 0xFF; ++b) {
      std::string utf8;
      AppendUtf8(utf8, Windows874ToUnicode(static_cast<uint8_t>(b)));
      len[b - 0x80] = static_cast<uint8_t>(utf8.size());
      for (size_t i = 0; i < utf8.size(); ++i) bytes[b - 0x80][i] = utf8[i];
    }
  }
};

}  // namespace

Result<std::string> DecodeWindows874(ByteView data) {
  static const HighTable kTable;
  std::string out;
  out.reserve(data.size() * 3);
  for (uint8_t b : data) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.append(kTable.bytes[b - 0x80], kTable.len[b - 0x80]);
    }
  }
  return out;
}

}  // namespace marlin
