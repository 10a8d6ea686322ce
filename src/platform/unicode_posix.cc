// Unicode case mapping through the C library's C.UTF-8 locale.
#include <locale.h>
#include <wctype.h>

#include "platform/unicode.h"

namespace marlin {
namespace {

// The C.UTF-8 locale gives towlower_l the full Unicode simple case mapping whatever the
// process locale is. Created once; null when the system has no such locale.
locale_t Utf8Locale() {
  static const locale_t kLoc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) {
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    }
    return l;
  }();
  return kLoc;
}

}  // namespace

char32_t LowerCaseCodePoint(char32_t c) {
  const locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace marlin
