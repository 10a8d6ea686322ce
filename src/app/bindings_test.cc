/*
 * Checks the page's native functions without a window: the exact reply texts, the decoding of
 * arguments, and the life of a run from start to stop or failure. Most run tests put FakeRunner in
 * place of the real packing, so that a run can be held, made to throw and inspected. Their usual
 * order is to start, wait until the runner has recorded the request, wait until is_running is
 * clear, and only then read the shared state. The last test uses the default runner on a sample
 * library.
 */
#include "app/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/window_settings.h"
#include "tests/system_cases.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;

// Compared as whole strings, so the spaces after colons and commas are part of what is tested.
constexpr char kStarted[] = "{\"success\": true, \"message\": \"Started\"}";
constexpr char kAlreadyRunning[] = "{\"success\": false, \"message\": \"Already running\"}";
constexpr char kFoldersRequired[] =
    "{\"success\": false, \"message\": \"Input and Output directories are required\"}";

TEST(StartReplyTest, ExactText) {
  EXPECT_EQ(StartReplyJson(true, "Started"), kStarted);
  EXPECT_EQ(StartReplyJson(false, "Already running"), kAlreadyRunning);
  // A quote inside the message must come out escaped, or the reply would not be valid JSON.
  EXPECT_EQ(StartReplyJson(false, "say \"hi\""),
            "{\"success\": false, \"message\": \"say \\\"hi\\\"\"}");
  // The empty field name leaves "field" out altogether, and "ask" appears only when it is true.
  EXPECT_EQ(StartReplyJson(false, "Sure?", {}, /*ask=*/true),
            "{\"success\": false, \"message\": \"Sure?\", \"ask\": true}");
}

// An empty failure text selects the "opened" form. The byte \xff is not UTF-8 and comes back as
// U+FFFD, the bytes ef bf bd, and an empty path is still written out.
TEST(OpenReplyTest, ExactText) {
  const struct {
    const char* path;
    const char* failure;
    const char* want;
  } cases[] = {
      {"/music/out", "", R"({"opened": true, "path": "/music/out"})"},
      {"/music/out", "Failed to find default application for content type ‘inode/directory’",
       R"({"opened": false, "path": "/music/out", "message": "Failed to find default application for content type ‘inode/directory’"})"},
      {"/m/\"q\" \xff", "gone",
       "{\"opened\": false, \"path\": \"/m/\\\"q\\\" \xef\xbf\xbd\", \"message\": \"gone\"}"},
      {"", "there is nothing to open yet",
       R"({"opened": false, "path": "", "message": "there is nothing to open yet"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenReplyJson(c.path, c.failure), c.want) << c.path;
}

// One megabyte here is 2^20 bytes, and results too large for int64_t stop at its maximum.
TEST(MegabytesToBytesTest, ShiftsAndSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(MegabytesToBytes(500), int64_t{500} << 20);
  EXPECT_EQ(MegabytesToBytes(0), 0);
  // Negative sizes stay negative here; it is NormalizePackRequest that replaces them, as
  // NormalisesSettings shows with -5.
  EXPECT_EQ(MegabytesToBytes(-5), -5 * (int64_t{1} << 20));
  // kMax >> 20 is 8796093022207, the largest count whose bytes still fit. One more would need 2^63
  // bytes, so it gives kMax.
  EXPECT_EQ(MegabytesToBytes(kMax >> 20), (kMax >> 20) << 20);
  EXPECT_EQ(MegabytesToBytes((kMax >> 20) + 1), kMax);
  EXPECT_EQ(MegabytesToBytes(kMax), kMax);
  EXPECT_LT(MegabytesToBytes(std::numeric_limits<int64_t>::min()), 0);
}

// A runner that records what it was asked for and, while `hold` is set, waits until the test
// releases it or the run is asked to stop.
class FakeRunner {
 public:
  // The returned function keeps a pointer to this object, so the FakeRunner must outlive the
  // WindowRuns that uses it.
  WindowRuns::Runner runner() {
    return [this](ProcessState&, const PackRequest& request, std::stop_token stop) {
      std::unique_lock lock(mu_);
      // Recorded before the wait below, so a test can see that a run has begun while it is still
      // held.
      requests_.push_back(request);
      cv_.notify_all();
      // Returns at once when no hold is set; otherwise it wakes on Hold(false) or on a stop
      // request. The lock is released while it waits, so the other methods can be called.
      cv_.wait(lock, stop, [this] { return !hold_; });
      // Overwritten by each run, so it tells about the latest one only.
      saw_stop_ = stop.stop_requested();
      // Thrown after the request is recorded, so WaitForRequests works for failing runs too.
      if (throw_) throw std::runtime_error("disk on fire");
      return RunOutcome::kDone;
    };
  }
  // Set the hold before starting a run; set afterwards, it may come too late, as the run may have
  // passed its wait.
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void ThrowOnRun() { throw_ = true; }
  // Counts the requests since this object was made, not since the last call: the second run of a
  // test needs 2. There is no time limit, so waiting for a run that was refused would hang.
  void WaitForRequests(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }
  // Returns a copy, since a background run may add to the list at the same time.
  std::vector<PackRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool saw_stop() {
    std::lock_guard lock(mu_);
    return saw_stop_;
  }

 private:
  std::mutex mu_;
  // The wait that takes a stop_token exists on condition_variable_any, not on the plain
  // condition_variable.
  std::condition_variable_any cv_;
  std::vector<PackRequest> requests_;
  bool hold_ = false;
  bool saw_stop_ = false;
  // Atomic because ThrowOnRun sets it without taking mu_.
  std::atomic<bool> throw_{false};
};

bool IsRunning(ProcessState& state) {
  std::lock_guard lock(state.mu);
  return state.is_running;
}

// Waits until the background run has cleared is_running (at most a minute).
void WaitUntilIdle(ProcessState& state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (IsRunning(state)) {
    // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Gives each test a new run state and fake runner. Both outlive a WindowRuns made in the test
// body, whose destructor stops and joins a run that is still held, so a test that fails early does
// not leave a thread using them.
class WindowRunsTest : public ::testing::Test {
 protected:
  WindowRunsTest() { state_.echo = nullptr; }
  void SetUp() override {
    MARLIN_SKIP_ON_WINDOWS(
        "the window's runs serve the Linux window for now; on Windows they come with its window, "
        "and under Wine a stop asked through them does not yet reach the run");
  }
  ProcessState state_;
  FakeRunner fake_;
};

// Sizes of 0 and -5 become 500 MB; a worker count of -3 becomes 0 and 100000 is cut to the limit;
// levels 0 and 22 are kept, while -1 and 23 become 1.
TEST_F(WindowRunsTest, NormalisesSettings) {
  const struct {
    int64_t size_mb, workers, level;
    int64_t want_bytes;
    int want_workers, want_level;
  } cases[] = {
      {0, 0, 1, int64_t{500} << 20, 0, 1},
      {-5, 2, 0, int64_t{500} << 20, 2, 0},
      {5000, 8, 22, int64_t{5000} << 20, 8, 22},
      {50, -3, 23, int64_t{50} << 20, 0, 1},
      {1, 100000, -1, int64_t{1} << 20, kMaxRequestedWorkers, 1},
  };
  // One object serves all the cases, so each start after the first also joins the thread of the
  // run before it.
  WindowRuns runs(state_, fake_.runner());
  size_t n = 0;
  for (const auto& c : cases) {
    // The source must be an existing folder, which "/" is; the destination need not exist, and the
    // fake runner writes nothing to it.
    EXPECT_EQ(runs.startPackingGo("/", "/out", c.size_mb, c.workers, c.level), kStarted);
    // The count goes up with each case, because the fake keeps the requests of the earlier ones.
    fake_.WaitForRequests(++n);
    WaitUntilIdle(state_);
    const PackRequest got = fake_.requests().back();
    EXPECT_EQ(got.max_part_bytes, c.want_bytes) << c.size_mb;
    EXPECT_EQ(got.workers, c.want_workers) << c.workers;
    EXPECT_EQ(got.level, c.want_level) << c.level;
    EXPECT_EQ(got.input_dir, "/");
    EXPECT_EQ(got.output_dir, "/out");
  }
}

TEST_F(WindowRunsTest, OneRunAtATime) {
  WindowRuns runs(state_, fake_.runner());
  // Without the hold the first run could end before the second start, which would then be
  // accepted.
  fake_.Hold(true);
  EXPECT_EQ(runs.startPackingGo("/", "/out", 500, 0, 1), kStarted);
  // Needs no waiting: the flag is set on the calling thread before the start returns.
  EXPECT_TRUE(IsRunning(state_));
  EXPECT_EQ(runs.startPackingGo("/", "/out", 500, 0, 1), kAlreadyRunning);
  // The guard is tested before the folders, so even empty folders get the "Already running"
  // answer.
  EXPECT_EQ(runs.startPackingGo("", "", 500, 0, 1), kAlreadyRunning);
  fake_.WaitForRequests(1);
  fake_.Hold(false);
  WaitUntilIdle(state_);
  EXPECT_EQ(runs.startPackingGo("/", "/out", 500, 0, 1), kStarted);
  fake_.WaitForRequests(2);
  WaitUntilIdle(state_);
  // Of the four starts, the two refused ones never reached the runner.
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(WindowRunsTest, MissingFolderRefusesAndClearsTheGuard) {
  WindowRuns runs(state_, fake_.runner());
  // "/in" need not exist here: empty folders are refused before the disk is looked at.
  EXPECT_EQ(runs.startPackingGo("/in", "", 500, 0, 1), kFoldersRequired);
  EXPECT_FALSE(IsRunning(state_));
  EXPECT_EQ(runs.startPackingGo("", "/out", 500, 0, 1), kFoldersRequired);
  EXPECT_FALSE(IsRunning(state_));
  // This start would be refused if either refusal above had left the flag set.
  EXPECT_EQ(runs.startPackingGo("/", "/out", 500, 0, 1), kStarted);
  fake_.WaitForRequests(1);
  WaitUntilIdle(state_);
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(WindowRunsTest, FailureEscapingTheRunIsReportedAndClearsTheGuard) {
  WindowRuns runs(state_, fake_.runner());
  {
    std::lock_guard lock(state_.mu);
    // Set by hand because the fake runner writes no status; the empty text expected below then
    // shows that the failure cleared it.
    state_.sub_status = "Packing part 2";
  }
  fake_.ThrowOnRun();
  EXPECT_EQ(runs.startPackingGo("/", "/out", 500, 0, 1), kStarted);
  fake_.WaitForRequests(1);
  WaitUntilIdle(state_);
  // Read without the lock: the flag is cleared as the thread's last change to the state, so after
  // WaitUntilIdle nothing else writes to it.
  EXPECT_EQ(state_.status_message, "Internal Error: disk on fire");
  EXPECT_EQ(state_.sub_status, "");
  ASSERT_FALSE(state_.logs.empty());
  // Only the end is compared, as the log line starts with a prefix that closes with "] ".
  EXPECT_THAT(state_.logs.back(), EndsWith("] ❌ Internal error: disk on fire"));
  // The window stays usable: a new run can start.
  EXPECT_EQ(runs.startPackingGo("/", "/out", 500, 0, 1), kStarted);
  // The fake still throws, so this run fails as well; what counts is that it was started.
  fake_.WaitForRequests(2);
  WaitUntilIdle(state_);
}

TEST_F(WindowRunsTest, FailureOfUnknownKindIsReportedToo) {
  // An int is not a std::exception, so there is no text to take over and the fallback wording is
  // used. This runner records no requests, so the test waits for the flag alone.
  WindowRuns runs(
      state_, [](ProcessState&, const PackRequest&, std::stop_token) -> RunOutcome { throw 42; });
  EXPECT_EQ(runs.startPackingGo("/", "/out", 500, 0, 1), kStarted);
  WaitUntilIdle(state_);
  EXPECT_EQ(state_.status_message, "Internal Error: unknown failure");
  ASSERT_FALSE(state_.logs.empty());
  EXPECT_THAT(state_.logs.back(), EndsWith("] ❌ Internal error: unknown failure"));
}

TEST_F(WindowRunsTest, StopAndWaitStopsTheRunningRun) {
  WindowRuns runs(state_, fake_.runner());
  // No thread has been started yet, so there is nothing to stop or join.
  EXPECT_FALSE(runs.StopAndWait());
  fake_.Hold(true);
  EXPECT_EQ(runs.startPackingGo("/", "/out", 500, 0, 1), kStarted);
  fake_.WaitForRequests(1);
  // The hold is never released, so the stop request is the only thing that can end this run.
  EXPECT_TRUE(runs.StopAndWait());
  EXPECT_TRUE(fake_.saw_stop());
  // No waiting is needed: StopAndWait has joined the thread, which cleared the flag before ending.
  EXPECT_FALSE(IsRunning(state_));
}

// The page's Stop: the run is asked to stop and the call returns at once; the run's end shows in
// the status.
TEST_F(WindowRunsTest, StopPackingAsksTheRunToStop) {
  WindowRuns runs(state_, fake_.runner());
  // Stopping with no run going on is a normal reply with "success": false, not a rejected call.
  EXPECT_EQ(CallBinding(runs, "stopPacking", "[]").text,
            "{\"success\": false, \"message\": \"Not running\"}");
  fake_.Hold(true);
  EXPECT_EQ(runs.startPackingGo("/", "/out", 500, 0, 1), kStarted);
  fake_.WaitForRequests(1);
  const BindingReply reply = CallBinding(runs, "stopPacking", "[]");
  EXPECT_TRUE(reply.resolved);
  EXPECT_EQ(reply.text, "{\"success\": true, \"message\": \"Stopping\"}");
  // The hold is still set, so the run becoming idle already shows that the stop reached it.
  WaitUntilIdle(state_);
  EXPECT_TRUE(fake_.saw_stop());
  EXPECT_EQ(CallBinding(runs, "stopPacking", "[1]").text,
            "stopPacking: expected 0 arguments, got 1");
}

// Folders that cannot work are refused before any work, with the field they concern.
TEST_F(WindowRunsTest, RefusesFoldersThatCannotWork) {
  auto dir = TempDir::Create("", "marlin-bindings-");
  ASSERT_TRUE(dir.ok());
  // The same file serves as a bad source and then as a bad destination, so the two messages and
  // field names can be told apart.
  const std::string file = dir->path() + "/version";  // a file, not a folder
  ASSERT_TRUE(WriteFileBytes(file, AsBytes("1")).ok());
  WindowRuns runs(state_, fake_.runner());
  EXPECT_EQ(runs.startPackingGo("/no/such/dir", "/out", 500, 0, 1),
            "{\"success\": false, \"message\": \"The source folder does not exist: "
            "/no/such/dir\", \"field\": \"inputDir\"}");
  EXPECT_EQ(runs.startPackingGo(file, "/out", 500, 0, 1),
            "{\"success\": false, \"message\": \"The source is not a folder: " + file +
                "\", \"field\": \"inputDir\"}");
  EXPECT_EQ(runs.startPackingGo("/", file, 500, 0, 1),
            "{\"success\": false, \"message\": \"The destination is not a folder: " + file +
                "\", \"field\": \"outputDir\"}");
  EXPECT_FALSE(IsRunning(state_));
  // The fake would have recorded a run, so an empty list shows that none was started.
  EXPECT_TRUE(fake_.requests().empty());
}

// A start expands "~" in the folders and remembers them with the settings it used.
TEST_F(WindowRunsTest, StartExpandsHomeAndSavesTheSettings) {
  auto dir = TempDir::Create("", "marlin-bindings-");
  ASSERT_TRUE(dir.ok());
  // The cfg folder does not exist yet, so the save has to create it for the load further down to
  // succeed.
  const std::string settings = dir->path() + "/cfg/settings.json";
  const char* home = std::getenv(::marlin::testing::kHomeVariable);
  ASSERT_NE(home, nullptr);
  WindowRuns runs(state_, fake_.runner(), settings);
  // Covers "~" alone and "~" with a path after it, along with a level that is out of range.
  EXPECT_EQ(runs.startPackingGo("~", "~/out", 200, 4, 30, /*verify=*/true), kStarted);
  fake_.WaitForRequests(1);
  WaitUntilIdle(state_);
  EXPECT_EQ(fake_.requests()[0].input_dir, home);
  EXPECT_EQ(fake_.requests()[0].output_dir, std::string(home) + "/out");
  EXPECT_EQ(runs.LastOutputDir(), std::string(home) + "/out");
  auto saved = LoadWindowSettings(settings);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  // The level as used: 30 is out of range and became 1.
  EXPECT_EQ(*saved, (WindowSettings{home, std::string(home) + "/out", 200, 4, 1, true}));

  // A settings file that cannot be written is a warning; the run starts all the same.
  const std::string not_a_folder = dir->path() + "/file";
  // A regular file stands where the settings folder would have to be, so nothing can be created
  // below it.
  ASSERT_TRUE(WriteFileBytes(not_a_folder, AsBytes("x")).ok());
  // Shares the state and the fake with the first object, whose run has ended by now; hence the
  // next wait is for 2 requests.
  WindowRuns blocked(state_, fake_.runner(), not_a_folder + "/settings.json");
  EXPECT_EQ(blocked.startPackingGo("/", "/out", 500, 0, 1), kStarted);
  fake_.WaitForRequests(2);
  WaitUntilIdle(state_);
  // The fake runner logs nothing, so the warning written during the start is still the last line.
  EXPECT_THAT(state_.logs.back(),
              ::testing::HasSubstr("⚠️ The settings were not remembered: "));
}

// A start into the folder that still holds the last run's parts asks first; the page's yes
// (add_set) starts it. Other folders, and a folder whose parts are gone, start at once.
TEST_F(WindowRunsTest, SecondSetInTheLastRunsFolderIsAskedFirst) {
  auto dir = TempDir::Create("", "marlin-bindings-");
  ASSERT_TRUE(dir.ok());
  const std::string out = dir->path() + "/out";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(dir->path() + "/other");
  // Three spellings of one folder; comparing the texts would match only the first.
  std::vector<std::string> same_folder = {out, out + "/", dir->path() + "/./out"};
  ::marlin::testing::WindowsLeftOut left_out;
  if (!left_out.Skip("a link to the folder", ::marlin::testing::kNoSymlinksReason)) {
    std::filesystem::create_directory_symlink(out, dir->path() + "/link");
    same_folder.push_back(dir->path() + "/link");
  }
  const std::string parts[] = {out + "/part_1_7.zip", out + "/part_2_7.zip"};
  for (const std::string& part : parts) ASSERT_TRUE(WriteFileBytes(part, AsBytes("PK")).ok());
  {
    std::lock_guard lock(state_.mu);
    // Stands in for a finished run: the fake runner leaves the summary alone, so the recorded
    // parts stay in place through the starts below.
    state_.summary.parts = {{.path = parts[0]}, {.path = parts[1]}};
    state_.summary_ready = true;
  }
  // Builds the expected question; one part needs the singular wording.
  const auto ask = [](int n) {
    return StartReplyJson(false,
                          n == 1
                              ? "The folder already holds 1 part; pack again and add a second set?"
                              : "The folder already holds " + std::to_string(n) +
                                    " parts; pack again and add a second set?",
                          {}, true);
  };
  WindowRuns runs(state_, fake_.runner());
  // Each refusal must clear the flag, or the next spelling would get "Already running" instead of
  // the question.
  for (const std::string& same : same_folder) {
    EXPECT_EQ(runs.startPackingGo("/", same, 500, 0, 1), ask(2)) << same;
    EXPECT_FALSE(IsRunning(state_)) << same;
  }
  EXPECT_TRUE(fake_.requests().empty());

  // The seventh argument is the yes to a second set; the sixth, verify, has to be given to reach
  // it.
  EXPECT_EQ(
      CallBinding(runs, "startPackingGo", "[\"/\", \"" + out + "\", 500, 0, 1, false, true]").text,
      kStarted);
  fake_.WaitForRequests(1);
  WaitUntilIdle(state_);
  EXPECT_EQ(fake_.requests().back().output_dir, out);

  // The recorded parts still exist but lie in another folder, so no question is asked.
  EXPECT_EQ(runs.startPackingGo("/", dir->path() + "/other", 500, 0, 1), kStarted);
  fake_.WaitForRequests(2);
  WaitUntilIdle(state_);

  // Only parts still on disk count: with one of two deleted the question says 1, and with both
  // gone the start goes ahead.
  std::filesystem::remove(parts[0]);
  EXPECT_EQ(runs.startPackingGo("/", out, 500, 0, 1), ask(1));
  std::filesystem::remove(parts[1]);
  EXPECT_EQ(runs.startPackingGo("/", out, 500, 0, 1), kStarted);
  fake_.WaitForRequests(3);
  WaitUntilIdle(state_);

  // Once a run has started, the summary is no longer the last run's: nothing to ask about.
  ASSERT_TRUE(WriteFileBytes(parts[1], AsBytes("PK")).ok());
  {
    // The part is back on disk, so only the cleared summary_ready can keep the question away.
    std::lock_guard lock(state_.mu);
    state_.summary_ready = false;
  }
  EXPECT_EQ(runs.startPackingGo("/", out, 500, 0, 1), kStarted);
  fake_.WaitForRequests(4);
  WaitUntilIdle(state_);
  MARLIN_SKIP_IF_LEFT_OUT(left_out);
}

TEST_F(WindowRunsTest, StatusBeforeAnyRun) {
  AddLog(state_, "🌐 Starting Native Marlin Bundler Mini GUI...");
  // Made with the default runner, which is not called because nothing is started.
  WindowRuns runs(state_);
  const auto j = nlohmann::json::parse(runs.getStatus());
  EXPECT_EQ(j["isRunning"], false);
  EXPECT_EQ(j["filesScanned"], 0);
  EXPECT_EQ(j["validSongs"], 0);
  EXPECT_EQ(j["progressPct"], 0);
  EXPECT_EQ(j["statusMessage"], "");
  EXPECT_EQ(j["subStatus"], "");
  ASSERT_EQ(j["logs"].size(), 1u);
  EXPECT_THAT(j["logs"][0].get<std::string>(),
              EndsWith("] 🌐 Starting Native Marlin Bundler Mini GUI..."));
}

// Adds nothing to the fixture; it groups the decoding tests under their own name.
class CallBindingTest : public WindowRunsTest {};

TEST_F(CallBindingTest, RejectsArgumentsThatDoNotDecodeWithoutCalling) {
  const struct {
    const char* name;
    const char* args;
    const char* want_error;
  } cases[] = {
      {"startPackingGo", R"(["/in", "/out", 500, 0])",
       "startPackingGo: expected 5 to 7 arguments, got 4"},
      {"startPackingGo", R"(["/in", "/out", 500, 0, 1, true, true, true])",
       "startPackingGo: expected 5 to 7 arguments, got 8"},
      {"startPackingGo", R"(["/in", "/out", 500, 0, 1, true, "yes"])",
       "startPackingGo: argument 7 is not true or false"},
      {"startPackingGo", R"(["/in", "/out", 500, 0, 1, 1])",
       "startPackingGo: argument 6 is not true or false"},
      {"startPackingGo", R"(["/in", "/out", 500, 0, 1, "true"])",
       "startPackingGo: argument 6 is not true or false"},
      {"startPackingGo", R"(["/in", "/out", 500, 0, 1, null])",
       "startPackingGo: argument 6 is not true or false"},
      {"startPackingGo", R"(["/in", "/out", "500", 0, 1, true])",
       "startPackingGo: argument 3 is not a 64-bit integer"},
      {"startPackingGo", R"([1, "/out", 500, 0, 1])", "startPackingGo: argument 1 is not a string"},
      {"startPackingGo", R"(["/in", null, 500, 0, 1])",
       "startPackingGo: argument 2 is not a string"},
      {"startPackingGo", R"(["/in", "/out", "500", 0, 1])",
       "startPackingGo: argument 3 is not a 64-bit integer"},
      {"startPackingGo", R"(["/in", "/out", 500, 0.5, 1])",
       "startPackingGo: argument 4 is not a 64-bit integer"},
      {"startPackingGo", R"(["/in", "/out", 500, 0, null])",
       "startPackingGo: argument 5 is not a 64-bit integer"},
      {"startPackingGo", R"(["/in", "/out", 9223372036854775808, 0, 1])",
       "startPackingGo: argument 3 is not a 64-bit integer"},
      {"startPackingGo", R"({"input": "/in"})",
       "startPackingGo: the arguments are not a JSON array"},
      {"startPackingGo", "[", "startPackingGo: the arguments are not valid JSON text"},
      {"startPackingGo", R"(["\ud800", "/out", 500, 0, 1])",
       "startPackingGo: the arguments are not valid JSON text"},
      {"getStatus", "[1]", "getStatus: expected 0 arguments, got 1"},
      {"deleteEverything", "[]", "no native function named deleteEverything"},
  };
  WindowRuns runs(state_, fake_.runner());
  for (const auto& c : cases) {
    const BindingReply reply = CallBinding(runs, c.name, c.args);
    EXPECT_FALSE(reply.resolved) << c.args;
    EXPECT_EQ(reply.text, c.want_error);
    // Arguments are decoded before the start is called, so a rejected call does not touch the
    // guard.
    EXPECT_FALSE(IsRunning(state_)) << c.args;
  }
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(CheckNoArguments("openOutputFolder", "[]"), "");
  EXPECT_EQ(CheckNoArguments("openOutputFolder", "[\"x\"]"),
            "openOutputFolder: expected 0 arguments, got 1");
  FolderRequest folder;
  // No arguments is a valid request and leaves both fields empty.
  EXPECT_EQ(DecodeFolderRequest("[]", folder), "");
  EXPECT_EQ(DecodeFolderRequest(R"(["Source folder", "~/songs"])", folder), "");
  EXPECT_EQ(folder.title, "Source folder");
  EXPECT_EQ(folder.start_folder, "~/songs");
  // One argument fits neither form, so the message names both accepted counts.
  EXPECT_EQ(DecodeFolderRequest(R"(["x"])", folder),
            "selectFolder: expected 0 or 2 arguments, got 1");
  EXPECT_EQ(DecodeFolderRequest(R"(["x", 5])", folder), "selectFolder: argument 2 is not a string");
}

TEST_F(CallBindingTest, DecodedCallsResolveWithTheFunctionsText) {
  WindowRuns runs(state_, fake_.runner());
  // The size is the lowest int64_t. It decodes without an error and is then normalised to 500 MB,
  // just as the level 23 becomes 1.
  BindingReply reply =
      CallBinding(runs, "startPackingGo", R"(["/", "/out", -9223372036854775808, 4, 23])");
  EXPECT_TRUE(reply.resolved);
  EXPECT_EQ(reply.text, kStarted);
  fake_.WaitForRequests(1);
  WaitUntilIdle(state_);
  EXPECT_EQ(fake_.requests()[0].max_part_bytes, int64_t{500} << 20);
  EXPECT_EQ(fake_.requests()[0].workers, 4);
  EXPECT_EQ(fake_.requests()[0].level, 1);
  EXPECT_FALSE(fake_.requests()[0].verify) << "five arguments start without verifying";

  // The optional sixth argument is the verify flag.
  const struct {
    const char* args;
    bool verify;
  } flags[] = {
      {R"(["/", "/out", 500, 0, 1, true])", true},
      {R"(["/", "/out", 500, 0, 1, false])", false},
      {R"(["/", "/out", 500, 0, 1, true])", true},
  };
  // Starts at 1 because the run above has already been recorded.
  size_t n = 1;
  // Going from true to false and back shows that the flag comes from each call and is not carried
  // over from the one before.
  for (const auto& c : flags) {
    reply = CallBinding(runs, "startPackingGo", c.args);
    EXPECT_TRUE(reply.resolved) << c.args << ": " << reply.text;
    fake_.WaitForRequests(++n);
    WaitUntilIdle(state_);
    EXPECT_EQ(fake_.requests().back().verify, c.verify) << c.args;
    EXPECT_EQ(fake_.requests().back().level, 1) << c.args;
  }

  reply = CallBinding(runs, "getStatus", "[]");
  EXPECT_TRUE(reply.resolved);
  // Both texts are encoded from the same state; no run is going on that could change it in
  // between.
  EXPECT_EQ(reply.text, state_.ToJson());
}

// The default runner is the real packing run: the sample library at level 0 ends in parts.
class WindowRunsPackingTest : public ::marlin::testing::TempDirTest {};

TEST_F(WindowRunsPackingTest, RealRunPacksTheSampleLibrary) {
  // Declared before the WindowRuns, which keeps a reference to it, so that it is destroyed after
  // it.
  ProcessState state;
  state.echo = nullptr;
  WindowRuns runs(state);
  const std::string out = root() + "/parts";
  // The size 0 stands for 500 MB; the run uses 2 workers and level 0, with verify and the second
  // set left off.
  ASSERT_EQ(runs.startPackingGo(MARLIN_SOURCE_DIR "/examples/library", out, 0, 2, 0), kStarted);
  WaitUntilIdle(state);
  // WaitUntilIdle allows a minute, so the real run has to finish within that time.
  EXPECT_EQ(state.progress_pct, 100);
  size_t parts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    // The parts, and the report of the sample's deliberately incomplete songs.
    const std::string name = entry.path().filename().string();
    // Nothing else may be left in the destination, such as an unfinished part or a staging folder.
    EXPECT_TRUE(entry.path().extension() == ".zip" || name.starts_with("skipped_")) << name;
    // The comparison adds 1 for a .zip file and 0 for the report.
    parts += entry.path().extension() == ".zip";
  }
  EXPECT_EQ(parts, 1u);
  // Copied into a vector for the matcher, which looks for the level among all the lines.
  std::vector<std::string> logs(state.logs.begin(), state.logs.end());
  EXPECT_THAT(logs, Contains(::testing::HasSubstr("Compression request level 0 ")));
  EXPECT_THAT(state.status_message, ::testing::StartsWith("Done"));
}

}  // namespace
}  // namespace marlin
