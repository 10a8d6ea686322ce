#include "app/cli/entry.h"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "app/cli/options.h"
#include "app/packing_run.h"
#include "app/run_state.h"

namespace marlin {
namespace {

constexpr const char* kUsageLine =
    "Usage: marlin-bundler -input <input_dir> -output <output_dir> [-size 500]";

}  // namespace

int runCLI(const std::string& input_dir, const std::string& output_dir, int64_t size_mb) {
  if (input_dir.empty() || output_dir.empty()) {
    std::fprintf(stderr, "%s %s\n", LocalDateTimePrefix().c_str(), kUsageLine);
    return 1;
  }
  addLog(fmt::format("🚀 Starting CLI Packer... Input: {} | Output: {} | Chunk: {} MB", input_dir,
                     output_dir, size_mb));
  // Megabytes to bytes as a shift, so a negative size stays negative and packing applies its
  // default.
  const int64_t bytes = static_cast<int64_t>(static_cast<uint64_t>(size_mb) << 20);
  const RunOutcome outcome =
      executePacking(GlobalProcessState(), input_dir, output_dir, bytes, 0, 1);
  switch (outcome) {
    case RunOutcome::kDone:
    case RunOutcome::kNoValidSongs:
      return 0;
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
    return runCLI(input, output, options.GetInt("size"));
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
