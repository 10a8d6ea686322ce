// The parallel scan of a source tree. Walker threads list directories, grouping threads file every
// path under its song key in one of 64 locked shards, and the result holds one SongSourceFiles per
// key. Only regular files are song files: a symbolic link to one counts as a file at the link's
// path, a link to a directory is never walked (it could loop or repeat the tree), and FIFOs,
// sockets, devices and broken links are left out. Only names and entry types are read; no file is
// opened (opening a FIFO can block for ever).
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

// How often, in files found, the scan reports while it walks.
inline constexpr int64_t kScanProgressEvery = 5000;

// What the scan reports as it goes: once when it starts, every kScanProgressEvery files found,
// and once when it has finished.
struct ScanProgress {
  enum class Stage { kStarted, kWalking, kFinished };
  Stage stage = Stage::kStarted;
  int64_t files = 0;   // files found so far
  int64_t groups = 0;  // kFinished: the song groups found; else 0
};
using ScanProgressFn = std::function<void(const ScanProgress&)>;

// A path the scan left out, and why.
struct ScanSkip {
  std::string path;    // as found; for a too-long path, the path as far as it was built
  std::string reason;  // lower-case start, no trailing period; see ScanDirectory
};

// Scans the tree under `root` and groups its files by song key. Fails when the root cannot be
// examined ("stat <root>: <system error>") or is not a directory ("selected path is not a
// directory: <root>"). Everything below the root that cannot be scanned is left out, the scan goes
// on, and each such path is appended to `*skipped` (when given) with its reason:
//   - a folder that cannot be opened or read, with what was in it:
//     "cannot list folder: <system error>";
//   - a folder, or a song file, whose path is kMaxPathBytes (4096 on Linux) bytes or longer, with
//   everything
//     below it (the rest of the program opens files by path, which the system would refuse):
//     "path too long (4,123 bytes, the limit is 4,095)";
//   - an entry with a song file's name (a non-empty song key and the extension mid, midi, lyr, cur,
//     kar or mp3 in any case) that is not a regular file or a link to one:
//     "not a regular file (FIFO)", "(socket)", "(character device)", "(block device)", the same
//     through a link as "not a regular file (link to a FIFO)" and so on,
//     "broken link (its target does not exist)", "cannot follow link: <system error>" (a link
//     loop, for one), or "cannot examine entry: <system error>".
// Such entries with other names, and links to folders, are left out without a report. The walker
// threads append to `*skipped` under a lock, in no defined order; it is complete when the call
// returns and is not touched after that. The order of the result is by shard, and not defined
// within a shard. `progress` is called from several threads at once; its file count is of the
// files filed under a song key (a name without one is not counted).
Result<std::vector<SongSourceFiles>> ScanDirectory(const std::string& root,
                                                   const ScanProgressFn& progress = {},
                                                   std::vector<ScanSkip>* skipped = nullptr);

// The shard (0 to 63) of a song key: the low 6 bits of the 32-bit FNV-1a hash of its bytes.
uint32_t ShardOfKey(std::string_view key);

}  // namespace marlin

#endif  // MARLIN_SCANNER_SCANNER_H_
