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
// Reading back: a stored payload does not say whether it was transformed. A transformed payload
// is known by the four-character magic at its start, which also names the transform: "AXM1" to
// "AXM3" for .mid and .kar, "AXL1" to "AXL6" for .lyr, "AXC1" to "AXC4" for .cur. Any other
// payload, and every payload of a name that is no prepack target, is the file's bytes unchanged.
// Decoders: prepack/midi_unpack.h, prepack/lyric_unpack.h, prepack/cursor_unpack.h.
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
#include "base/error.h"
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
  // The real transforms read a file through one container and one track walk: AXM2, which is
  // AXM1 with its opcode sections move-to-front coded (every length kept), accepts exactly the
  // files AXM1 accepts and always ties it, so it never wins; and AXM3 declines every file AXM1
  // declines. When this is set (as it is for the real transforms), AXM2 is never made, and once
  // AXM1 declines nothing else is tried. The choice is the same.
  bool midi_standard_bounds_others = false;
  // AXM1's length without making it (empty: AXM1 is made to be measured). When set, AXM1 is only
  // made when it is to win, which with the real transforms is seldom: AXM3 is nearly always
  // smaller. The choice is the same.
  std::function<std::optional<size_t>(ByteView)> midi_standard_size;
};
const PrepackGenerators& DefaultPrepackGenerators();
PrepackChoice ChoosePreprocessedBytesWith(std::string_view name, ByteView data,
                                          const PrepackGenerators& generators);

// ---------------------------------------------------------------------------------------------
// Reading stored payloads back.
//
// The magic is the only mark of a transformed payload, so a file that was stored unchanged but
// happens to begin with a magic of its own kind (a lyrics file whose first bytes are "AXL1", for
// instance) reads as transformed. The reader cannot tell the two apart and does not guess: a
// payload whose magic matches is decoded, and if it does not decode that is an error, never a
// fall-back to the raw bytes, which would hide a damaged payload. Such a file is therefore
// refused, unless the rest of its bytes also happen to form a valid payload of that magic, and
// then it is restored wrongly; a verifier that compares with the source finds either.

inline constexpr std::string_view kRawEncoding = "raw";

// How the payload of `entry_name` is stored: kRawEncoding, or the magic of the transform ("AXM1",
// "AXL3", "AXC4", ...) when the name is a prepack target and the payload begins with a magic of
// its kind. Names a static string; for listings.
std::string_view PayloadEncoding(std::string_view entry_name, ByteView payload);

// The original bytes of the file stored as `payload` under `entry_name`: the payload decoded when
// PayloadEncoding names a transform, else the payload itself. Errors come from the decoder
// ("corrupt AXL3 lyrics payload: ...", "unsupported AXM1 MIDI payload version 2 ..."); a decoded
// file larger than `max_size` is refused. For MIDI the file is rebuilt, not the source byte for
// byte (see prepack/midi_unpack.h): compare EncodeLike of the source with the payload instead.
Result<Bytes> RestoreFileBytes(std::string_view entry_name, ByteView payload,
                               size_t max_size = kMaxRestoredFileSize);

// `source` encoded with the transform that `encoding` (as PayloadEncoding names it) stands for,
// exactly as the packer would store it if it chose that transform; kRawEncoding gives the source
// itself. nullopt when the transform declines the source or does not apply to the name's kind.
// A verifier compares this with the stored payload byte for byte.
std::optional<Bytes> EncodeLike(std::string_view entry_name, ByteView source,
                                std::string_view encoding);

}  // namespace marlin

#endif  // MARLIN_PREPACK_PREPACK_H_
