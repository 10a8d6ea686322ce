/*
 * Decodes, encodes, trims, lower-cases, cuts and escapes UTF-8 text, and also hashes bytes and
 * formats integers. DecodeUtf8 decides what counts as valid: it returns 0 for a bad sequence, and
 * the functions that walk a string with it then stop, copy that byte or replace it. No state is
 * kept between calls. The functions returning a string_view point into the caller's bytes, which
 * must outlive the result.
 */
#include "base/text.h"

#include "platform/unicode.h"

namespace marlin {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends just before U+200B, the zero-width space, which is not white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `pos` must be less than s.size(), since the first byte is read unchecked. `c` starts as U+FFFD
// so that every failing return leaves it so.
size_t DecodeUtf8(std::string_view s, size_t pos, char32_t& c) {
  c = 0xFFFD;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  size_t len;
  char32_t v;
  // The smallest value that needs this length. C0 AF decodes to 0x2F, below 0x80, and is refused
  // as overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, v = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, v = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E0 B8 97 gives 0, then 0x38, then 0xE17.
    v = (v << 6) | (b & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  c = v;
  return len;
}

// The length follows from the range of `c`, which is not validated: a surrogate would come out as
// three bytes that DecodeUtf8 refuses.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    const size_t n = DecodeUtf8(s, begin, c);
    if (n == 0 || !IsUnicodeSpace(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character (at most 4 bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t c;
    const size_t n = DecodeUtf8(s, start, c);
    // The character must fill exactly the bytes stepped over. For a space followed by a stray
    // 0x80, the step back covers 2 bytes but decoding takes 1, so trimming stops and both are
    // kept.
    if (n != end - start || !IsUnicodeSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t c;
    const size_t n = DecodeUtf8(s, i, c);
    if (n == 0) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The mapped character may differ in length, so `i` advances by the length read, not the
    // length written.
    AppendUtf8(out, LowerCaseCodePoint(c));
    i += n;
  }
  return out;
}

uint32_t Fnv1a32(std::string_view s) {
  uint32_t hash = 0x811C9DC5u;
  // Unsigned bytes keep values from 0x80 up from being sign-extended into the hash; the
  // multiplication is meant to wrap at 32 bits.
  for (unsigned char b : s) {
    hash ^= b;
    hash *= 0x01000193u;
  }
  return hash;
}

std::string GroupThousands(int64_t n) {
  const std::string digits = std::to_string(n);
  const size_t sign = n < 0 ? 1 : 0;
  std::string out = digits.substr(0, sign);
  for (size_t i = sign; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits remains: "-1234" has 5 characters, so it falls
    // at i = 2. The i > sign test prevents "-,123".
    if (i > sign && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    char32_t c;
    const size_t n = DecodeUtf8(s, pos, c);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    char32_t c;
    const size_t n = DecodeUtf8(s, pos, c);
    if (n == 0) {
      AppendUtf8(out, 0xFFFD);
      // Only one byte is skipped, so a truncated E0 B8 yields two U+FFFD.
      ++pos;
    } else {
      out.append(s.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string_view CutUtf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[max_bytes] exists because `s` is longer than that. With 12 bytes of three-byte characters
  // and a limit of 11, `end` moves from 11 to 9.
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string EscapeControlCharacters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass through, keeping UTF-8 text readable. A backslash is not doubled, so
    // the result cannot be turned back unambiguously.
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace marlin
