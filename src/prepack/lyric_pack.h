// Lyrics re-encodings built on lines. A lyrics file is Windows-874 text with CR LF line ends; it
// is cut at every CR LF (found from the start, without overlap), so n pairs give n + 1 lines and a
// lone CR or LF stays inside its line. The bytes are never decoded.
//
//   AXL1  "AXL1" 01 uvarint(lines) section(uvarint lengths) section(text without CR LF)
//   AXL2  "AXL2" 01 uvarint(lines) uvarint(entries) section(uvarint entry lengths)
//         section(entry text) section(uvarint entry index per line)
//         (entries are the distinct lines in order of first occurrence)
//   AXL4  "AXL4" 01 uvarint(lines) section(uvarint lengths) section(bytes column by column)
//   AXL6  "AXL6" 01 uvarint(lines) uvarint(width) section(uvarint lengths)
//         section(column bytes, each minus the previous byte of its column, mod 256)
//
// Column order takes column 0 of every line long enough, then column 1, and so on. Each packer
// declines (nullopt) an input without CR LF; AXL2 also declines when no line repeats, AXL6 when
// there are fewer than 4 lines or all are empty. Results may be longer than the input.
//
// All functions are pure and thread-compatible.
#ifndef MARLIN_PREPACK_LYRIC_PACK_H_
#define MARLIN_PREPACK_LYRIC_PACK_H_

#include <optional>
#include <vector>

#include "base/bytes.h"
#include "prepack/section.h"

namespace marlin {

// The lines of `data` as views into it; empty when `data` holds no CR LF.
std::vector<ByteView> SplitAtCrLf(ByteView data);

std::optional<Bytes> PackLyricLines(ByteView data);           // AXL1
std::optional<Bytes> PackLyricLineDictionary(ByteView data);  // AXL2
std::optional<Bytes> PackLyricTransposed(ByteView data);      // AXL4
std::optional<Bytes> PackLyricColumnSplit(ByteView data);     // AXL6

// Every lyrics re-encoding that accepts `data`, in the order "AXL1-lyr-lines", "AXL2-lyr-dict",
// "AXL3-lyr-bdict", "AXL4-lyr-trans", "AXL5-lyr-bwt", "AXL6-lyr-col".
std::vector<PrepackCandidate> PackLyricCandidates(ByteView data);

// The lyrics re-encodings that can be the smallest payload, which is what candidate selection
// keeps: "AXL1-lyr-lines", "AXL2-lyr-dict" and "AXL3-lyr-bdict", as PackLyricCandidates makes
// them. The other three never are, so selection does not spend time on them: AXL4 holds AXL1's
// bytes in another order, is exactly as long, and loses the tie; AXL6 is AXL1 with its width
// added; AXL5 is always longer than the input itself.
std::vector<PrepackCandidate> PackSelectableLyricCandidates(ByteView data);

}  // namespace marlin

#endif  // MARLIN_PREPACK_LYRIC_PACK_H_
