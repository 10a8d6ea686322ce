// libFuzzer target for the three MIDI re-encodings. Besides the sanitizers' checks it holds the
// relations between them on every input: AXM1 and AXM2 accept the same inputs and have the same
// length, AXM3 accepts only what AXM1 accepts, and every payload starts with its magic and the
// version byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "prepack/midi_pack.h"
#include "prepack/midi_pack_ext.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool HasMagic(const marlin::Bytes& payload, const char* magic) {
  return payload.size() >= 5 && std::memcmp(payload.data(), magic, 4) == 0 && payload[4] == 0x01;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const marlin::ByteView input(data, size);
  const std::optional<marlin::Bytes> axm1 = marlin::PackMidiBytes(input);
  const std::optional<marlin::Bytes> axm2 = marlin::PackMidiBytesMtf(input);
  const std::optional<marlin::Bytes> axm3 = marlin::PackMidiBytesExt(input);
  Require(axm1.has_value() == axm2.has_value());
  Require(!axm3 || axm1);
  if (axm1) {
    Require(HasMagic(*axm1, "AXM1") && HasMagic(*axm2, "AXM2"));
    Require(axm1->size() == axm2->size());
  }
  if (axm3) Require(HasMagic(*axm3, "AXM3"));
  return 0;
}
