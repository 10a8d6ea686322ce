// Fuzz target for candidate selection. The first input byte picks the file name (and so the
// transforms that run), the rest is the file. Besides the sanitizers' checks, it asserts that the
// choice is never larger than the input, that "raw" is the input itself, and that every lyrics
// and cursor candidate decodes back to the exact input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "../../tests/axc_decoder.h"
#include "../../tests/axl_decoder.h"
#include "prepack/cursor_pack.h"
#include "prepack/lyric_pack.h"
#include "prepack/prepack.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "select_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marlin;
  if (size == 0) return 0;
  static constexpr std::string_view kNames[] = {"a.mid",  "B.KAR", "c.lyr", "d.Cur",
                                                "e.midi", "f.LYR", "g.cur", "dir.lyr/h"};
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const ByteView file(data + 1, size - 1);

  const PrepackChoice choice = ChoosePreprocessedBytes(name, file);
  Check(choice.estimated_size == static_cast<int64_t>(choice.payload.size()), "estimatedSize");
  Check(choice.payload.size() <= file.size(), "choice larger than the input");
  if (!choice.transformed) {
    Check(choice.label == "raw", "untransformed choice is not raw");
    Check(Bytes(file.begin(), file.end()) == choice.payload, "raw differs from the input");
  }

  const Bytes input(file.begin(), file.end());
  for (const PrepackCandidate& c : PackLyricCandidates(file)) {
    Check(testing::DecodeLyrics(c.payload) == input, "lyrics candidate does not round-trip");
  }
  for (const PrepackCandidate& c : PackCursorCandidates(file)) {
    Check(testing::DecodeCursor(c.payload) == input, "cursor candidate does not round-trip");
  }
  return 0;
}
