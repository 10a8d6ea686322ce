// Decoder of the cursor re-encodings AXC1 to AXC4 (layouts in prepack/cursor_pack.h). Each
// payload gives back the exact cursor file it was made from: the values as 16-bit little-endian
// pairs, then the trailer.
//
// The decoder is strict: it accepts what the packers write and nothing else. A value outside
// 0..0xFEFF (the pair 0xFF would end the values), a trailer that would read as more values, a
// slope that is not the median step (AXC3), a token the packer never writes or two zero runs in a
// row (AXC4), numbers not in their shortest form and bytes after the trailer are all errors.
//
// Pure and thread-compatible; never reads outside the payload, and allocates only after the value
// count has been checked against what the payload can hold and against `max_size`.
#ifndef MARLIN_PREPACK_CURSOR_UNPACK_H_
#define MARLIN_PREPACK_CURSOR_UNPACK_H_

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"
#include "prepack/section.h"

namespace marlin {

// The cursor file an AXC1, AXC2, AXC3 or AXC4 payload holds. Errors: "not a cursor payload: ...",
// "unsupported AXC2 cursor payload version 2 ...", "corrupt AXC4 cursor payload: <what>", among
// them a restored file larger than `max_size` bytes.
Result<Bytes> UnpackCursorBytes(ByteView payload, size_t max_size = kMaxRestoredFileSize);

}  // namespace marlin

#endif  // MARLIN_PREPACK_CURSOR_UNPACK_H_
