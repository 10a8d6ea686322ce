/*
 * Checks the pure helpers with tables of inputs and expected results, and drives whole packing
 * runs over small folders made on disk for each test. A run is judged from outside: by the outcome
 * it returns, the ProcessState it leaves behind (log lines, status, counters, summary) and the
 * files found in the output folder. Most requests go through NormalizePackRequest before
 * ExecutePacking normalises them again; the second pass changes nothing, so such a run has no
 * replaced value to report. Log texts are compared literally, so rewording a message in the
 * reporter means changing it here too.
 */
#include "app/packing_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/files.h"
#include "packer/output_lock.h"
#include "tests/regex_matchers.h"
#include "tests/system_cases.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One normalisation for the command line and the window alike.
TEST(NormalizePackRequestTest, Table) {
  // The rows sit on both sides of each limit: levels 0 and 22 are kept, -1 and 23 become 1. The
  // last row guards the 64-bit comparison: 1 << 40 narrowed to a 32-bit int first would be 0,
  // which would pass as raw level 0 and as automatic workers instead of giving level 1 and the
  // worker limit.
  const struct {
    int64_t bytes, workers, level;
    int64_t want_bytes, want_workers, want_level;
  } cases[] = {
      {0, 0, 1, kDefaultMaxChunkSizeBytes, 0, 1},
      {-1, -3, -1, kDefaultMaxChunkSizeBytes, 0, 1},
      {7 << 20, 4, 0, 7 << 20, 4, 0},
      {1, 100000, 22, 1, kMaxRequestedWorkers, 22},
      {1, 2, 23, 1, 2, 1},
      {1, int64_t{1} << 40, int64_t{1} << 40, 1, kMaxRequestedWorkers, 1},
  };
  for (const auto& c : cases) {
    const PackRequest got = NormalizePackRequest({.input_dir = "in",
                                                  .output_dir = "out",
                                                  .max_part_bytes = c.bytes,
                                                  .workers = c.workers,
                                                  .level = c.level});
    EXPECT_EQ(got.input_dir, "in");
    EXPECT_EQ(got.output_dir, "out");
    // The streamed input value tells which row failed, as the loop sets no trace of its own.
    EXPECT_EQ(got.max_part_bytes, c.want_bytes) << c.bytes;
    EXPECT_EQ(got.workers, c.want_workers) << c.workers;
    EXPECT_EQ(got.level, c.want_level) << c.level;
  }
}

TEST(FormatDurationTest, TruncatesToWholeUnits) {
  // Fractions are cut, not rounded: 59.9 s gives 59s. Minutes and seconds appear even when zero
  // once a larger unit is present. Hours are the largest unit and do not roll over into days:
  // 90061 s = 25 * 3600 + 1 * 60 + 1, so 25h 1m 1s.
  const struct {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {400'000'000, "0s"},
      {59'900'000'000, "59s"},
      {75'000'000'000, "1m 15s"},
      {3600'000'000'000, "1h 0m 0s"},
      {3661'000'000'000, "1h 1m 1s"},
      {90061'000'000'000, "25h 1m 1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns << " ns";
}

// Drops the "[HH:MM:SS] " prefix of each log line.
std::vector<std::string> Messages(const ProcessState& state) {
  std::vector<std::string> out;
  // The prefix is 11 characters: two brackets, eight for the time and one space. A line shorter
  // than that would make substr throw. No lock is taken on the state, so call this once the run
  // has returned and its ticker thread has been joined.
  for (const auto& line : state.logs) out.push_back(line.substr(11));
  return out;
}

class PackingRunTest : public ::marlin::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The override replaces the base class's SetUp, so it has to be called explicitly.
    TempDirTest::SetUp();
    state_.echo = nullptr;
  }
  // New for each test, but shared by all runs within one test: a second run adds to the logs of
  // the first unless they are cleared.
  ProcessState state_;
};

TEST_F(PackingRunTest, EmptyFolder) {
  std::filesystem::create_directory(root() + "/in");
  const auto outcome = ExecutePacking(state_, NormalizePackRequest({.input_dir = root() + "/in",
                                                                    .output_dir = root() + "/out",
                                                                    .max_part_bytes = 500 << 20,
                                                                    .workers = 3,
                                                                    .level = 1}));
  EXPECT_EQ(outcome, RunOutcome::kNoValidSongs);
  // ElementsAre pins the complete log in order. With no groups the validators find the queue empty
  // at once, so no progress line may appear between the last "Scan complete" and "Validation
  // complete".
  EXPECT_THAT(Messages(state_),
              ElementsAre("🔍 Scanning files in folder: " + root() + "/in",
                          "✅ Scan complete. Found 0 song groups. Parsing & validating...",
                          "✅ Scan complete. Found 0 song groups. Parsing & validating with 3 "
                          "workers...",
                          "🎯 Validation complete. 0 / 0 songs are valid and ready to pack.",
                          "⚠️ No valid songs found in the specified directory."));
  EXPECT_EQ(state_.status_message, "No valid songs found.");
  EXPECT_EQ(state_.progress_pct, 0);
  // The run took the output folder's lock before scanning, yet must leave no folder behind when it
  // has neither a part nor a skipped report to put there.
  EXPECT_FALSE(std::filesystem::exists(root() + "/out"));
}

TEST_F(PackingRunTest, SourceIsAFile) {
  // The output folder is the existing root, so the lock succeeds and the run gets as far as the
  // scan, whose error is the one under test.
  const std::string file = Write("song.kar", "x");
  EXPECT_EQ(ExecutePacking(state_, NormalizePackRequest({.input_dir = file,
                                                         .output_dir = root(),
                                                         .max_part_bytes = 0,
                                                         .workers = 0,
                                                         .level = 1})),
            RunOutcome::kScanFailed);
  EXPECT_EQ(state_.status_message, "Scan Error: selected path is not a directory: " + file);
  EXPECT_EQ(state_.sub_status, "");
  EXPECT_EQ(Messages(state_).back(), "❌ Scan error: selected path is not a directory: " + file);
}

TEST_F(PackingRunTest, ValidationProgressAndRawParts) {
  // 2,500 groups: 2,000 valid karaoke files and 500 lone lyrics files.
  for (int i = 0; i < 2500; ++i) {
    // Every fifth index (4, 9, 14, ...) becomes a lyrics file, which gives 500 of 2,500. Each name
    // is unique, so each file forms a group of its own.
    Write("in/s" + std::to_string(i) + (i % 5 == 4 ? ".lyr" : ".kar"), "MThd");
  }
  {
    // Values as an earlier run would leave them. The new run must start its count afresh: with the
    // 77 kept, the byte check below would see 8077.
    std::lock_guard lock(state_.mu);
    state_.current_song = "previous";
    state_.bytes_processed = 77;
  }
  const auto outcome = ExecutePacking(state_, NormalizePackRequest({.input_dir = root() + "/in",
                                                                    .output_dir = root() + "/out",
                                                                    .max_part_bytes = 0,
                                                                    .workers = 4,
                                                                    .level = 0}));
  EXPECT_EQ(outcome, RunOutcome::kDone);
  EXPECT_EQ(state_.total_groups, 2500);
  EXPECT_EQ(state_.valid_songs, 2000);
  EXPECT_EQ(state_.files_scanned, 2500);  // from the scan's final report
  EXPECT_EQ(state_.current_part, 1);
  // 2,000 songs of 4 bytes each ("MThd").
  EXPECT_EQ(state_.bytes_processed, 8000);
  EXPECT_EQ(state_.progress_pct, 100);
  EXPECT_THAT(state_.status_message, ::testing::StartsWith("Done — completed in "));
  EXPECT_EQ(state_.sub_status, "Saved 2000 songs to: " + root() + "/out");
  const auto messages = Messages(state_);
  EXPECT_THAT(messages, ::testing::Contains(
                            "🎯 Validation complete. 2000 / 2500 songs are valid and ready to "
                            "pack."));
  // The 500 MB come from the requested part size of 0, which normalisation turns into the default.
  EXPECT_THAT(messages, ::testing::Contains(HasSubstr("🗜️ Compression request level 0 -> xz "
                                                      "profile 'raw' | packing workers: 4 | max "
                                                      "part: 500 MB")));
  EXPECT_THAT(messages, ::testing::Contains(::testing::StartsWith(
                            "🎉 SUCCESS! Packaged 2000 songs into ZIP parts with per-song .nkm "
                            "bundles in: ")));
  int parts = 0;
  // Only .zip files are counted, because the folder also holds the report listing the 500 refused
  // groups.
  for (const auto& e : std::filesystem::directory_iterator(root() + "/out")) {
    parts += e.path().extension() == ".zip";
  }
  EXPECT_EQ(parts, 1);
}

TEST_F(PackingRunTest, CappedSizingIsLogged) {
  for (int i = 0; i < 3; ++i) Write("in/s" + std::to_string(i) + ".kar", "MThd");
  // 8 workers at level 22 are capped to at most 4 (fewer on a small machine).
  EXPECT_EQ(ExecutePacking(state_, NormalizePackRequest({.input_dir = root() + "/in",
                                                         .output_dir = root() + "/out",
                                                         .max_part_bytes = 7 << 20,
                                                         .workers = 8,
                                                         .level = 22})),
            RunOutcome::kDone);
  const auto messages = Messages(state_);
  // The text stops before the worker count, which depends on the machine.
  EXPECT_THAT(messages,
              ::testing::Contains(HasSubstr("🗜️ Compression request level 22 -> xz profile 'xz "
                                            "lzma2:9e lc2pb0 crc32' | packing workers: ")));
  EXPECT_THAT(messages, ::testing::Contains(HasSubstr("| max part: 7 MB")));
  EXPECT_THAT(messages, ::testing::Contains(HasSubstr("⚠️ High-compression profile 'xz lzma2:9e "
                                                      "lc2pb0 crc32' is capped at ")));
  EXPECT_THAT(messages, ::testing::Contains(::testing::StartsWith("🎉 SUCCESS! Packaged 3 songs")));
}

TEST_F(PackingRunTest, PackingErrorEndsTheRun) {
  // One valid song, so the run cannot end early with kNoValidSongs and hide the output folder's
  // error.
  Write("in/a.kar", "MThd");
  Write("out", "a file where the output folder should be");
  EXPECT_EQ(ExecutePacking(state_, NormalizePackRequest({.input_dir = root() + "/in",
                                                         .output_dir = root() + "/out",
                                                         .max_part_bytes = 0,
                                                         .workers = 1,
                                                         .level = 1})),
            RunOutcome::kPackFailed);
  EXPECT_THAT(state_.status_message,
              ::testing::StartsWith("Packing Error: failed to create output directory: "));
  // Checking the last line also shows that nothing is logged after the error.
  EXPECT_THAT(Messages(state_).back(),
              ::testing::StartsWith("❌ Packing error: failed to create output directory: "));
}

TEST_F(PackingRunTest, StopBeforePacking) {
  Write("in/a.kar", "MThd");
  std::stop_source stop;
  // Requested before the run starts. ExecutePacking first looks at the token after the scan, so
  // the folder is still scanned, but validation and packing are not reached.
  stop.request_stop();
  EXPECT_EQ(ExecutePacking(state_,
                           NormalizePackRequest({.input_dir = root() + "/in",
                                                 .output_dir = root() + "/out",
                                                 .max_part_bytes = 0,
                                                 .workers = 1,
                                                 .level = 1}),
                           stop.get_token()),
            RunOutcome::kStopped);
  EXPECT_EQ(state_.status_message, "Stopped");
  EXPECT_FALSE(std::filesystem::exists(root() + "/out"));
}

// A song whose file vanishes or is replaced after validation is left out of the part, listed in
// the skipped report with the reason beside what validation refused, and logged; the run still
// ends as done (exit status 0, as for any run that skipped songs), and its parts verify against
// the source.
TEST_F(PackingRunTest, SongChangedAfterValidationIsSkipped) {
  const struct {
    const char* name;
    void (*change)(const std::string&);
    const char* reason;       // after the file's path
    const char* not_windows;  // why the case does not exist on Windows
  } cases[] = {
      {"vanished", [](const std::string& p) { std::filesystem::remove(p); },
       ": No such file or directory"},
      {"a FIFO",
       [](const std::string& p) {
         std::filesystem::remove(p);
         EXPECT_TRUE(::marlin::testing::MakeFifo(p));
       },
       ": not a regular file", "Windows has no FIFOs"},
      {"a folder",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       ": not a regular file"},
  };
  // Unlike the fixture's state, the states here get a real stream to echo to, and the null device
  // discards the text. One stream serves all cases, so it is closed only after the loop.
  FILE* null = std::fopen(::marlin::testing::kNullDevicePath, "w");
  ASSERT_NE(null, nullptr);
  ::marlin::testing::WindowsLeftOut left_out;
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without the last initialiser has a null pointer there, which is passed on as an empty
    // string.
    if (left_out.Skip(c.name, c.not_windows ? c.not_windows : "")) continue;
    const std::string in = root() + "/in" + std::to_string(run);
    // The increment belongs on this second use, so that both folders of a case carry the same
    // number.
    const std::string out = root() + "/out" + std::to_string(run++);
    for (const char* name : {"a.kar", "b.kar", "c.kar"}) {
      // Write takes a path relative to root(), so the root and its slash are cut off: "<root>/in0"
      // becomes "in0".
      Write(in.substr(root().size() + 1) + "/" + name, "MThd");
    }
    Write(in.substr(root().size() + 1) + "/lonely.lyr", "x");  // refused by validation
    const std::string doomed = in + "/b.kar";
    // A fresh state per case: lines left from an earlier case could otherwise satisfy the Contains
    // checks below.
    ProcessState state;
    state.echo = null;
    // The hook finds the new line already at the end of the log. "Validation complete" is logged
    // after the validators have ended and before packing opens any file, so the change falls
    // exactly between the two: b.kar has been accepted but not yet read for packing.
    state.before_echo = [&state, &c, &doomed] {
      if (state.logs.back().find("🎯 Validation complete.") != std::string::npos) c.change(doomed);
    };
    EXPECT_EQ(ExecutePacking(state, NormalizePackRequest({.input_dir = in,
                                                          .output_dir = out,
                                                          .max_part_bytes = 0,
                                                          .workers = 2,
                                                          .level = 1,
                                                          .verify = true})),
              RunOutcome::kDone);
    const std::string reason = "the song's files could not be read: failed to read source file " +
                               doomed + ": open " + doomed + c.reason;
    const auto messages = Messages(state);
    EXPECT_THAT(messages, ::testing::Contains("⚠️ Skipped b while packing: " + reason));
    EXPECT_THAT(messages, ::testing::Contains(
                              ::testing::StartsWith("🎉 SUCCESS! Packaged 2 songs into ZIP parts")));
    EXPECT_THAT(messages,
                ::testing::Contains(::testing::StartsWith("✅ Verified 1 part(s), 2 songs")));
    const RunSummary& summary = state.summary;
    EXPECT_EQ(summary.songs, 2);
    // Counts both lonely, refused by validation, and b, lost while packing; the log line about
    // additions counts b alone.
    EXPECT_EQ(summary.skipped, 2);
    ASSERT_FALSE(summary.skip_report.empty());
    EXPECT_THAT(messages, ::testing::Contains("⚠️ 1 song(s) skipped while packing added to " +
                                              summary.skip_report));
    EXPECT_THAT(messages,
                ::testing::Contains("   Skipped: 2, packed with a warning: 0; listed in " +
                                    summary.skip_report));
    // Packing writes the report again under the same name with the extended list, so validation's
    // entry comes first and b follows. The files column is relative to the input folder, while the
    // reason carries the full path.
    auto report = ReadFileBytes(summary.skip_report);
    ASSERT_TRUE(report.ok()) << report.error().message();
    const std::string want =
        "status\tsong\tfiles\treason\n"
        "skipped\tlonely\tlonely.lyr\tlyrics (.lyr) without a cursor file (.cur)\n"
        "skipped\tb\tb.kar\t";
    EXPECT_EQ(std::string(AsChars(*report)), want + reason + "\n");
  }
  std::fclose(null);
  MARLIN_SKIP_IF_LEFT_OUT(left_out);
}

// While one run holds the output folder, another fails at once, before it scans anything, and
// leaves the folder alone. What a dead run left there is removed by the next run.
TEST_F(PackingRunTest, OneRunAtATimePerOutputFolder) {
  const std::string in = root() + "/in";
  const std::string out = root() + "/out";
  Write("in/a.kar", "karaoke");
  {
    // Held until the end of this block; the later run can take the folder only because the lock is
    // released there.
    auto held = OutputFolderLock::Acquire(out);
    ASSERT_TRUE(held.ok()) << held.error().message();
    Write("out/part_1_5.zip", "a finished part of the other run");
    EXPECT_EQ(ExecutePacking(state_, NormalizePackRequest({.input_dir = in,
                                                           .output_dir = out,
                                                           .max_part_bytes = 500 << 20,
                                                           .workers = 1,
                                                           .level = 1})),
              RunOutcome::kPackFailed);
    // A single line in the whole log proves that the run gave up before announcing a scan.
    EXPECT_THAT(Messages(state_),
                ElementsAre("❌ Packing error: another run is writing into " + out +
                            "; wait for it to end or choose another output folder"));
    EXPECT_TRUE(std::filesystem::exists(out + "/part_1_5.zip"));
  }

  // A run killed while writing left a hidden part and a staging folder.
  Write("out/.part_2_5.zip.Ab12Cd", "half a part");
  // The staging folder counts as one item together with its content, which with the hidden part
  // makes the 2 in the message below.
  Write("out/.marlin-bundler-stage-Xy12Zw/s-1.nkm", "a staged bundle");
  // Drops the refused run's error line, since both runs log into the same state.
  state_.logs.clear();
  EXPECT_EQ(ExecutePacking(state_, NormalizePackRequest({.input_dir = in,
                                                         .output_dir = out,
                                                         .max_part_bytes = 500 << 20,
                                                         .workers = 1,
                                                         .level = 1})),
            RunOutcome::kDone);
  EXPECT_THAT(Messages(state_),
              ::testing::Contains("🧹 Removed 2 unfinished file(s) left in the output folder by "
                                  "an interrupted run."));
  std::vector<std::string> left;
  // The iterator also returns names starting with a dot, so a surviving leftover would show up in
  // the list.
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    left.push_back(e.path().filename().string());
  }
  // The full list, in any order, as directory order is unspecified. The other run's finished part
  // stays, and the new one gets its own name from the run's time in milliseconds. No skipped
  // report appears, because nothing was left out.
  EXPECT_THAT(left, ::testing::UnorderedElementsAre(
                        "part_1_5.zip", ::marlin::testing::MatchesRegex("part_1_[0-9]+\\.zip")));
}

}  // namespace
}  // namespace marlin
