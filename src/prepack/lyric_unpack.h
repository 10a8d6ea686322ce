// Decoder of the lyrics re-encodings AXL1 to AXL6 (layouts in prepack/lyric_pack.h and
// prepack/lyric_byte_pack.h). Each payload gives back the exact lyrics file it was made from.
//
// The decoder is strict: it accepts what the packers write and nothing else. Besides truncations,
// lengths that do not add up and bytes left over, it refuses what no packer makes: fewer lines
// than a format holds, a line holding CR LF (it would read back as two), dictionary entries that
// repeat or are not in order of first use (AXL2), a bit width, alphabet or padding other than
// the packer's (AXL3), block-sorted data that is not the sort of any text (AXL5), a width that is
// not the longest line (AXL6), numbers not in their shortest form.
//
// Pure and thread-compatible; never reads outside the payload. Every count is checked against
// what the payload can hold, and the restored size against `max_size`, before anything is built.
#ifndef MARLIN_PREPACK_LYRIC_UNPACK_H_
#define MARLIN_PREPACK_LYRIC_UNPACK_H_

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"
#include "prepack/section.h"

namespace marlin {

// The lyrics file an AXL1 to AXL6 payload holds. Errors: "not a lyrics payload: ...",
// "unsupported AXL1 lyrics payload version 2 ...", "corrupt AXL3 lyrics payload: <what>", among
// them a restored file larger than `max_size` bytes.
Result<Bytes> UnpackLyricBytes(ByteView payload, size_t max_size = kMaxRestoredFileSize);

// Undoes the block sort of cyclic rotations (prepack/lyric_byte_pack.h Bwt): the text whose sorted
// rotations end in `last_column`, with the unrotated text at row `primary_index`. Errors when the
// column is empty or the index is not below its length.
Result<Bytes> InverseBwt(ByteView last_column, size_t primary_index);

}  // namespace marlin

#endif  // MARLIN_PREPACK_LYRIC_UNPACK_H_
