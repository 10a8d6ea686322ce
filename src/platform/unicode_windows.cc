// Unicode case mapping through Windows' invariant locale.
#include "platform/unicode.h"
#include "platform/windows_util.h"

namespace marlin {

char32_t LowerCaseCodePoint(char32_t c) {
  // UTF-16: one unit in the Basic Multilingual Plane, a surrogate pair beyond it. The mapping is
  // per code point, so the result has as many units.
  wchar_t in[2];
  int units = 1;
  if (c < 0x10000) {
    in[0] = static_cast<wchar_t>(c);
  } else if (c <= 0x10FFFF) {
    const char32_t v = c - 0x10000;
    in[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    units = 2;
  } else {
    return c;
  }
  wchar_t out[2];
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, units, out, 2, nullptr, nullptr,
                    0) != units) {
    return c;
  }
  if (units == 1) return (out[0] >= 0xD800 && out[0] < 0xE000) ? c : out[0];
  if (out[0] < 0xD800 || out[0] >= 0xDC00 || out[1] < 0xDC00 || out[1] >= 0xE000) return c;
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) +
         (static_cast<char32_t>(out[1]) - 0xDC00);
}

}  // namespace marlin
