// A one-line progress display on a terminal: the line is redrawn in place with "\r" and cleared
// with "erase to end of line", so that ordinary log lines printed between a Clear() and a
// Redraw() never mix with it. Also the pieces it needs: the terminal width of UTF-8 text (Thai
// tone marks take no column, CJK and emoji take two), cutting text to a width, and the progress
// line's text.
#ifndef MARLIN_APP_CLI_STATUS_LINE_H_
#define MARLIN_APP_CLI_STATUS_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace marlin {

// The number of terminal columns `utf8` takes, from a small built-in table rather than the
// locale: combining marks (Thai vowel and tone marks among them), zero-width spaces and joiners,
// variation selectors and control characters take 0; East Asian wide and fullwidth characters
// and emoji take 2; everything else 1. A byte that is not part of a valid UTF-8 character counts
// 1, as the replacement glyph a terminal shows for it.
int DisplayWidth(std::string_view utf8);

// The longest prefix of `utf8` made of whole characters, each with the marks that follow it
// (a Thai consonant keeps its vowel and tone marks), that takes at most `columns` columns. When
// the text had to be cut, the prefix ends with "…" (one column), still within `columns`.
// `columns` <= 0 gives "".
std::string FitToWidth(std::string_view utf8, int columns);

// What the progress line shows, taken from the run's counters.
struct ProgressSnapshot {
  std::string phase;           // e.g. "Scanning", "Validating", "Packing"
  int64_t songs_done = 0;      // songs (or groups, while validating) done
  int64_t songs_total = 0;     // 0 when not known yet
  int64_t parts_finished = 0;  // parts written out completely
  int64_t bytes_done = 0;      // source bytes read so far
  int64_t bytes_total = 0;     // source bytes to pack; 0 when not known yet
  double elapsed_seconds = 0;  // since this phase's bytes started counting
};

// The progress line, e.g.
//   "Packing 1,234/5,000 songs · 2 parts done · 812.4 MB at 45.1 MB/s · 1m 23s left"
// MB is 2^20 bytes, as in the log. Songs show as "done/total", or "done" while the total is 0;
// parts only once one is finished; bytes once some are read, with the rate once a second has
// passed. The time left comes from the bytes still to read at the rate so far, not from the
// songs, as one large song can take longer than hundreds of small ones; it shows only with the
// rate, when the byte total is known and something is left.
std::string FormatProgressLine(const ProgressSnapshot& s);

// Draws one status line on a terminal and keeps it up to date in place. Show() and Redraw()
// write "\r", the text cut to one column less than the terminal width (so the cursor never
// wraps to the next line), and "erase to end of line"; nothing here writes a newline. The width
// is asked from the terminal at every draw, so a resize is followed without a signal handler.
// Write errors are ignored: a status line never fails the run.
//
// Not thread-safe: a caller that draws from a timer thread and prints log lines from others
// holds one lock around Clear(), the log line and Redraw().
class StatusLine {
 public:
  // Draws on `fd`, which is not owned. Nothing is written unless `fd` is a terminal or
  // `columns_for_test` > 0, which fixes the width instead of asking the terminal (for tests on
  // a pipe).
  explicit StatusLine(int fd, int columns_for_test = 0);
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  // Clears the line if it is shown.
  ~StatusLine();

  // Remembers `text` and draws it. Control characters in it show as spaces and invalid UTF-8 as
  // U+FFFD, so that no text can move the cursor off the line. Empty text clears the line.
  void Show(std::string_view text);
  // Erases the shown line, leaving the cursor at column 0; the text is kept for Redraw().
  // Writes nothing when no line is shown.
  void Clear();
  // Draws the remembered text again, e.g. after a log line was printed below a Clear().
  void Redraw();

 private:
  int Columns() const;
  void Write(std::string_view bytes) const;

  const int fd_;
  const int columns_for_test_;
  const bool enabled_;
  std::string text_;
  bool shown_ = false;
};

}  // namespace marlin

#endif  // MARLIN_APP_CLI_STATUS_LINE_H_
