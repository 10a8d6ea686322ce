/*
 * Turns a packing level into xz settings and a worker count. The level picks an xz preset, which
 * both the profile label and the xz arguments are built from, so the two agree. The profile also
 * carries a worker cap and a memory need per worker, which are weighed against physical memory to
 * limit the requested threads.
 */
#include "packer/compression.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/system.h"

namespace marlin {
namespace {

constexpr uint64_t kMiBInBytes = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

}  // namespace

XzPreset XzProfileForLevel(int level) {
  if (level <= 2) return {0, false};
  // Two levels share each preset: 3 and 4 give 1, 19 and 20 give 9. Level 21 and up keep 9 and add
  // the extreme flag.
  if (level <= 20) return {(level + 1) / 2 - 1, false};
  return {9, true};
}

std::string XzPresetValue(XzPreset p) { return std::to_string(p.preset) + (p.extreme ? "e" : ""); }

CompressionProfile CompressionProfileForLevel(int level) {
  if (level <= 0) return {"raw", 0, 0};
  CompressionProfile p;
  p.label = fmt::format("xz lzma2:{} lc2pb0 crc32", XzPresetValue(XzProfileForLevel(level)));
  if (level >= 22) {
    p.worker_cap = 4, p.memory_per_worker = 2 * kGiB;
  } else if (level >= 19) {
    p.worker_cap = 3, p.memory_per_worker = 1536 * kMiBInBytes;
  } else if (level >= 15) {
    p.worker_cap = 4, p.memory_per_worker = kGiB;
  } else if (level >= 9) {
    p.worker_cap = 8, p.memory_per_worker = 512 * kMiBInBytes;
  }
  return p;
}

std::string CompressionProfileLabel(int level) { return CompressionProfileForLevel(level).label; }

std::vector<std::string> XzArgsForLevel(int level) {
  return {"-T1", "-c", "--check=crc32",
          fmt::format("--lzma2=preset={},lc=2,lp=0,pb=0", XzPresetValue(XzProfileForLevel(level)))};
}

MemoryInfo SystemTotalMemoryBytes() {
  const uint64_t total = PhysicalMemoryBytes();
  // A total of 0 means the size could not be found.
  return {total, total != 0};
}

int MaxWorkersForMemory(uint64_t total, uint64_t per_worker) {
  if (total == 0) return 1;
  // A quarter of memory is held back, within 2 to 6 GiB: with 8 GiB, 2 are reserved and the other
  // 6 hold three workers of 2 GiB.
  const uint64_t reserve = std::clamp<uint64_t>(total / 4, 2 * kGiB, 6 * kGiB);
  if (total <= reserve) return 1;
  if (per_worker == 0) return 1;
  const uint64_t n = (total - reserve) / per_worker;
  return static_cast<int>(std::clamp<uint64_t>(n, 1, 1u << 30));
}

PackThreads EffectivePackThreadsWithMemory(int requested, int level, uint64_t total, bool known,
                                           int processors) {
  if (requested <= 0) requested = processors > 0 ? processors : 1;
  const CompressionProfile profile = CompressionProfileForLevel(level);
  int cap = profile.worker_cap;
  std::string reason;
  if (cap > 0 && profile.memory_per_worker != 0) {
    if (known) {
      const int allowed = MaxWorkersForMemory(total, profile.memory_per_worker);
      if (allowed < cap) {
        cap = allowed;
        reason = fmt::format("RAM {:.1f} GB", static_cast<double>(total) / static_cast<double>(kGiB));
      }
    } else if (level >= 22) {
      // Without a known total, only these levels drop to one worker; lower ones keep their
      // profile's cap.
      cap = 1;
      reason = "unknown RAM";
    }
  }
  // The reason stays empty when the profile's cap alone is what limits the count.
  if (cap > 0 && cap < requested) return {cap, true, reason};
  return {requested, false, reason};
}

PackThreads EffectivePackThreadsDetail(int requested, int level) {
  const MemoryInfo mem = SystemTotalMemoryBytes();
  return EffectivePackThreadsWithMemory(requested, level, mem.total_bytes, mem.known,
                                        LogicalProcessors());
}

}  // namespace marlin
