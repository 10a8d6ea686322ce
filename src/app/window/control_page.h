// The control page, embedded byte for byte from control_page.html when the program is built, and
// the application icon (packaging/org.marlinbundler.Bundler.svg) beside it.
#ifndef MARLIN_APP_WINDOW_CONTROL_PAGE_H_
#define MARLIN_APP_WINDOW_CONTROL_PAGE_H_

#include <cstddef>
#include <string_view>

namespace marlin {

extern const char kControlPageHtml[];  // followed by a NUL that is not part of the page
extern const size_t kControlPageHtmlSize;

inline std::string_view ControlPageHtml() { return {kControlPageHtml, kControlPageHtmlSize}; }

extern const char kAppIconSvg[];
extern const size_t kAppIconSvgSize;

}  // namespace marlin

#endif  // MARLIN_APP_WINDOW_CONTROL_PAGE_H_
