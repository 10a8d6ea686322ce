#include "app/run_reporter.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/packing_run.h"
#include "tests/regex_matchers.h"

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
       "🗂️  กำลังค้นหาไฟล์ทั้งหมดในโฟลเดอร์แบบ "
       "Multi-thread..."},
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

// The ways a run ends: each its log line, its status, its outcome and its summary.
TEST_F(RunReporterTest, Endings) {
  EXPECT_EQ(report_.ScanFailed(Error("stat /x: No such file or directory")),
            RunOutcome::kScanFailed);
  EXPECT_EQ(state_.status_message, "Scan Error: stat /x: No such file or directory");
  EXPECT_EQ(state_.summary.error, "stat /x: No such file or directory");
  EXPECT_EQ(state_.summary.outcome, RunOutcome::kScanFailed);

  RunReporter stopped(state_);
  stopped.PartWritten({"/out/part_1_7.zip", 2, 3 << 20, 5 << 20});
  EXPECT_EQ(stopped.StoppedPacking(), RunOutcome::kStopped);
  EXPECT_EQ(state_.status_message, "Stopped");
  EXPECT_EQ(state_.summary.parts.size(), 1u);
  EXPECT_TRUE(state_.summary.error.empty());

  RunReporter done(state_, RunReporter::Clock::now() - std::chrono::seconds(75));
  done.SkipReportWritten({{SkipEntry::Kind::kSkipped, "a", {"a.lyr"}, "why"}}, "/out/s.tsv",
                         OkStatus());
  done.PartWritten({"/out/part_1_7.zip", 1000, 40 << 20, 100 << 20});
  done.PartWritten({"/out/part_2_7.zip", 234, 10 << 20, 25 << 20});
  EXPECT_EQ(done.Done(1234, "/out"), RunOutcome::kDone);
  EXPECT_EQ(state_.status_message, "Done — completed in 1m 15s");
  EXPECT_EQ(state_.sub_status, "Saved 1234 songs to: /out");
  EXPECT_EQ(state_.progress_pct, 100);
  EXPECT_EQ(state_.summary.songs, 1234);
  EXPECT_EQ(state_.summary.part_bytes, 50 << 20);
  EXPECT_EQ(state_.summary.skip_report, "/out/s.tsv");
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_THAT(
      std::vector<std::string>(lines.end() - 6, lines.end() - 1),
      ElementsAre("🎉 SUCCESS! Packaged 1234 songs into ZIP parts with per-song .nkm bundles "
                  "in: /out (elapsed: 1m 15s)",
                  "📋 Summary:", "   part_1_7.zip  1,000 songs  40.0 MB",
                  "   part_2_7.zip  234 songs  10.0 MB",
                  ::marlin::testing::MatchesRegex(
                      "   Total: 1,234 songs, 125.0 MB of song files -> 50.0 MB in 2 part\\(s\\) "
                      "\\(40.0 %\\), 75.[0-9] s, 16.[0-9] songs/s")));
  EXPECT_EQ(lines.back(), "   Skipped: 1, packed with a warning: 0; listed in /out/s.tsv");
  EXPECT_THAT(Lines(), ::testing::Contains("⛔ 1 part(s) kept:"));
}

// A part of one song larger than the part size by itself: a warning naming the song and the
// part, in bytes when the rounded size would not show it over the limit, and a mark in the
// summary's list of parts; the other parts are listed as before.
TEST_F(RunReporterTest, OversizedSongIsFlagged) {
  report_.Sized(1, PackThreads{.workers = 2}, 50 << 20);
  report_.PartWritten({"/out/part_1_7.zip", 300, (50 << 20) - 9, 90 << 20});
  report_.PartWritten({"/out/part_2_7.zip", 1, 80 << 20, 81 << 20, "big"});
  report_.PartWritten({"/out/part_3_7.zip", 1, (50 << 20) + 2000, 60 << 20, "just over"});
  report_.Done(302, "/out");
  EXPECT_THAT(
      Lines(),
      ::testing::IsSupersetOf(
          {"🗜️ Compression request level 1 -> xz profile 'xz lzma2:0 lc2pb0 crc32' | "
           "packing workers: 2 | max part: 50 MB",
           "💾 Wrote part_1_7.zip: 300 songs, 50.0 MB",
           "⚠️ big (80.0 MB) is larger than the part size of 50 MB: it goes alone into "
           "part_2_7.zip",
           "⚠️ just over (52,430,800 bytes) is larger than the part size of 50 MB: it goes "
           "alone into part_3_7.zip",
           "   part_1_7.zip  300 songs  50.0 MB",
           "   part_2_7.zip  1 songs  80.0 MB  (one song larger than the part size)",
           "   part_3_7.zip  1 songs  50.0 MB  (one song larger than the part size)"}));
  EXPECT_EQ(state_.summary.parts[1].oversized_song, "big");
}

// A run that verifies its parts: the problems in the log (bounded), and its end by what was found.
TEST_F(RunReporterTest, VerifyEndings) {
  const struct {
    const char* name;
    VerifyReport report;
    int problems;
    RunOutcome outcome;
    const char* status;
    const char* last_line;
  } cases[] = {
      {"clean",
       {.parts = 1, .songs = 1234, .files = 3000},
       0,
       RunOutcome::kDone,
       "Done — completed in ",
       "✅ Verified 1 part(s), 1,234 songs, 3,000 files against the source: everything checks "
       "out."},
      {"problems",
       {.parts = 2, .songs = 5, .files = 9, .damaged = 1, .differs = 50, .missing = 2},
       53,
       RunOutcome::kVerifyFailed,
       "❌ Verification found problems",
       "❌ verification found problems in 2 part(s), 5 songs, 9 files: 1 problem(s) in the parts, "
       "50 file(s) differing from the source, 2 source song(s) in no part"},
      {"stopped",
       {.parts = 1, .stopped = true},
       0,
       RunOutcome::kStopped,
       "⛔ Verification stopped",
       "⛔ Verification stopped. The parts are kept."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessState state;
    state.echo = nullptr;
    RunReporter report(state);
    report.PartWritten({"/out/part_1_7.zip", 1, 1 << 20, 2 << 20});
    report.Packed(1, "/out");
    report.VerifyStarted();
    EXPECT_EQ(state.status_message, "Verifying the new parts...");
    for (int i = 0; i < c.problems; ++i) report.VerifyProblem(fmt::format("problem {}", i));
    EXPECT_EQ(report.Verified(c.report), c.outcome);
    EXPECT_EQ(state.summary.outcome, c.outcome);
    EXPECT_THAT(state.status_message, ::testing::StartsWith(c.status));
    EXPECT_EQ(state.summary.verify_differs, c.report.differs);
    // The check's outcome, then the success line when all is well, then the summary.
    std::vector<std::string> lines;
    for (const std::string& l : state.logs) lines.push_back(l.substr(11));
    const auto outcome_line = std::find(lines.begin(), lines.end(), c.last_line);
    ASSERT_NE(outcome_line, lines.end());
    ASSERT_NE(outcome_line + 1, lines.end());
    if (c.outcome == RunOutcome::kDone) {
      EXPECT_THAT(*(outcome_line + 1), ::testing::StartsWith("🎉 SUCCESS! Packaged 1 songs"));
    } else {
      EXPECT_EQ(*(outcome_line + 1), "📋 Summary:");
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.starts_with("🎉"); }),
                0);
    }
    EXPECT_EQ(lines.back(), "   Skipped: none");
    const auto shown = std::count_if(state.logs.begin(), state.logs.end(), [](const auto& l) {
      return l.find("❌ problem ") != std::string::npos;
    });
    EXPECT_EQ(shown, std::min(c.problems, 50));
    if (c.problems > 50) {
      EXPECT_EQ(*(outcome_line - 1), "   ... and 3 more");
    }
  }
}

// A value the run replaces is a warning with the value used.
TEST_F(RunReporterTest, AdjustedRequest) {
  const struct {
    PackRequest asked;
    const char* warning;
  } cases[] = {
      {{.max_part_bytes = 0}, "⚠️ -size 0 MB is not a part size; using 500 MB."},
      {{.max_part_bytes = -(int64_t{3} << 20)},
       "⚠️ -size -3 MB is not a part size; using 500 MB."},
      {{.level = 30}, "⚠️ -level 30 is outside 0 to 22; using 1."},
      {{.level = -1}, "⚠️ -level -1 is outside 0 to 22; using 1."},
      {{.workers = 1000}, "⚠️ -threads 1000 is more than 256; using 256."},
      {{.workers = -2}, "⚠️ -threads -2 is below 0; using 0 (automatic)."},
      {{.max_part_bytes = 1 << 20, .workers = 256, .level = 22}, nullptr},
  };
  for (const auto& c : cases) {
    state_.logs.clear();
    report_.RequestAdjusted(c.asked, NormalizePackRequest(c.asked));
    if (c.warning == nullptr) {
      EXPECT_TRUE(Lines().empty());
    } else {
      EXPECT_THAT(Lines(), ElementsAre(c.warning));
    }
  }
}

// The log shows how much was skipped, where the list is, and its first five entries.
TEST_F(RunReporterTest, SkipReportInTheLog) {
  std::vector<SkipEntry> entries;
  for (int i = 0; i < 7; ++i) {
    entries.push_back({i < 6 ? SkipEntry::Kind::kSkipped : SkipEntry::Kind::kWarning,
                       fmt::format("s{}", i),
                       {"s.lyr"},
                       "why"});
  }
  entries[0].song.clear();  // a file the scan left out
  report_.SkipReportWritten(entries, "/out/skipped_7.tsv", OkStatus());
  EXPECT_THAT(Lines(),
              ElementsAre("⚠️ 6 skipped, 1 packed with a warning; the list is in "
                          "/out/skipped_7.tsv",
                          "   skipped s.lyr: why", "   skipped s1: why", "   skipped s2: why",
                          "   skipped s3: why", "   skipped s4: why", "   ... and 2 more"));
  state_.logs.clear();
  report_.SkipReportWritten(entries, "/ro/skipped_7.tsv", Error("open /ro/x: Read-only"));
  EXPECT_EQ(Lines()[0],
            "⚠️ The report of skipped songs could not be written: open /ro/x: "
            "Read-only");
  EXPECT_EQ(Lines()[1], "⚠️ 6 skipped, 1 packed with a warning");
}

}  // namespace
}  // namespace marlin
