// Lyrics re-encodings that ignore lines and work on the raw bytes:
//
//   AXL3  byte dictionary: magic 01 uvarint(n) k:1 uvarint(j) alphabet[j] section(codes)
//         Each byte becomes its k-bit position in the ascending alphabet of the j distinct byte
//         values, packed least significant bit first. Offered only when strictly shorter.
//   AXL5  block sorting: "AXL5" 01 uvarint(n) uvarint(primary) section(mtf(last column))
//         Burrows-Wheeler over whole cyclic rotations (no sentinel), then move-to-front, for
//         inputs of 8 to 8,192 bytes.
//
// All functions are pure and thread-compatible.
#ifndef MARLIN_PREPACK_LYRIC_BYTE_PACK_H_
#define MARLIN_PREPACK_LYRIC_BYTE_PACK_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace marlin {

// The version byte after the magic of every lyrics re-encoding.
inline constexpr uint8_t kLyricVersion = 0x01;

// The fewest lines AXL6 (lines split into columns) is written for, and read back with.
inline constexpr size_t kMinColumnSplitLines = 4;

// Inputs the block-sorting packer accepts, in bytes.
inline constexpr size_t kBwtMinInput = 8;
inline constexpr size_t kBwtMaxInput = 8192;

// Bits per code for an alphabet of `alphabet_size` values: 1 for 1 or 2, otherwise the number of
// binary digits of alphabet_size - 1.
int BitWidth(size_t alphabet_size);

// Packs index_of[b] of every input byte b as a `width`-bit code (1 to 8), least significant bit
// first; the last byte is zero-padded above. The result is ceil(n * width / 8) bytes.
Bytes BitPackIndexes(ByteView input, const std::array<uint8_t, 256>& index_of, int width);

// The AXL3 form of `input` under `magic` (4 bytes), or nullopt when the input is empty, uses more
// than 128 distinct values or would not get strictly shorter.
std::optional<Bytes> PackByteDictionary(ByteView input, std::string_view magic);

struct BwtResult {
  Bytes last_column;     // the last byte of each sorted rotation
  size_t primary_index;  // a sorted row whose rotation equals the input
};

// The block-sorting transform over cyclic rotations, ordered as unsigned bytes. Rotations that are
// equal (periodic input) keep no particular order. nullopt only for an empty input.
std::optional<BwtResult> Bwt(ByteView input);

// The AXL5 form of `input`, or nullopt outside 8 to 8,192 bytes. Not size-checked: the result may
// be longer than the input.
std::optional<Bytes> PackLyricBwt(ByteView input);

}  // namespace marlin

#endif  // MARLIN_PREPACK_LYRIC_BYTE_PACK_H_
