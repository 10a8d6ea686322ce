// libFuzzer target for the MIDI decoder (prepack/midi_unpack.h). An input that starts with "MThd"
// is taken as a source file: each of its AXM1, AXM2 and AXM3 payloads must decode into a file
// that packs back to the same payload, and the payload with one byte changed (where the input
// says) must not crash the decoder. Any other input is the body of a payload whose magic the
// first byte picks; if it decodes, the rebuilt file must pack back to exactly that payload, for
// the decoder accepts only what the packers write. Decoding is limited to 1 MiB of output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "prepack/midi_pack.h"
#include "prepack/midi_pack_ext.h"
#include "prepack/midi_unpack.h"

namespace {

constexpr size_t kLimit = 1 << 20;
constexpr const char* kMagics[] = {"AXM1", "AXM2", "AXM3"};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "midi_unpack_fuzz: %s\n", what);
    std::abort();
  }
}

std::optional<marlin::Bytes> Pack(int format, marlin::ByteView file) {
  if (format == 0) return marlin::PackMidiBytes(file);
  if (format == 1) return marlin::PackMidiBytesMtf(file);
  return marlin::PackMidiBytesExt(file);
}

// Decodes `payload` of `format`; when it decodes, packing the rebuilt file must give it back.
void DecodeAndRepack(int format, marlin::ByteView payload, bool must_decode) {
  const marlin::Result<marlin::Bytes> rebuilt = marlin::UnpackMidiBytes(payload, kLimit);
  if (!rebuilt.ok()) {
    Check(!must_decode, "a packer's payload does not decode");
    return;
  }
  Check(rebuilt->size() <= kLimit, "rebuilt file beyond the limit");
  const std::optional<marlin::Bytes> again = Pack(format, *rebuilt);
  Check(again.has_value(), "the rebuilt file does not pack");
  Check(again->size() == payload.size() &&
            std::memcmp(again->data(), payload.data(), payload.size()) == 0,
        "the rebuilt file packs into another payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const marlin::ByteView input(data, size);
  if (size >= 4 && std::memcmp(data, "MThd", 4) == 0) {
    uint32_t hash = 2166136261u;
    for (uint8_t b : input) hash = (hash ^ b) * 16777619u;
    for (int format = 0; format < 3; ++format) {
      std::optional<marlin::Bytes> payload = Pack(format, input);
      if (!payload) continue;
      DecodeAndRepack(format, *payload, /*must_decode=*/size <= kLimit / 4);
      // The same payload with one byte changed after its head.
      if (payload->size() > 5) {
        (*payload)[5 + hash % (payload->size() - 5)] ^=
            static_cast<uint8_t>(1 + (hash >> 24) % 255);
        DecodeAndRepack(format, *payload, false);
      }
    }
    return 0;
  }
  if (size == 0) return 0;
  const int format = data[0] % 3;
  marlin::Bytes payload(kMagics[format], kMagics[format] + 4);
  payload.push_back(0x01);
  marlin::Append(payload, input.subspan(1));
  DecodeAndRepack(format, payload, false);
  return 0;
}
