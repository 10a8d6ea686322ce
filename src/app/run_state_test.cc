#include "app/run_state.h"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/system_cases.h"

namespace marlin {
namespace {

TEST(RunStateTest, JsonMembersInOrder) {
  ProcessState state;
  state.is_running = true;
  state.files_scanned = 12;
  state.current_song = "เพลง <b>";
  state.logs = {"[01:02:03] a", "[01:02:04] \"b\""};
  const std::string json = state.ToJson();
  EXPECT_EQ(json.substr(0, json.find("\"logs\"")),
            "{\"isRunning\":true,\"filesScanned\":12,\"totalGroups\":0,\"validSongs\":0,"
            "\"currentPart\":0,\"currentSong\":\"เพลง <b>\",\"bytesProcessed\":0,"
            "\"progressPct\":0,\"statusMessage\":\"\",\"subStatus\":\"\",\"elapsedSec\":0,"
            "\"filesPerSec\":0,\"startedAt\":0,");
  const auto parsed = nlohmann::json::parse(json);
  ASSERT_EQ(parsed["logs"].size(), 2u);
  EXPECT_EQ(parsed["logs"][1], "[01:02:04] \"b\"");
}

// The members the window reads beyond the fourteen: packing progress with its rate and time
// left, and the summary only once a run has ended.
TEST(RunStateTest, JsonProgressAndSummary) {
  ProcessState state;
  state.is_running = true;
  state.phase = "Packing";
  state.songs_done = 40;
  state.songs_total = 100;
  state.bytes_processed = 25 << 20;
  state.bytes_total = 100 << 20;
  state.bytes_started = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  state.summary.songs = 7;
  state.summary_ready = true;  // of an earlier run: not shown while this one goes on
  auto j = nlohmann::json::parse(state.ToJson());
  EXPECT_EQ(j["songsDone"], 40);
  EXPECT_EQ(j["songsTotal"], 100);
  EXPECT_NEAR(j["songsPerSec"].get<double>(), 4.0, 0.2);
  // 75 MB left at 2.5 MB/s.
  EXPECT_NEAR(j["etaSec"].get<double>(), 30, 2);
  EXPECT_TRUE(j["summary"].is_null());

  state.is_running = false;
  state.phase.clear();
  state.summary.outcome = RunOutcome::kStopped;
  state.summary.parts = {{"/out/part_1_5.zip", 7, 1234, 5678}};
  state.summary.skipped = 2;
  state.summary.skip_report = "/out/skipped_5.tsv";
  j = nlohmann::json::parse(state.ToJson());
  EXPECT_EQ(j["etaSec"], -1);
  EXPECT_EQ(j["summary"]["outcome"], "stopped");
  EXPECT_EQ(j["summary"]["parts"][0]["path"], "/out/part_1_5.zip");
  EXPECT_EQ(j["summary"]["parts"][0]["bytes"], 1234);
  EXPECT_EQ(j["summary"]["songs"], 7);
  EXPECT_EQ(j["summary"]["skipped"], 2);
  EXPECT_EQ(j["summary"]["skipReport"], "/out/skipped_5.tsv");
}

TEST(RunStateTest, JsonSurvivesInvalidUtf8) {
  ProcessState state;
  state.sub_status = "bad \xFF byte";
  const auto parsed = nlohmann::json::parse(state.ToJson());
  EXPECT_EQ(parsed["subStatus"], "bad \uFFFD byte");
}

TEST(RunStateTest, LogKeepsLast200LinesAndEchoes) {
  ProcessState state;
  ::marlin::testing::CapturedStream echo;
  ASSERT_NO_FATAL_FAILURE(echo.Open());
  state.echo = echo.file();
  for (int i = 1; i <= 201; ++i) AddLog(state, "line " + std::to_string(i));
  const std::string echoed = echo.Finish();

  ASSERT_EQ(state.logs.size(), 200u);
  // "[HH:MM:SS] line 2": the first call's line is gone.
  const std::string& first = state.logs.front();
  ASSERT_EQ(first.size(), 17u) << first;
  for (size_t i : {1, 2, 4, 5, 7, 8}) EXPECT_TRUE(std::isdigit(first[i])) << first;
  EXPECT_EQ(first.substr(0, 1) + first.substr(3, 1) + first.substr(6, 1) + first.substr(9),
            "[::] line 2");
  EXPECT_TRUE(state.logs.back().ends_with("] line 201"));
  EXPECT_EQ(std::count(echoed.begin(), echoed.end(), '\n'), 201);
  EXPECT_EQ(echoed.substr(0, 1), "[");
  EXPECT_TRUE(echoed.ends_with("] line 201\n"));
}

TEST(RunStateTest, ConcurrentLoggingKeepsLinesWholeAndInOrder) {
  ProcessState state;
  ::marlin::testing::CapturedStream echo;
  ASSERT_NO_FATAL_FAILURE(echo.Open());
  state.echo = echo.file();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i)
          AddLog(state, "thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
  }
  const std::string echoed = echo.Finish();
  std::string from_list;
  for (const auto& line : state.logs) from_list += line + "\n";
  EXPECT_EQ(state.logs.size(), 160u);
  EXPECT_EQ(echoed, from_list);
}

}  // namespace
}  // namespace marlin
