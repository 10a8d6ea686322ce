// Byte buffers and little/big-endian helpers shared by every byte-exact format.
#ifndef MARLIN_BASE_BYTES_H_
#define MARLIN_BASE_BYTES_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace marlin {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Copies nothing: the view points into the memory of `s` and is good only while that stays alive
// and unmoved.
inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsChars(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
// `b` must not point into `out`, since the insertion may move the buffer it reads from.
inline void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

inline void PutLE16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// The lowest byte goes first: 0x11223344 is appended as 44 33 22 11.
inline void PutLE32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutLE64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetBE32(const uint8_t* p) {
  // Each byte is widened before its shift, because a plain uint8_t promotes to int, where 0x80 <<
  // 24 does not fit. The caller must have four readable bytes at `p`.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace marlin

#endif  // MARLIN_BASE_BYTES_H_
