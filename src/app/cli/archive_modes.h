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

// -list PART.zip: one line per song, tab-separated: code, title, artist, type, and its files as
// "<name> <size> <encoding>" separated by ", ". Then the part's problems, one per line, and a
// summary line.
int RunListMode(const std::string& part_path, std::stop_token stop);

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
