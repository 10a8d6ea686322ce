// libFuzzer target for the lyrics decoder (prepack/lyric_unpack.h). The first byte picks what
// the rest is: for 0 to 5 the body of an AXL1 to AXL6 payload, which must decode or fail without
// a crash, within 1 MiB of output; otherwise a lyrics file, every candidate of which must decode
// back to exactly that file, and must not crash the decoder with one byte changed (where the
// input says).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/bytes.h"
#include "prepack/lyric_pack.h"
#include "prepack/lyric_unpack.h"

namespace {

constexpr size_t kLimit = 1 << 20;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lyric_unpack_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const marlin::ByteView body(data + 1, size - 1);
  if (data[0] % 8 < 6) {
    marlin::Bytes payload = {'A', 'X', 'L', static_cast<uint8_t>('1' + data[0] % 8), 0x01};
    marlin::Append(payload, body);
    const marlin::Result<marlin::Bytes> got = marlin::UnpackLyricBytes(payload, kLimit);
    if (got.ok()) Check(got->size() <= kLimit, "restored lyrics beyond the limit");
    return 0;
  }
  uint32_t hash = 2166136261u;
  for (uint8_t b : body) hash = (hash ^ b) * 16777619u;
  const marlin::Bytes input(body.begin(), body.end());
  for (marlin::PrepackCandidate& c : marlin::PackLyricCandidates(body)) {
    const marlin::Result<marlin::Bytes> back = marlin::UnpackLyricBytes(c.payload);
    Check(back.ok() && *back == input, "a lyrics candidate does not round-trip");
    if (c.payload.size() > 5) {
      c.payload[5 + hash % (c.payload.size() - 5)] ^= static_cast<uint8_t>(1 + (hash >> 24) % 255);
      (void)marlin::UnpackLyricBytes(c.payload, kLimit);
    }
  }
  return 0;
}
