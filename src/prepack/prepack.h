// Candidate selection: before a MIDI, lyrics or cursor file goes into a song bundle, every
// re-encoding that applies to its extension is tried and the smallest payload is kept, the
// unchanged bytes ("raw") included. Ties keep the earlier candidate, so "raw" wins every tie.
//
// Extensions (case-insensitive): .mid, .midi and .kar get AXM1, AXM2, AXM3 in that order; .lyr
// gets the lyrics candidates; .cur the cursor candidates; anything else only "raw".
//
// A transform that fails abruptly (an exception, such as a tripped bounds check or an allocation
// failure) makes the whole selection fall back to "raw", even when another transform had already
// produced a shorter payload: a file whose bytes confused one transform is stored as it is.
//
// Thread-safe: no shared state; workers call this in parallel, each on its own file.
#ifndef MARLIN_PREPACK_PREPACK_H_
#define MARLIN_PREPACK_PREPACK_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "prepack/section.h"

namespace marlin {

struct PrepackChoice {
  std::string label;
  Bytes payload;
  bool transformed = false;
  int64_t estimated_size = 0;  // always payload.size()
};

// True when the lower-cased name ends in ".mid", ".lyr", ".cur" or ".kar". ".midi" is not a
// target (such files are bundled unchanged), although ChoosePreprocessedBytes accepts it.
bool IsPrepackTarget(std::string_view name);

// The smallest of "raw" and the candidates for `name`'s extension. Never fails.
PrepackChoice ChoosePreprocessedBytes(std::string_view name, ByteView data);

// The transforms selection draws on. The defaults are the real ones; tests substitute their own
// to provoke ties and failures.
struct PrepackGenerators {
  std::function<std::optional<Bytes>(ByteView)> midi_standard;  // AXM1
  std::function<std::optional<Bytes>(ByteView)> midi_mtf;       // AXM2
  std::function<std::optional<Bytes>(ByteView)> midi_fused;     // AXM3
  std::function<std::vector<PrepackCandidate>(ByteView)> cursor;
  std::function<std::vector<PrepackCandidate>(ByteView)> lyrics;
  // AXM2 is AXM1 with its opcode sections move-to-front coded, which keeps every length, and
  // both accept the same files: AXM2 always ties AXM1 and so never wins. When this is set (as it
  // is for the real transforms), AXM2 is only tried when AXM1 declines. The choice is the same.
  bool midi_mtf_ties_standard = false;
};
const PrepackGenerators& DefaultPrepackGenerators();
PrepackChoice ChoosePreprocessedBytesWith(std::string_view name, ByteView data,
                                          const PrepackGenerators& generators);

}  // namespace marlin

#endif  // MARLIN_PREPACK_PREPACK_H_
