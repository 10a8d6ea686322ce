#include "app/run_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cctype>
#include <thread>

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

TEST(RunStateTest, JsonSurvivesInvalidUtf8) {
  ProcessState state;
  state.sub_status = "bad \xFF byte";
  const auto parsed = nlohmann::json::parse(state.ToJson());
  EXPECT_EQ(parsed["subStatus"], "bad \uFFFD byte");
}

TEST(RunStateTest, LogKeepsLast200LinesAndEchoes) {
  ProcessState state;
  char* buf = nullptr;
  size_t len = 0;
  state.echo = open_memstream(&buf, &len);
  ASSERT_NE(state.echo, nullptr);
  for (int i = 1; i <= 201; ++i) AddLog(state, "line " + std::to_string(i));
  std::fclose(state.echo);
  const std::string echoed(buf, len);
  std::free(buf);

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
  char* buf = nullptr;
  size_t len = 0;
  state.echo = open_memstream(&buf, &len);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i)
          AddLog(state, "thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
  }
  std::fclose(state.echo);
  std::string echoed(buf, len);
  std::free(buf);
  std::string from_list;
  for (const auto& line : state.logs) from_list += line + "\n";
  EXPECT_EQ(state.logs.size(), 160u);
  EXPECT_EQ(echoed, from_list);
}

}  // namespace
}  // namespace marlin
