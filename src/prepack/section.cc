#include "prepack/section.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

namespace marlin {

void WriteLongUvarint(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void WriteSvarint(Bytes& out, int64_t value) {
  // The shift is done on the unsigned pattern: a left shift of a negative signed value is
  // undefined before C++20 and the arithmetic right shift gives the sign mask.
  const uint64_t zigzag = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
  WriteUvarint(out, zigzag);
}

void WriteSection(Bytes& out, ByteView data) {
  WriteUvarint(out, data.size());
  Append(out, data);
}

namespace {

// Writes the move-to-front codes of `input` to `out`, which has room for them.
void MtfInto(ByteView input, uint8_t* out) {
  std::array<uint8_t, 256> table;
  std::iota(table.begin(), table.end(), 0);
  for (uint8_t b : input) {
    // Repeats are the common case in the streams this codes.
    if (table[0] == b) {
      *out++ = 0;
      continue;
    }
    // The table holds every byte value once, so the search always succeeds.
    const size_t j = static_cast<size_t>(
        static_cast<const uint8_t*>(std::memchr(table.data(), b, table.size())) - table.data());
    *out++ = static_cast<uint8_t>(j);
    std::memmove(table.data() + 1, table.data(), j);
    table[0] = b;
  }
}

}  // namespace

Bytes MtfTransform(ByteView input) {
  Bytes out(input.size());
  MtfInto(input, out.data());
  return out;
}

void WriteMtfSection(Bytes& out, ByteView data) {
  WriteUvarint(out, data.size());
  const size_t at = out.size();
  out.resize(at + data.size());
  MtfInto(data, out.data() + at);
}

Bytes InverseMtfTransform(ByteView input) {
  Bytes out;
  out.reserve(input.size());
  std::array<uint8_t, 256> table;
  std::iota(table.begin(), table.end(), 0);
  for (uint8_t j : input) {
    const uint8_t b = table[j];
    out.push_back(b);
    for (size_t i = j; i > 0; --i) table[i] = table[i - 1];
    table[0] = b;
  }
  return out;
}

void PayloadReader::Fail(Fault fault, const char* field, uint64_t claimed) {
  fault_ = fault;
  field_ = field;
  claimed_ = claimed;
  left_ = remaining();
  pos_ = data_.size();  // nothing more is read
}

uint8_t PayloadReader::Byte(const char* field) {
  if (!ok()) return 0;
  if (pos_ >= data_.size()) {
    Fail(Fault::kCutOff, field);
    return 0;
  }
  return data_[pos_++];
}

uint64_t PayloadReader::Uvarint(const char* field) {
  if (!ok()) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (pos_ + i >= data_.size()) {
      Fail(Fault::kCutOff, field);
      return 0;
    }
    const uint8_t b = data_[pos_ + i];
    // The tenth byte holds the 64th bit only.
    if (i == 9 && b > 0x01) {
      Fail(Fault::kTooLong, field);
      return 0;
    }
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A last group of zero after other groups is a longer spelling of a smaller number.
      if (b == 0 && i > 0) {
        Fail(Fault::kNotShortest, field);
        return 0;
      }
      pos_ += i + 1;
      return value;
    }
  }
  Fail(Fault::kTooLong, field);
  return 0;
}

int64_t PayloadReader::Svarint(const char* field) {
  const uint64_t u = Uvarint(field);
  return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
}

ByteView PayloadReader::Take(uint64_t n, const char* field) {
  if (!ok()) return {};
  if (n > remaining()) {
    Fail(Fault::kPastEnd, field, n);
    return {};
  }
  const ByteView out = data_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

ByteView PayloadReader::Section(const char* field) {
  const uint64_t n = Uvarint(field);
  return Take(n, field);
}

std::string PayloadReader::failure() const {
  switch (fault_) {
    case Fault::kNone:
      return {};
    case Fault::kCutOff:
      return fmt::format("{} is cut off", field_);
    case Fault::kTooLong:
      return fmt::format("{} does not fit in 64 bits", field_);
    case Fault::kNotShortest:
      return fmt::format("{} is not in its shortest form", field_);
    case Fault::kPastEnd:
      return fmt::format("{} claims {} with {} left", field_, CountOf(claimed_, "byte"),
                         CountOf(left_, "byte"));
  }
  return {};
}

namespace {

// The first bytes of a payload for an error text: printable ASCII as it is, the rest as \xHH.
std::string Printable(ByteView bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
    } else {
      out += fmt::format("\\x{:02X}", b);
    }
  }
  return out;
}

}  // namespace

Result<std::string_view> ReadPayloadHead(ByteView payload, std::span<const std::string_view> magics,
                                         std::string_view kind) {
  if (payload.empty()) return Error(fmt::format("not a {} payload: it is empty", kind));
  const ByteView head = payload.first(std::min<size_t>(payload.size(), 4));
  for (std::string_view magic : magics) {
    if (AsChars(head) != magic) continue;
    if (payload.size() < 5) return CorruptPayload(magic, kind, "version byte is cut off");
    if (payload[4] != 0x01) {
      return Error(
          fmt::format("unsupported {} {} payload version {} (this program reads version 1)", magic,
                      kind, payload[4]));
    }
    return magic;
  }
  return Error(fmt::format("not a {} payload: it starts with \"{}\"", kind, Printable(head)));
}

Error CorruptPayload(std::string_view magic, std::string_view kind, std::string_view detail) {
  return Error(fmt::format("corrupt {} {} payload: {}", magic, kind, detail));
}

std::string CountOf(uint64_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

}  // namespace marlin
