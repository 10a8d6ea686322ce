// Compression levels: the xz preset and arguments of each level, its label, and the number of
// packing workers it allows. High levels cap the workers, and the cap is lowered further by the
// machine's physical memory so that several xz processes with large dictionaries fit.
#ifndef MARLIN_PACKER_COMPRESSION_H_
#define MARLIN_PACKER_COMPRESSION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace marlin {

struct XzPreset {
  int preset = 0;
  bool extreme = false;
};

struct CompressionProfile {
  std::string label;
  int worker_cap = 0;              // 0: no cap
  uint64_t memory_per_worker = 0;  // bytes; 0: no memory rule
};

struct PackThreads {
  int workers = 1;
  bool capped = false;
  std::string reason;  // set even when not capped; shown only when capped
};

XzPreset XzProfileForLevel(int level);
// "6", "9e", ...
std::string XzPresetValue(XzPreset preset);
CompressionProfile CompressionProfileForLevel(int level);
std::string CompressionProfileLabel(int level);
// {"-T1", "-c", "--check=crc32", "--lzma2=preset=<p>,lc=2,lp=0,pb=0"}
std::vector<std::string> XzArgsForLevel(int level);

struct MemoryInfo {
  uint64_t total_bytes = 0;
  bool known = false;
};
// The machine's total physical memory; unknown when the query fails or gives 0.
MemoryInfo SystemTotalMemoryBytes();

int MaxWorkersForMemory(uint64_t total_bytes, uint64_t memory_per_worker);
// `processors` is the logical processor count used when `requested` is 0 or less.
PackThreads EffectivePackThreadsWithMemory(int requested, int level, uint64_t total_bytes,
                                           bool known, int processors);
PackThreads EffectivePackThreadsDetail(int requested, int level);

}  // namespace marlin

#endif  // MARLIN_PACKER_COMPRESSION_H_
