/*
 * Checks the level table, the xz arguments and the worker arithmetic against literal values, so a
 * change to a tested level has to be made here as well. The sizing tests pass memory and processor
 * count in as plain numbers and so do not depend on the machine; only the last test queries the
 * system it runs on.
 */
#include "packer/compression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/files.h"

namespace marlin {
namespace {

// The operand is widened before the shift, so that products such as 64 * kGiB are computed in 64
// bits.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Neighbouring rows such as 8 and 9, or 21 and 22, hold the edges where the cap changes; -3 and 40
// show that levels outside the table take its end rows. The cap does not fall steadily: level 22
// allows 4 workers where 21 allows 3.
TEST(CompressionTest, LevelTable) {
  const struct {
    int level;
    std::string label;
    int cap;
    uint64_t per_worker;
  } cases[] = {
      {-3, "raw", 0, 0},
      {0, "raw", 0, 0},
      {1, "xz lzma2:0 lc2pb0 crc32", 0, 0},
      {2, "xz lzma2:0 lc2pb0 crc32", 0, 0},
      {3, "xz lzma2:1 lc2pb0 crc32", 0, 0},
      {8, "xz lzma2:3 lc2pb0 crc32", 0, 0},
      {9, "xz lzma2:4 lc2pb0 crc32", 8, 512ull << 20},
      {14, "xz lzma2:6 lc2pb0 crc32", 8, 512ull << 20},
      {15, "xz lzma2:7 lc2pb0 crc32", 4, kGiB},
      {18, "xz lzma2:8 lc2pb0 crc32", 4, kGiB},
      {19, "xz lzma2:9 lc2pb0 crc32", 3, 1536ull << 20},
      {20, "xz lzma2:9 lc2pb0 crc32", 3, 1536ull << 20},
      {21, "xz lzma2:9e lc2pb0 crc32", 3, 1536ull << 20},
      {22, "xz lzma2:9e lc2pb0 crc32", 4, 2 * kGiB},
      {40, "xz lzma2:9e lc2pb0 crc32", 4, 2 * kGiB},
  };
  for (const auto& c : cases) {
    const CompressionProfile p = CompressionProfileForLevel(c.level);
    EXPECT_EQ(p.label, c.label) << "level " << c.level;
    EXPECT_EQ(CompressionProfileLabel(c.level), c.label) << "level " << c.level;
    EXPECT_EQ(p.worker_cap, c.cap) << "level " << c.level;
    EXPECT_EQ(p.memory_per_worker, c.per_worker) << "level " << c.level;
  }
}

TEST(CompressionTest, XzArguments) {
  EXPECT_THAT(XzArgsForLevel(1), ::testing::ElementsAre("-T1", "-c", "--check=crc32",
                                                        "--lzma2=preset=0,lc=2,lp=0,pb=0"));
  EXPECT_EQ(XzArgsForLevel(13)[3], "--lzma2=preset=6,lc=2,lp=0,pb=0");
  EXPECT_EQ(XzArgsForLevel(21)[3], "--lzma2=preset=9e,lc=2,lp=0,pb=0");
  EXPECT_EQ(XzArgsForLevel(40)[3], "--lzma2=preset=9e,lc=2,lp=0,pb=0");
}

// The smallest of the request, the level's cap and the memory limit wins: 8 workers at level 22 on
// 8 GiB become 3 of 2 GiB each, after the reserve. The reason is set where memory is tighter than
// the cap, even if the request was lower still. Unknown memory cuts level 22 to one worker but
// leaves level 20 at its cap.
TEST(CompressionTest, WorkerSizing) {
  const struct {
    const char* name;
    int requested, level;
    uint64_t total;
    bool known;
    int processors;
    int workers;
    bool capped;
    std::string reason;
  } cases[] = {
      {"22 on 16 GiB", 8, 22, 16 * kGiB, true, 8, 4, true, ""},
      {"22 on 8 GiB", 8, 22, 8 * kGiB, true, 8, 3, true, "RAM 8.0 GB"},
      {"9 on 32 GiB", 16, 9, 32 * kGiB, true, 8, 8, true, ""},
      {"5 has no cap", 16, 5, 1 * kGiB, true, 8, 16, false, ""},
      {"automatic count", 0, 5, 0, false, 8, 8, false, ""},
      {"automatic, no processors", -1, 1, 0, false, 0, 1, false, ""},
      {"22 with unknown RAM", 8, 22, 0, false, 8, 1, true, "unknown RAM"},
      {"20 with unknown RAM", 8, 20, 0, false, 8, 3, true, ""},
      {"9 on 2 GiB", 4, 9, 2 * kGiB, true, 8, 1, true, "RAM 2.0 GB"},
      {"reason without cap", 2, 22, 8 * kGiB, true, 8, 2, false, "RAM 8.0 GB"},
      {"raw", 3, 0, 1 * kGiB, true, 8, 3, false, ""},
  };
  for (const auto& c : cases) {
    const PackThreads t =
        EffectivePackThreadsWithMemory(c.requested, c.level, c.total, c.known, c.processors);
    EXPECT_EQ(t.workers, c.workers) << c.name;
    EXPECT_EQ(t.capped, c.capped) << c.name;
    EXPECT_EQ(t.reason, c.reason) << c.name;
  }
}

TEST(CompressionTest, MaxWorkersForMemory) {
  EXPECT_EQ(MaxWorkersForMemory(0, kGiB), 1);
  EXPECT_EQ(MaxWorkersForMemory(2 * kGiB, kGiB), 1);          // total <= reserve
  EXPECT_EQ(MaxWorkersForMemory(5 * kGiB, 2 * kGiB), 1);      // 3 GiB left, rounded down
  EXPECT_EQ(MaxWorkersForMemory(64 * kGiB, kGiB), 58);        // reserve capped at 6 GiB
  EXPECT_EQ(MaxWorkersForMemory(2 * kGiB + 1, 4 * kGiB), 1);  // at least one
}

TEST(CompressionTest, SystemMemoryIsKnownHere) {
  const MemoryInfo m = SystemTotalMemoryBytes();
  EXPECT_TRUE(m.known);
  // The bound also catches a wrong unit: 16 GiB reported in KiB would be 16777216, below the
  // 67108864 required.
  EXPECT_GT(m.total_bytes, uint64_t{64} << 20);
}

}  // namespace
}  // namespace marlin
