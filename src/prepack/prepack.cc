#include "prepack/prepack.h"

#include <utility>

#include "base/text.h"
#include "prepack/cursor_pack.h"
#include "prepack/lyric_pack.h"
#include "prepack/midi_pack.h"
#include "prepack/midi_pack_ext.h"

namespace marlin {
namespace {

// The lower-cased extension, dot included: from the last '.' after the last path separator to
// the end; empty when there is none.
std::string ExtensionOf(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') return ToLowerAscii(name.substr(i));
  }
  return {};
}

// The payloads selection knows, by lower-cased extension: the one place that maps them.
enum class PayloadKind { kOther, kMidi, kLyrics, kCursor };

PayloadKind KindOf(std::string_view ext) {
  if (ext == ".mid" || ext == ".midi" || ext == ".kar") return PayloadKind::kMidi;
  if (ext == ".lyr") return PayloadKind::kLyrics;
  if (ext == ".cur") return PayloadKind::kCursor;
  return PayloadKind::kOther;
}

std::vector<PrepackCandidate> GatherCandidates(std::string_view name, ByteView data,
                                               const PrepackGenerators& generators) {
  std::vector<PrepackCandidate> candidates;
  const PayloadKind kind = KindOf(ExtensionOf(name));
  if (kind == PayloadKind::kMidi) {
    const std::pair<const char*, const std::function<std::optional<Bytes>(ByteView)>*> midi[] = {
        {"AXM1-midi-standard", &generators.midi_standard},
        {"AXM2-midi-mtf", &generators.midi_mtf},
        {"AXM3-midi-fused", &generators.midi_fused},
    };
    bool standard_made = false;
    for (const auto& [label, generate] : midi) {
      if (generate == &generators.midi_mtf && standard_made && generators.midi_mtf_ties_standard) {
        continue;
      }
      if (std::optional<Bytes> payload = (*generate)(data)) {
        standard_made = standard_made || generate == &generators.midi_standard;
        candidates.push_back({label, std::move(*payload), true});
      }
    }
  } else if (kind == PayloadKind::kLyrics || kind == PayloadKind::kCursor) {
    std::vector<PrepackCandidate> more =
        kind == PayloadKind::kLyrics ? generators.lyrics(data) : generators.cursor(data);
    for (PrepackCandidate& c : more) candidates.push_back(std::move(c));
  }
  return candidates;
}

PrepackChoice RawChoice(ByteView data) {
  return {"raw", Bytes(data.begin(), data.end()), false, static_cast<int64_t>(data.size())};
}

}  // namespace

bool IsPrepackTarget(std::string_view name) {
  const std::string ext = ExtensionOf(name);
  // ".midi" goes through selection when asked, but songs bundle such files unchanged.
  return KindOf(ext) != PayloadKind::kOther && ext != ".midi";
}

const PrepackGenerators& DefaultPrepackGenerators() {
  static const PrepackGenerators kGenerators{
      PackMidiBytes,
      PackMidiBytesMtf,
      PackMidiBytesExt,
      PackCursorCandidates,
      PackSelectableLyricCandidates,
      /*midi_mtf_ties_standard=*/true,
  };
  return kGenerators;
}

PrepackChoice ChoosePreprocessedBytes(std::string_view name, ByteView data) {
  return ChoosePreprocessedBytesWith(name, data, DefaultPrepackGenerators());
}

PrepackChoice ChoosePreprocessedBytesWith(std::string_view name, ByteView data,
                                          const PrepackGenerators& generators) {
  std::vector<PrepackCandidate> candidates;
  try {
    candidates = GatherCandidates(name, data, generators);
  } catch (...) {
    // A transform that breaks on this input says nothing about the others: store the bytes as
    // they are, and keep packing the song.
    return RawChoice(data);
  }
  // "raw" comes first and is not copied unless it wins.
  PrepackCandidate* winner = nullptr;
  size_t best = data.size();
  for (PrepackCandidate& c : candidates) {
    if (c.payload.size() < best) {
      best = c.payload.size();
      winner = &c;
    }
  }
  if (winner == nullptr) return RawChoice(data);
  const auto size = static_cast<int64_t>(winner->payload.size());
  return {std::move(winner->label), std::move(winner->payload), winner->transformed, size};
}

}  // namespace marlin
