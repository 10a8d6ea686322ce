// Unicode text services the system provides.
#ifndef MARLIN_PLATFORM_UNICODE_H_
#define MARLIN_PLATFORM_UNICODE_H_

namespace marlin {

// The simple lower-case mapping of the code point `c` (one code point to one), or `c` when it has
// none or the system cannot say.
char32_t LowerCaseCodePoint(char32_t c);

}  // namespace marlin

#endif  // MARLIN_PLATFORM_UNICODE_H_
