// Fuzz target for candidate selection. The first input byte picks the file name (and so the
// transforms that run), the rest is the file. Besides the sanitizers' checks, it asserts that the
// choice is never larger than the input, that "raw" is the input itself, that every lyrics and
// cursor candidate decodes back to the exact input, and that the choice reads back through
// RestoreFileBytes: lyrics and cursor files exactly, MIDI files into a file that the chosen
// transform packs into the same payload.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "prepack/cursor_pack.h"
#include "prepack/cursor_unpack.h"
#include "prepack/lyric_pack.h"
#include "prepack/lyric_unpack.h"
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

  // The bundle stores the choice of prepack targets only. A raw file that happens to begin with a
  // magic of its kind reads as a payload of that magic: the format cannot tell them apart (see
  // prepack.h).
  const std::string_view encoding = PayloadEncoding(name, choice.payload);
  const bool ambiguous = !choice.transformed && encoding != kRawEncoding;
  if (IsPrepackTarget(name) && !ambiguous) {
    const Result<Bytes> restored = RestoreFileBytes(name, choice.payload);
    Check(restored.ok(), "the choice does not read back");
    if (encoding.starts_with("AXM")) {
      Check(EncodeLike(name, *restored, encoding) == choice.payload,
            "the restored MIDI file packs into another payload");
    } else {
      Check(*restored == Bytes(file.begin(), file.end()), "the restored file is not the input");
    }
  }

  const Bytes input(file.begin(), file.end());
  for (const PrepackCandidate& c : PackLyricCandidates(file)) {
    const Result<Bytes> back = UnpackLyricBytes(c.payload);
    Check(back.ok() && *back == input, "lyrics candidate does not round-trip");
  }
  for (const PrepackCandidate& c : PackCursorCandidates(file)) {
    const Result<Bytes> back = UnpackCursorBytes(c.payload);
    Check(back.ok() && *back == input, "cursor candidate does not round-trip");
  }
  return 0;
}
