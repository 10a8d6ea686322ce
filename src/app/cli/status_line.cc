#include "app/cli/status_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "base/bytes.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/files.h"

namespace marlin {
namespace {

// Used when the terminal does not tell its width.
constexpr int kDefaultColumns = 80;
constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kEraseToEndOfLine = "\x1b[K";
constexpr std::string_view kSeparator = " · ";
// Estimates beyond this (a stalled read) are not worth showing.
constexpr double kMaxSecondsLeft = 100.0 * 24 * 3600;

struct Range {
  char32_t first;
  char32_t last;
};

// Characters drawn over the one before them: combining marks, Thai and Lao vowel and tone marks,
// Hangul medial and final jamo, zero-width spaces, joiners and direction marks, variation
// selectors. Sorted.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7},   {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC},
    {0x0EC8, 0x0ECE}, {0x1160, 0x11FF},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth characters, and the emoji that terminals draw two columns wide
// (in U+2300-U+2BFF only those shown as emoji by default, as terminals do). Sorted.
constexpr Range kDoubleWidth[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x4DBF},   {0x4E00, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F2FF}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
    {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x3FFFD},
};

bool InRanges(char32_t c, std::span<const Range> ranges) {
  size_t lo = 0;
  size_t hi = ranges.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (c < ranges[mid].first) {
      hi = mid;
    } else if (c > ranges[mid].last) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

int CharWidth(char32_t c) {
  if (c < 0x7F) return c < 0x20 ? 0 : 1;  // the common case first
  if (IsControl(c) || InRanges(c, kZeroWidth)) return 0;
  return InRanges(c, kDoubleWidth) ? 2 : 1;
}

// Thai and Lao SARA AM take a column of their own but belong to the consonant before them, like
// the marks: "น้ำ" is one character on screen.
bool IsSpacingMark(char32_t c) { return c == 0x0E33 || c == 0x0EB3; }

// The character at `pos`; an invalid byte is a character of one byte and one column.
struct Decoded {
  size_t length;
  int width;
  bool joins_previous;  // a mark drawn with the character before it
};

Decoded DecodeAt(std::string_view s, size_t pos) {
  char32_t c;
  const size_t n = DecodeUtf8(s, pos, c);
  if (n == 0) return {1, 1, false};
  const int width = CharWidth(c);
  return {n, width, IsSpacingMark(c) || (width == 0 && !IsControl(c))};
}

// The end of the character that starts at `pos` together with the marks that follow it, and
// its width in `width`.
size_t ClusterEnd(std::string_view s, size_t pos, int& width) {
  const Decoded first = DecodeAt(s, pos);
  width = first.width;
  size_t end = pos + first.length;
  while (end < s.size()) {
    const Decoded next = DecodeAt(s, end);
    if (!next.joins_previous) break;
    width += next.width;
    end += next.length;
  }
  return end;
}

// `text` made safe to draw on one line: control characters (newline, carriage return, escape)
// become spaces and invalid UTF-8 becomes U+FFFD.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c;
    const size_t n = DecodeUtf8(text, pos, c);
    if (n == 0) {
      AppendUtf8(out, 0xFFFD);
      ++pos;
    } else {
      if (IsControl(c)) {
        out += ' ';
      } else {
        out.append(text, pos, n);
      }
      pos += n;
    }
  }
  return out;
}

// Bytes in MB (2^20) with one decimal and grouped thousands: "12,345.6 MB".
std::string FormatMb(double bytes) {
  const auto tenths = static_cast<int64_t>(std::llround(bytes / kMiB * 10));
  return fmt::format("{}.{} MB", GroupThousands(tenths / 10), tenths % 10);
}

// A time estimate in whole seconds under a minute, minutes and seconds under an hour, then
// hours and minutes: "5s", "1m 23s", "2h 5m". Never "0s": something is still left.
std::string FormatTimeLeft(double seconds) {
  const int64_t s = std::max<int64_t>(1, std::llround(seconds));
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  const int64_t m = std::llround(seconds / 60);
  return fmt::format("{}h {}m", m / 60, m % 60);
}

}  // namespace

int DisplayWidth(std::string_view utf8) {
  int width = 0;
  for (size_t pos = 0; pos < utf8.size();) {
    const Decoded d = DecodeAt(utf8, pos);
    width += d.width;
    pos += d.length;
  }
  return width;
}

std::string FitToWidth(std::string_view utf8, int columns) {
  if (columns <= 0) return "";
  if (DisplayWidth(utf8) <= columns) return std::string(utf8);
  const int room = columns - 1;  // one column for the ellipsis
  int used = 0;
  size_t end = 0;
  while (end < utf8.size()) {
    int width;
    const size_t next = ClusterEnd(utf8, end, width);
    if (used + width > room) break;
    used += width;
    end = next;
  }
  std::string out(utf8.substr(0, end));
  out += kEllipsis;
  return out;
}

std::string FormatProgressLine(const ProgressSnapshot& s) {
  std::string line = s.phase;
  const auto add = [&line](std::string_view separator, std::string_view part) {
    if (!line.empty()) line += separator;
    line += part;
  };
  if (s.songs_total > 0) {
    add(" ",
        fmt::format("{}/{} songs", GroupThousands(s.songs_done), GroupThousands(s.songs_total)));
  } else if (s.songs_done > 0) {
    add(" ", fmt::format("{} songs", GroupThousands(s.songs_done)));
  }
  if (s.parts_finished > 0) {
    add(kSeparator, fmt::format("{} part{} done", GroupThousands(s.parts_finished),
                                s.parts_finished == 1 ? "" : "s"));
  }
  if (s.bytes_done <= 0) return line;
  const auto done = static_cast<double>(s.bytes_done);
  // Under a second the rate is mostly start-up noise.
  const double rate = s.elapsed_seconds >= 1 ? done / s.elapsed_seconds : 0;
  if (rate > 0 && std::isfinite(rate)) {
    add(kSeparator, fmt::format("{} at {}/s", FormatMb(done), FormatMb(rate)));
  } else {
    add(kSeparator, fmt::format("{} read", FormatMb(done)));
    return line;
  }
  const auto left = static_cast<double>(s.bytes_total - s.bytes_done);
  if (s.bytes_total > 0 && left > 0) {
    const double seconds = left / rate;
    if (seconds < kMaxSecondsLeft) add(kSeparator, FormatTimeLeft(seconds) + " left");
  }
  return line;
}

StatusLine::StatusLine(int fd, int columns_for_test)
    : fd_(fd),
      columns_for_test_(columns_for_test),
      enabled_(columns_for_test > 0 || IsTerminal(fd)) {}

StatusLine::~StatusLine() { Clear(); }

void StatusLine::Show(std::string_view text) {
  text_ = Printable(text);
  Redraw();
}

void StatusLine::Clear() {
  if (!shown_) return;
  std::string bytes = "\r";
  bytes += kEraseToEndOfLine;
  Write(bytes);
  shown_ = false;
}

void StatusLine::Redraw() {
  if (!enabled_) return;
  if (text_.empty()) {
    Clear();
    return;
  }
  std::string bytes = "\r";
  bytes += FitToWidth(text_, Columns() - 1);
  bytes += kEraseToEndOfLine;
  Write(bytes);
  shown_ = true;
}

int StatusLine::Columns() const {
  if (columns_for_test_ > 0) return columns_for_test_;
  const int columns = TerminalColumns(fd_);
  return columns > 0 ? columns : kDefaultColumns;
}

void StatusLine::Write(std::string_view bytes) const {
  // A failed write (a closed terminal) only loses the status line.
  (void)WriteAll(fd_, AsBytes(bytes));
}

}  // namespace marlin
