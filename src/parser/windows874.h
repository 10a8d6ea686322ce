// Decoding of the Thai Windows code page 874 (the Windows superset of TIS-620, as the WHATWG
// Encoding Standard lists it under "windows-874").
#ifndef MARLIN_PARSER_WINDOWS874_H_
#define MARLIN_PARSER_WINDOWS874_H_

#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace marlin {

// The character of one byte; U+FFFD for the bytes that have none.
char32_t Windows874ToUnicode(uint8_t byte);

// Decodes the whole buffer to UTF-8. Bytes without a character become U+FFFD; decoding never
// stops early. Decoding a buffer in memory cannot fail; the Result form lets a streamed source
// report its read errors.
Result<std::string> DecodeWindows874(ByteView data);

}  // namespace marlin

#endif  // MARLIN_PARSER_WINDOWS874_H_
