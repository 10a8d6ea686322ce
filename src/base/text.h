// Unicode-aware text helpers for names and lyrics lines (UTF-8 in, UTF-8 out).
#ifndef MARLIN_BASE_TEXT_H_
#define MARLIN_BASE_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace marlin {

// True for the characters of Unicode's White_Space property.
bool IsUnicodeSpace(char32_t c);

// Removes leading and trailing Unicode white space. Bytes that are not valid UTF-8 are kept.
std::string_view TrimUnicodeSpace(std::string_view s);

// Unicode simple lower-case mapping of every character. Bytes that are not valid UTF-8 are
// copied unchanged, so two different names never collapse into one key.
std::string ToLowerUnicode(std::string_view s);

// ASCII-only lower-casing, for extensions and other ASCII tokens.
std::string ToLowerAscii(std::string_view s);

// Appends the UTF-8 form of `c` to `out`.
void AppendUtf8(std::string& out, char32_t c);

// Decodes one UTF-8 character at `s[pos]`. Returns its length (1 to 4) and stores the character in
// `c`; returns 0 for an invalid or truncated sequence (then `c` is U+FFFD).
size_t DecodeUtf8(std::string_view s, size_t pos, char32_t& c);

// The 32-bit FNV-1a hash of the bytes of `s`.
uint32_t Fnv1a32(std::string_view s);

// `s` with every byte that does not belong to a valid UTF-8 character replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);
// The bytes in the MB that sizes are shown in (units of 1024).
inline constexpr double kMiB = 1048576.0;

// "1,234,567": the decimal digits in groups of three, after a minus sign if any.
std::string GroupThousands(int64_t n);

// True when `s` is valid UTF-8 throughout, i.e. ToValidUtf8 would return it unchanged.
bool IsValidUtf8(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a UTF-8
// character.
std::string_view CutUtf8(std::string_view s, size_t max_bytes);

// `s` with its control characters (bytes below 0x20, and 0x7F) written out as "\n", "\r", "\t"
// or "\xHH", so that a text from outside (a file name) cannot start a new line of a log.
std::string EscapeControlCharacters(std::string_view s);

}  // namespace marlin

#endif  // MARLIN_BASE_TEXT_H_
