#include "app/cli/archive_modes.h"

#include <gtest/gtest.h>

#include "platform/system.h"

namespace marlin {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The reading modes' threads: as asked up to 256, and within what the machine's memory holds
// at about 608 MiB a thread beside packing's reserve (2 GiB up to a quarter of it, at most 6 GiB).
TEST(ReadingThreadsTest, CappedByRequestAndMemory) {
  const struct {
    const char* name;
    int64_t requested;
    uint64_t memory;
    bool known;
    int want;
  } cases[] = {
      {"as asked", 3, 64 * kGiB, true, 3},
      {"at most 256", 1000, 1024 * kGiB, true, 256},
      {"memory for three", 8, 4 * kGiB, true, 3},
      {"too little memory for two", 8, 2 * kGiB, true, 1},
      {"memory unknown", 8, 0, false, 8},
      {"automatic", 0, 1024 * kGiB, true, LogicalProcessors()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadingThreads(c.requested, c.memory, c.known), c.want) << c.name;
  }
}

}  // namespace
}  // namespace marlin
