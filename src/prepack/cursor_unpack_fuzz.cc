// libFuzzer target for the cursor decoder (prepack/cursor_unpack.h). The first byte picks what
// the rest is: for 0 to 3 the body of an AXC1 to AXC4 payload, which must decode or fail without
// a crash, within 1 MiB of output; otherwise a cursor file, every candidate of which must decode
// back to exactly that file, and must not crash the decoder with one byte changed (where the
// input says).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/bytes.h"
#include "prepack/cursor_pack.h"
#include "prepack/cursor_unpack.h"

namespace {

constexpr size_t kLimit = 1 << 20;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cursor_unpack_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const marlin::ByteView body(data + 1, size - 1);
  if (data[0] % 6 < 4) {
    marlin::Bytes payload = {'A', 'X', 'C', static_cast<uint8_t>('1' + data[0] % 6), 0x01};
    marlin::Append(payload, body);
    const marlin::Result<marlin::Bytes> got = marlin::UnpackCursorBytes(payload, kLimit);
    if (got.ok()) Check(got->size() <= kLimit, "restored cursor file beyond the limit");
    return 0;
  }
  uint32_t hash = 2166136261u;
  for (uint8_t b : body) hash = (hash ^ b) * 16777619u;
  const marlin::Bytes input(body.begin(), body.end());
  for (marlin::PrepackCandidate& c : marlin::PackCursorCandidates(body)) {
    const marlin::Result<marlin::Bytes> back = marlin::UnpackCursorBytes(c.payload);
    Check(back.ok() && *back == input, "a cursor candidate does not round-trip");
    if (c.payload.size() > 5) {
      c.payload[5 + hash % (c.payload.size() - 5)] ^= static_cast<uint8_t>(1 + (hash >> 24) % 255);
      (void)marlin::UnpackCursorBytes(c.payload, kLimit);
    }
  }
  return 0;
}
