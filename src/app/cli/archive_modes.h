// The command line's modes that read parts back: -list, -verify and -extract. Each prints its
// findings on standard output and returns the process exit status (see exit_status.h).
#ifndef MARLIN_APP_CLI_ARCHIVE_MODES_H_
#define MARLIN_APP_CLI_ARCHIVE_MODES_H_

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace marlin {

struct ListModeOptions {
  // Only the songs whose code, title or artist holds this text, ASCII letters in either case;
  // empty: every song.
  std::string find;
  // Each file on an indented line of its own, "  <name> <size> <encoding>", below its song's
  // line, rather than all of them in the song line's last field.
  bool long_form = false;
};

// -list PART.zip|DIR [PART.zip|DIR ...]: a header row, then one line per song, tab-separated:
// the part's file name, code, title, artist, type, and (unless long_form) its files as
// "<name> <size> <encoding>" separated by ", ". After each part's songs, its problems, one per
// line, and its summary line; with several parts or `find`, a line of totals at the end.
int RunListMode(const std::vector<std::string>& targets, const ListModeOptions& options,
                std::stop_token stop);

// The reading modes' threads: `requested` (0: one per logical processor) up to
// kMaxReadingThreads, and no more than `total_memory` holds with each thread's decoder and
// payloads, leaving the reserve that packing leaves. At least 1.
inline constexpr int kMaxReadingThreads = 256;
int ReadingThreads(int64_t requested, uint64_t total_memory, bool memory_known);

// The parts -verify checks for `target`: the file itself, or every part_*.zip in the folder in
// the order they were written (stamp, then part number). Errors: "<target>: no such file or
// folder", "no part_*.zip in <target>".
Result<std::vector<std::string>> CollectParts(const std::string& target);

// -verify PART.zip|DIR [-input SRC]: every problem on a line of its own, then a summary.
int RunVerifyMode(const std::string& target, const std::string& source_dir, int64_t threads,
                  std::stop_token stop);

// -extract PART.zip -output DIR [-force], songs on `threads` threads (0: automatic).
int RunExtractMode(const std::string& part_path, const std::string& output_dir, bool force,
                   int64_t threads, std::stop_token stop);

}  // namespace marlin

#endif  // MARLIN_APP_CLI_ARCHIVE_MODES_H_
