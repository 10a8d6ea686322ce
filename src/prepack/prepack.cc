#include "prepack/prepack.h"

#include <algorithm>
#include <exception>
#include <new>
#include <span>
#include <utility>

#include "base/text.h"
#include "prepack/cursor_pack.h"
#include "prepack/cursor_unpack.h"
#include "prepack/lyric_byte_pack.h"
#include "prepack/lyric_pack.h"
#include "prepack/lyric_unpack.h"
#include "prepack/midi_pack.h"
#include "prepack/midi_pack_ext.h"
#include "prepack/midi_unpack.h"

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
enum class PrepackKind { kOther, kMidi, kLyrics, kCursor };

PrepackKind KindOf(std::string_view ext) {
  if (ext == ".mid" || ext == ".midi" || ext == ".kar") return PrepackKind::kMidi;
  if (ext == ".lyr") return PrepackKind::kLyrics;
  if (ext == ".cur") return PrepackKind::kCursor;
  return PrepackKind::kOther;
}

std::vector<PrepackCandidate> GatherCandidates(std::string_view name, ByteView data,
                                               const PrepackGenerators& generators) {
  std::vector<PrepackCandidate> candidates;
  const PrepackKind kind = KindOf(ExtensionOf(name));
  if (kind == PrepackKind::kMidi) {
    const std::pair<const char*, const std::function<std::optional<Bytes>(ByteView)>*> midi[] = {
        {"AXM1-midi-standard", &generators.midi_standard},
        {"AXM2-midi-mtf", &generators.midi_mtf},
        {"AXM3-midi-fused", &generators.midi_fused},
    };
    const bool sized = static_cast<bool>(generators.midi_standard_size);
    const std::optional<size_t> standard_size =
        sized ? generators.midi_standard_size(data) : std::nullopt;
    const bool bounded = generators.midi_standard_bounds_others;
    if (sized && bounded && !standard_size) return candidates;  // every MIDI transform declines
    for (const auto& [label, generate] : midi) {
      if (generate == &generators.midi_standard && sized) continue;  // see below
      if (generate == &generators.midi_mtf && bounded) continue;
      if (std::optional<Bytes> payload = (*generate)(data)) {
        candidates.push_back({label, std::move(*payload), true});
      } else if (generate == &generators.midi_standard && bounded) {
        break;
      }
    }
    // AXM1 comes first, so it wins whatever it ties. Made only when it is to win.
    const bool standard_wins =
        standard_size && *standard_size < data.size() &&
        std::all_of(candidates.begin(), candidates.end(),
                    [&](const PrepackCandidate& c) { return *standard_size <= c.payload.size(); });
    if (standard_wins) {
      if (std::optional<Bytes> payload = generators.midi_standard(data)) {
        candidates.insert(candidates.begin(), {midi[0].first, std::move(*payload), true});
      }
    }
  } else if (kind == PrepackKind::kLyrics || kind == PrepackKind::kCursor) {
    std::vector<PrepackCandidate> more =
        kind == PrepackKind::kLyrics ? generators.lyrics(data) : generators.cursor(data);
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
  return KindOf(ext) != PrepackKind::kOther && ext != ".midi";
}

const PrepackGenerators& DefaultPrepackGenerators() {
  static const PrepackGenerators kGenerators{
      PackMidiBytes,
      PackMidiBytesMtf,
      PackMidiBytesExt,
      PackCursorCandidates,
      PackSelectableLyricCandidates,
      /*midi_standard_bounds_others=*/true,
      MidiStandardPayloadSize,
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

namespace {

constexpr std::string_view kMidiEncodings[] = {"AXM1", "AXM2", "AXM3"};
constexpr std::string_view kLyricEncodings[] = {"AXL1", "AXL2", "AXL3", "AXL4", "AXL5", "AXL6"};
constexpr std::string_view kCursorEncodings[] = {"AXC1", "AXC2", "AXC3", "AXC4"};

// The magics of the payloads a prepack target of this kind may hold.
std::span<const std::string_view> EncodingsOf(PrepackKind kind) {
  switch (kind) {
    case PrepackKind::kMidi:
      return kMidiEncodings;
    case PrepackKind::kLyrics:
      return kLyricEncodings;
    case PrepackKind::kCursor:
      return kCursorEncodings;
    case PrepackKind::kOther:
      break;
  }
  return {};
}

// The kind of `entry_name` as the bundle treats it: kOther unless the packer transforms it.
PrepackKind StoredKindOf(std::string_view entry_name) {
  return IsPrepackTarget(entry_name) ? KindOf(ExtensionOf(entry_name)) : PrepackKind::kOther;
}

std::optional<Bytes> EncodeCursorLike(ByteView source, std::string_view encoding) {
  const CursorValues parsed = ParseCursorValues(source);
  if (parsed.values.empty()) return std::nullopt;
  if (encoding == "AXC1") return PackCursorDelta(parsed.values, parsed.trailer);
  if (encoding == "AXC2") return PackCursorDelta2(parsed.values, parsed.trailer);
  if (encoding == "AXC3") return PackCursorPolynomial(parsed.values, parsed.trailer);
  return PackCursorDelta2Rle(parsed.values, parsed.trailer);
}

std::optional<Bytes> EncodeLyricsLike(ByteView source, std::string_view encoding) {
  if (encoding == "AXL1") return PackLyricLines(source);
  if (encoding == "AXL2") return PackLyricLineDictionary(source);
  if (encoding == "AXL3") return PackByteDictionary(source, "AXL3");
  if (encoding == "AXL4") return PackLyricTransposed(source);
  if (encoding == "AXL5") return PackLyricBwt(source);
  return PackLyricColumnSplit(source);
}

}  // namespace

std::string_view PayloadEncoding(std::string_view entry_name, ByteView payload) {
  if (payload.size() < 4) return kRawEncoding;
  const std::string_view head = AsChars(payload.first(4));
  for (std::string_view magic : EncodingsOf(StoredKindOf(entry_name))) {
    if (head == magic) return magic;
  }
  return kRawEncoding;
}

Result<Bytes> RestoreFileBytes(std::string_view entry_name, ByteView payload, size_t max_size) {
  if (PayloadEncoding(entry_name, payload) == kRawEncoding) {
    return Bytes(payload.begin(), payload.end());
  }
  try {
    switch (StoredKindOf(entry_name)) {
      case PrepackKind::kMidi:
        return UnpackMidiBytes(payload, max_size);
      case PrepackKind::kLyrics:
        return UnpackLyricBytes(payload, max_size);
      case PrepackKind::kCursor:
        return UnpackCursorBytes(payload, max_size);
      case PrepackKind::kOther:
        break;
    }
  } catch (const std::bad_alloc&) {
    // The decoders bound what they allocate by the payload and max_size; only a machine short
    // of memory gets here.
    return Error("out of memory while decoding the payload");
  }
  return Bytes(payload.begin(), payload.end());
}

std::optional<Bytes> EncodeLike(std::string_view entry_name, ByteView source,
                                std::string_view encoding) {
  if (encoding == kRawEncoding) return Bytes(source.begin(), source.end());
  const PrepackKind kind = StoredKindOf(entry_name);
  const std::span<const std::string_view> encodings = EncodingsOf(kind);
  if (std::find(encodings.begin(), encodings.end(), encoding) == encodings.end()) {
    return std::nullopt;
  }
  try {
    switch (kind) {
      case PrepackKind::kMidi:
        if (encoding == "AXM1") return PackMidiBytes(source);
        if (encoding == "AXM2") return PackMidiBytesMtf(source);
        return PackMidiBytesExt(source);
      case PrepackKind::kLyrics:
        return EncodeLyricsLike(source, encoding);
      case PrepackKind::kCursor:
        return EncodeCursorLike(source, encoding);
      case PrepackKind::kOther:
        break;
    }
  } catch (const std::exception&) {
    // As in selection: a transform that breaks on this input does not produce it.
  }
  return std::nullopt;
}

}  // namespace marlin
