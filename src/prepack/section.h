// The byte-level primitives every payload re-encoding writes with (unsigned LEB128, zigzag
// signed LEB128, length-prefixed sections), the reader the decoders read them back with, and the
// candidate record that the re-encodings hand to candidate selection. The writers append to the
// buffer they are given and keep no state.
#ifndef MARLIN_PREPACK_SECTION_H_
#define MARLIN_PREPACK_SECTION_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace marlin {

// One candidate encoding of a file's bytes. `transformed` is false only for the unchanged bytes.
struct PrepackCandidate {
  std::string label;
  Bytes payload;
  bool transformed = false;
};

// Appends `value` as unsigned LEB128 (1 to 10 bytes). Most values the encoders write are below
// 128, so that case is kept inline.
void WriteLongUvarint(Bytes& out, uint64_t value);
inline void WriteUvarint(Bytes& out, uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<uint8_t>(value));
  } else {
    WriteLongUvarint(out, value);
  }
}
// Appends `value` zigzag-mapped ((v << 1) ^ (v >> 63)) as unsigned LEB128.
void WriteSvarint(Bytes& out, int64_t value);
// Appends the length of `data` as a uvarint, then `data`.
void WriteSection(Bytes& out, ByteView data);

// The move-to-front transform over a table of the 256 byte values in ascending order; the output
// has the length of the input.
Bytes MtfTransform(ByteView input);
// Appends section(MtfTransform(data)) without building the transform apart.
void WriteMtfSection(Bytes& out, ByteView data);
// Its inverse: InverseMtfTransform(MtfTransform(x)) == x for every x, and the other way round.
Bytes InverseMtfTransform(ByteView input);

// ---------------------------------------------------------------------------------------------
// Reading payloads back.

// The largest file a decoder restores unless its caller says otherwise. Most formats hold at
// least one payload byte for every few bytes they restore, but a dictionary of repeated lines
// (AXL2) and a run of equal cursor steps (AXC4) describe files far larger than themselves; this
// bounds what such a payload can make a decoder allocate.
inline constexpr size_t kMaxRestoredFileSize = size_t{256} << 20;

// Reads back what WriteUvarint, WriteSvarint and WriteSection write. Every read is
// bounds-checked and names the field it reads. The first failed read is kept, and every later
// read returns 0 or an empty view, so a decoder may read a group of fields and check ok() once.
// Numbers must be in their shortest form, as the writers make them, and fit in 64 bits: a
// payload has exactly one spelling of each number. Never reads outside `data`, never allocates.
class PayloadReader {
 public:
  PayloadReader() = default;  // reads nothing
  explicit PayloadReader(ByteView data) : data_(data) {}

  uint8_t Byte(const char* field);
  uint64_t Uvarint(const char* field);
  int64_t Svarint(const char* field);
  // The next `n` bytes, as a view of the data.
  ByteView Take(uint64_t n, const char* field);
  // A uvarint length and that many bytes, as a view of the data.
  ByteView Section(const char* field);

  bool ok() const { return fault_ == Fault::kNone; }
  bool AtEnd() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  // What the first failed read met, naming its field, for example
  // "codes section claims 4294967296 bytes with 12 bytes left"; empty while ok().
  std::string failure() const;

 private:
  enum class Fault : uint8_t { kNone, kCutOff, kTooLong, kNotShortest, kPastEnd };
  void Fail(Fault fault, const char* field, uint64_t claimed = 0);

  ByteView data_;
  size_t pos_ = 0;
  Fault fault_ = Fault::kNone;
  const char* field_ = "";
  uint64_t claimed_ = 0;  // kPastEnd: the bytes asked for
  size_t left_ = 0;       // kPastEnd: the bytes that remained
};

// Checks the head every re-encoding starts with: one of `magics` (4 bytes each) and the version
// byte 0x01. Returns the magic found, as the element of `magics`. `kind` names the family in the
// errors: "not a lyrics payload: it starts with "MThd"", "unsupported AXL1 lyrics payload version
// 2 (this program reads version 1)".
Result<std::string_view> ReadPayloadHead(ByteView payload, std::span<const std::string_view> magics,
                                         std::string_view kind);

// "corrupt <magic> <kind> payload: <detail>", the error of a payload that does not decode.
Error CorruptPayload(std::string_view magic, std::string_view kind, std::string_view detail);

// "1 line", "2 lines": a count and its noun, for the decoders' error texts.
std::string CountOf(uint64_t n, std::string_view noun);

}  // namespace marlin

#endif  // MARLIN_PREPACK_SECTION_H_
