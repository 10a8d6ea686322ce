#include "app/cli/entry.h"

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/bindings.h"
#include "app/cli/options.h"
#include "app/packing_run.h"
#include "app/run_state.h"

namespace marlin {
namespace {

constexpr const char* kUsageLine =
    "Usage: marlin-bundler -input <input_dir> -output <output_dir> [-size 500]";

}  // namespace

namespace {

// Turns SIGINT and SIGTERM into a stop request for the run. The signals are blocked in every
// thread (the mask is inherited by threads started later) and taken by one waiting thread, so
// no signal handler ever runs.
class StopOnSignals {
 public:
  StopOnSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    waiter_ = std::jthread([this](std::stop_token done) {
      const struct timespec tick = {0, 100 * 1000 * 1000};
      while (!done.stop_requested()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) {
          addLog("⛔ Stop requested: finishing the current step and cleaning up...");
          source_.request_stop();
          return;
        }
      }
    });
  }
  ~StopOnSignals() {
    waiter_.request_stop();
    waiter_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  std::stop_token token() const { return source_.get_token(); }
  bool stopped() const { return source_.stop_requested(); }

 private:
  sigset_t set_;
  sigset_t old_;
  std::stop_source source_;
  std::jthread waiter_;
};

}  // namespace

int runCLI(const std::string& input_dir, const std::string& output_dir, int64_t size_mb,
           int level, int threads) {
  if (input_dir.empty() || output_dir.empty()) {
    std::fprintf(stderr, "%s %s\n", LocalDateTimePrefix().c_str(), kUsageLine);
    return 1;
  }
  addLog(fmt::format("🚀 Starting CLI Packer... Input: {} | Output: {} | Chunk: {} MB", input_dir,
                     output_dir, size_mb));
  // A size of 0 or less stays so, and packing applies its default.
  const int64_t bytes = megabytesToBytes(size_mb);
  StopOnSignals signals;
  const RunOutcome outcome = executePacking(GlobalProcessState(), input_dir, output_dir, bytes,
                                            threads, level, signals.token());
  switch (outcome) {
    case RunOutcome::kDone:
    case RunOutcome::kNoValidSongs:
      return 0;
    case RunOutcome::kStopped:
      return 130;
    default:
      return 1;
  }
}

int RunMain(int argc, char** argv, WindowRunner window) {
  OptionSet options("marlin-bundler");
  options.AddString("input", "", "Path to input karaoke directory");
  options.AddString("output", "", "Path to output directory");
  options.AddInt("size", 500, "Max chunk size in MB (default: 500)");
  options.AddBool("nogui", false, "Disable Web GUI and run CLI only");
  options.AddInt("level", 1, "Compression level 0-22 (default: 1)");
  options.AddInt("threads", 0, "Packing workers, 0 = automatic (default: 0)");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (options.Parse(args)) {
    case OptionSet::Outcome::kHelp:
      std::fputs(options.Usage().c_str(), stdout);
      return 0;
    case OptionSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", options.error().c_str(), options.Usage().c_str());
      return 2;
    case OptionSet::Outcome::kOk:
      break;
  }
  const std::string& input = options.GetString("input");
  const std::string& output = options.GetString("output");
  if (options.GetBool("nogui") || (!input.empty() && !output.empty())) {
    // Like the window's settings: a level outside 0 to 22 becomes 1. The worker count is kept
    // within what a machine can sensibly run; 0 or less means one per processor.
    int64_t level = options.GetInt("level");
    if (level < 0 || level > 22) level = 1;
    const int64_t threads = std::clamp<int64_t>(options.GetInt("threads"), 0, kMaxRequestedWorkers);
    return runCLI(input, output, options.GetInt("size"), static_cast<int>(level),
                  static_cast<int>(threads));
  }
  if (window == nullptr) {
    std::fprintf(stderr,
                 "marlin-bundler: this build has no window. Run it from the command line:\n"
                 "  marlin-bundler -input <input_dir> -output <output_dir> [-size 500]\n");
    return 1;
  }
  return window();
}

}  // namespace marlin
