#include "app/run_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marlin {
namespace {

using ::testing::ElementsAre;

class RunReporterTest : public ::testing::Test {
 protected:
  RunReporterTest() { state_.echo = nullptr; }
  // The log lines without their "[HH:MM:SS] " stamps.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const std::string& line : state_.logs) lines.push_back(line.substr(11));
    return lines;
  }
  ProcessState state_;
  RunReporter report_{state_};
};

// The scan's progress becomes the status line and its Thai detail.
TEST_F(RunReporterTest, ScanProgressTexts) {
  const struct {
    ScanProgress progress;
    const char* status;
    const char* detail;
  } cases[] = {
      {{ScanProgress::Stage::kStarted, 0, 0},
       "📂 Scanning... 0 files found",
       "🗂️  กำลังค้นหาไฟล์ทั้งหมดในโฟลเดอร์แบบ Multi-thread..."},
      {{ScanProgress::Stage::kWalking, 5000, 0},
       "📂 Scanning... 5000 files found",
       "📂 อ่านไฟล์แล้ว 5000 ไฟล์..."},
      {{ScanProgress::Stage::kFinished, 12000, 11000},
       "📂 Scanning... 12000 files found",
       "✅ สแกนเสร็จแล้ว: 12000 ไฟล์ → 11000 กลุ่มเพลง"},
  };
  for (const auto& c : cases) {
    report_.ScanProgressed(c.progress);
    EXPECT_EQ(state_.files_scanned, c.progress.files);
    EXPECT_EQ(state_.status_message, c.status);
    EXPECT_EQ(state_.sub_status, c.detail);
  }
  EXPECT_TRUE(state_.logs.empty()) << "progress is not logged";
}

// Skipped paths are logged in path order, at most 50 of them, then how many more.
TEST_F(RunReporterTest, SkippedPathsAreBounded) {
  std::vector<ScanSkip> skipped;
  for (int i = 52; i-- > 0;) skipped.push_back({"/lib/" + std::to_string(100 + i), "why"});
  report_.Skipped(skipped);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines.front(), "⚠️ Left out /lib/100: why");
  EXPECT_EQ(lines[49], "⚠️ Left out /lib/149: why");
  EXPECT_EQ(lines.back(), "⚠️ ... and 2 more left out");
}

// The ways a run ends: each its log line, its status and its outcome.
TEST_F(RunReporterTest, Endings) {
  EXPECT_EQ(report_.ScanFailed(Error("stat /x: No such file or directory")),
            RunOutcome::kScanFailed);
  EXPECT_EQ(state_.status_message, "Scan Error: stat /x: No such file or directory");
  EXPECT_EQ(report_.StoppedPacking(), RunOutcome::kStopped);
  EXPECT_EQ(state_.status_message, "Stopped");
  EXPECT_EQ(report_.Done(3, "/out", std::chrono::seconds(75)), RunOutcome::kDone);
  EXPECT_EQ(state_.status_message, "Done — completed in 1m 15s");
  EXPECT_EQ(state_.sub_status, "Saved 3 songs to: /out");
  EXPECT_EQ(state_.progress_pct, 100);
  EXPECT_THAT(Lines(),
              ElementsAre("❌ Scan error: stat /x: No such file or directory",
                          "⛔ Packing stopped. Finished parts were kept; the unfinished part and "
                          "the staging folder were removed.",
                          "🎉 SUCCESS! Packaged 3 songs into ZIP parts with per-song .nkm bundles "
                          "in: /out (elapsed: 1m 15s)"));
}

}  // namespace
}  // namespace marlin
