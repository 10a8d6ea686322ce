// The parallel scan of a source tree. Walker threads list directories (never following symbolic
// links), grouping threads file every path under its song key in one of 64 locked shards, and
// the result holds one SongSourceFiles per key. Only names are handled; no file is opened.
#ifndef MARLIN_SCANNER_SCANNER_H_
#define MARLIN_SCANNER_SCANNER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scanner/song_source.h"

namespace marlin {

// Progress report: (files grouped so far, message). Called from several threads at once.
using ScanProgressFn = std::function<void(int64_t files, const std::string& message)>;

// Scans the tree under `root` and groups its files by song key. Fails when the root cannot be
// examined ("stat <root>: <system error>") or is not a directory ("selected path is not a
// directory: <root>"). Directories that cannot be listed are skipped silently. The order of the
// result is by shard, and not defined within a shard.
Result<std::vector<SongSourceFiles>> ScanDirectory(const std::string& root,
                                                   const ScanProgressFn& progress = {});

// The shard (0 to 63) of a song key: the low 6 bits of the 32-bit FNV-1a hash of its bytes.
uint32_t ShardOfKey(std::string_view key);

// Number of logical processors, at least 1.
int LogicalProcessors();

}  // namespace marlin

#endif  // MARLIN_SCANNER_SCANNER_H_
