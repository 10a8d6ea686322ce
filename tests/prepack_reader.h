// Test-only reader for the payload re-encodings: uvarints, svarints, sections and fixed fields,
// with every read bounds-checked. A malformed payload throws PayloadError, which the decoders turn
// into nullopt. The library never reads these formats; this exists to prove they lose nothing.
#ifndef MARLIN_TESTS_PREPACK_READER_H_
#define MARLIN_TESTS_PREPACK_READER_H_

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "base/bytes.h"
#include "hex.h"

namespace marlin::testing {

struct PayloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PayloadReader {
 public:
  explicit PayloadReader(ByteView data) : data_(data) {}

  // The 4-byte magic and the version byte 0x01.
  void ExpectHeader(std::string_view magic) {
    if (AsChars(take(4)) != magic) throw PayloadError("wrong magic");
    if (byte() != 0x01) throw PayloadError("wrong version");
  }
  uint8_t byte() { return take(1)[0]; }
  ByteView take(uint64_t n) {
    if (n > data_.size() - pos_) throw PayloadError("read past the end");
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  uint64_t uvarint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      const uint8_t b = byte();
      if (shift == 63 && b > 1) throw PayloadError("uvarint overflows 64 bits");
      value |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return value;
    }
    throw PayloadError("uvarint longer than 10 bytes");
  }
  int64_t svarint() { return unzigzag(uvarint()); }
  ByteView section() { return take(uvarint()); }
  bool AtEnd() const { return pos_ == data_.size(); }
  void ExpectEnd() const {
    if (!AtEnd()) throw PayloadError("bytes after the last field");
  }

  static int64_t unzigzag(uint64_t u) {
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// "41 58 4C 31" to bytes.
inline Bytes FromHex(std::string_view hex) { return Hex(hex); }

}  // namespace marlin::testing

#endif  // MARLIN_TESTS_PREPACK_READER_H_
