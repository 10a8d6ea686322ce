#include "app/cli/entry.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/bindings.h"
#include "app/browser/browser_window.h"
#include "app/cli/archive_modes.h"
#include "app/cli/exit_status.h"
#include "app/cli/options.h"
#include "app/cli/status_line.h"
#include "app/cli/version.h"
#include "app/packing_run.h"
#include "app/run_reporter.h"
#include "app/run_state.h"
#include "base/text.h"
#include "base/threads.h"
#include "platform/console.h"
#include "platform/files.h"

namespace marlin {
namespace {

// The value of the path option `name` as the program uses it (see PathFromUser).
std::string PathOption(const OptionSet& options, const std::string& name) {
  return PathFromUser(options.GetString(name));
}

// Turns Ctrl-C and the like into a stop request for the run, and says so in the log.
StopOnSignals StopOnUserRequest() {
  return StopOnSignals(
      [] { AddLog("⛔ Stop requested: finishing the current step and cleaning up..."); });
}

// Keeps a status line of the run's progress on standard error while it is a terminal, redrawn
// four times a second from the run state; log lines clear it and redraw it after them. When
// standard error is not a terminal it does nothing, and the output is the log alone.
class TerminalProgress {
 public:
  explicit TerminalProgress(ProcessState& state) : state_(state) {
    if (!IsTerminal(kStderrFd)) return;
    line_.emplace(kStderrFd);
    {
      std::lock_guard lock(state_.mu);
      state_.before_echo = [this] { line_->Clear(); };
      // Called with the lock held: a run that has ended draws no status line again.
      state_.after_echo = [this] {
        if (!state_.phase.empty()) line_->Redraw();
      };
    }
    thread_ = TryStartThread([this](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        Draw();
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
      }
    });
  }
  ~TerminalProgress() {
    if (!line_) return;
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(state_.mu);
    state_.before_echo = nullptr;
    state_.after_echo = nullptr;
    line_->Clear();
  }
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

 private:
  void Draw() {
    std::lock_guard lock(state_.mu);
    if (state_.phase.empty()) {
      line_->Clear();
      return;
    }
    ProgressSnapshot s;
    s.phase = state_.phase == "Scanning"
                  ? fmt::format("Scanning: {} files", GroupThousands(state_.files_scanned))
                  : state_.phase;
    s.songs_done = state_.songs_done;
    s.songs_total = state_.songs_total;
    s.parts_finished = state_.parts_finished;
    if (state_.phase == "Packing" || state_.phase == "Verifying") {
      s.bytes_done = state_.bytes_processed;
      s.bytes_total = state_.bytes_total;
      s.elapsed_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - state_.bytes_started)
              .count();
    }
    line_->Show(FormatProgressLine(s));
  }

  ProcessState& state_;
  std::optional<StatusLine> line_;
  std::jthread thread_;
};

}  // namespace

namespace {

// The largest -size: 1 TiB, as the window's settings allow.
constexpr int64_t kMaxPartSizeMb = int64_t{1} << 20;

// What -h says beyond the options: what the program does, examples and the exit statuses.
void DescribeProgram(OptionSet& options) {
  options.SetDescription(
      "marlin-bundler packs a folder tree of karaoke songs (NCN songs of .mid, .lyr and .cur "
      "files, or single .kar, .mid or .mp3 files) into ZIP parts of a bounded size, each with "
      "its own song catalogue, ready to import into a karaoke player. Run without -input and "
      "-output, it opens a window to choose the folders in; -nogui keeps it on the command "
      "line.");
  options.AddExample("marlin-bundler -input ~/Karaoke -output ~/Karaoke-parts",
                     "Pack a library into parts of up to 500 MB:");
  options.AddExample("marlin-bundler -input ~/Karaoke -output /media/usb/parts -size 2000 -level 9",
                     "Larger parts, stronger (slower) compression:");
  options.AddExample("marlin-bundler -input ~/Karaoke -output ~/Karaoke-parts -verify",
                     "Pack, then check the new parts against the library:");
  options.AddExample("marlin-bundler -verify /media/usb/parts -input ~/Karaoke",
                     "Check parts against the library, and restore the songs of one:");
  options.AddExample(
      "marlin-bundler -extract /media/usb/parts/part_1_1718000000000.zip "
      "-output ~/restored");
  options.AddExitStatus(kExitOk, "the run finished, or found no valid songs; or all checked out");
  options.AddExitStatus(kExitFailed,
                        "the run failed, or a part or file could not be read or "
                        "written (the error is also on standard error)");
  options.AddExitStatus(kExitUsage, "the command line is not valid");
  options.AddExitStatus(kExitDamaged, "-list, -verify or -extract found a part damaged");
  options.AddExitStatus(kExitDiffers,
                        "-verify -input: the parts are whole but differ from the "
                        "source, or source songs are in no part");
  options.AddExitStatus(kExitStopped, "the run was stopped (Ctrl-C); finished parts are kept");
}

}  // namespace

std::string CommandLineSynopsis() {
  return fmt::format("marlin-bundler -input <input_dir> -output <output_dir> [-size {}]",
                     kDefaultPartSizeMb);
}

int RunCli(const PackRequest& request) {
  if (request.input_dir.empty() || request.output_dir.empty()) {
    std::fprintf(stderr, "%s Usage: %s\n", LocalDateTimePrefix().c_str(),
                 CommandLineSynopsis().c_str());
    const char* missing = request.input_dir.empty() && request.output_dir.empty()
                              ? "-input and -output are missing: the folder of songs and the "
                                "folder for the parts"
                          : request.input_dir.empty()
                              ? "-input is missing: the folder of songs to pack"
                              : "-output is missing: the folder for the parts";
    std::fprintf(stderr, "%s\n", missing);
    return kExitUsage;
  }
  // The part size as it was typed.
  AddLog(fmt::format("🚀 Starting CLI Packer... Input: {} | Output: {} | Chunk: {} MB",
                     request.input_dir, request.output_dir, request.max_part_bytes >> 20));
  const StopOnSignals signals = StopOnUserRequest();
  ProcessState& state = GlobalProcessState();
  RunOutcome outcome;
  {
    TerminalProgress progress(state);
    outcome = ExecutePacking(state, request, signals.token());
  }
  std::string error;
  {
    std::lock_guard lock(state.mu);
    error = state.summary.error;
  }
  // Tools put a failure on standard error; the log line has it on standard output already.
  if (!error.empty() && !OutputsShareATerminal()) {
    std::fprintf(stderr, "marlin-bundler: %s\n", error.c_str());
  }
  switch (outcome) {
    case RunOutcome::kDone:
    case RunOutcome::kNoValidSongs:
      return kExitOk;
    case RunOutcome::kStopped:
      return kExitStopped;
    case RunOutcome::kVerifyFailed: {
      std::lock_guard lock(state.mu);
      if (state.summary.verify_damaged > 0) return kExitDamaged;
      if (state.summary.verify_differs + state.summary.verify_missing > 0) return kExitDiffers;
      return kExitFailed;  // the source could not be read back
    }
    default:
      return kExitFailed;
  }
}

namespace {

// A malformed command line: the one line that says what is wrong, and where to read more. The
// option list would scroll the message away.
int UsageError(const OptionSet&, const std::string& message) {
  std::fprintf(stderr, "%s\nRun marlin-bundler -h for the options.\n", message.c_str());
  return kExitUsage;
}

// Parses `args` into `options`: nullopt to go on, or the exit status once -h was answered or a
// malformed command line refused.
std::optional<int> ParseArguments(OptionSet& options, const std::vector<std::string>& args) {
  switch (options.Parse(args)) {
    case OptionSet::Outcome::kHelp:
      std::fputs(options.Usage().c_str(), stdout);
      return kExitOk;
    case OptionSet::Outcome::kError:
      return UsageError(options, options.error());
    case OptionSet::Outcome::kOk:
      break;
  }
  return std::nullopt;
}

// Runs -list, -verify with a value, or -extract when the command line asks for one of them, and
// returns the exit status; nullopt for a packing run or the window. Options that belong to
// neither mode are a usage error, never silently ignored.
std::optional<int> RunReadingMode(const OptionSet& options,
                                  const std::vector<std::string>& more_parts) {
  const bool list = options.Given("list");
  const bool extract = options.Given("extract");
  const bool verify = options.Given("verify") && !options.GetString("verify").empty();
  if (int{list} + int{extract} + int{options.Given("verify")} > 1) {
    return UsageError(options, "-list, -verify and -extract cannot be combined");
  }
  if (options.Given("force") && !extract) return UsageError(options, "-force goes with -extract");
  for (const char* name : {"find", "long"}) {
    if (options.Given(name) && !list) {
      return UsageError(options, fmt::format("-{} goes with -list", name));
    }
  }
  if (!list && !extract && !verify) {
    if (options.Given("verify") &&
        (options.GetString("input").empty() || options.GetString("output").empty())) {
      return UsageError(options,
                        "-verify needs a part or a folder of parts, or -input and -output to "
                        "pack and then verify");
    }
    return std::nullopt;
  }
  // Options of a packing run have no meaning here.
  for (const char* name : {"size", "level", "nogui", "browser"}) {
    if (options.Given(name)) {
      return UsageError(options, fmt::format("-{} is an option for packing, not for -{}", name,
                                             list      ? "list"
                                             : extract ? "extract"
                                                       : "verify"));
    }
  }
  if (list) {
    for (const char* name : {"input", "output", "threads"}) {
      if (options.Given(name)) return UsageError(options, fmt::format("-list takes no -{}", name));
    }
    std::vector<std::string> targets = {PathOption(options, "list")};
    targets.insert(targets.end(), more_parts.begin(), more_parts.end());
    const StopOnSignals signals = StopOnUserRequest();
    return RunListMode(targets,
                       {.find = options.GetString("find"), .long_form = options.GetBool("long")},
                       signals.token());
  }
  if (extract) {
    if (options.Given("input")) return UsageError(options, "-extract takes no -input");
    if (options.GetString("output").empty()) {
      return UsageError(options, "-extract needs -output, the folder to restore the songs into");
    }
    const StopOnSignals signals = StopOnUserRequest();
    return RunExtractMode(PathOption(options, "extract"), PathOption(options, "output"),
                          options.GetBool("force"), options.GetInt("threads"), signals.token());
  }
  if (options.Given("output")) {
    return UsageError(options,
                      "-verify with a part or folder takes no -output (to pack and then verify, "
                      "give -verify no value)");
  }
  const StopOnSignals signals = StopOnUserRequest();
  return RunVerifyMode(PathOption(options, "verify"), PathOption(options, "input"),
                       options.GetInt("threads"), signals.token());
}

}  // namespace

int RunMain(int argc, char** argv, WindowRunner window) {
  PrepareConsole();
  OptionSet options("marlin-bundler");
  options.AddString("input", "", "Path to input karaoke directory");
  options.AddString("output", "", "Path to output directory");
  options.AddInt("size", kDefaultPartSizeMb,
                 fmt::format("Max chunk size in MB (default: {}): the maximum size of a part file, "
                             "1 MB = 1,048,576 bytes",
                             kDefaultPartSizeMb),
                 0, kMaxPartSizeMb);
  options.AddBool("nogui", false, "Disable Web GUI and run CLI only");
  options.AddBool("browser", false,
                  "Show the window in a browser: the program serves it on 127.0.0.1 and opens it "
                  "in Edge, Chrome or Chromium as an app window, else in the default browser");
  options.AddInt("level", 1, "Compression level 0-22 (default: 1)", 0, 22);
  options.AddInt("threads", 0, "Packing workers, 0 = automatic (default: 0)", 0,
                 kMaxReadingThreads);
  options.AddBool("version", false, "Print the version and exit");
  options.AddString("list", "",
                    "List the songs and files of parts (one or more parts or folders of parts)");
  options.AddString("find", "",
                    "With -list: only the songs whose code, title or artist holds this text");
  options.AddBool("long", false, "With -list: each file of a song on a line of its own");
  options.AddOptionalString("verify", "", "",
                            "Verify a part or a folder of parts (against -input when given); "
                            "with no value after -input and -output, pack and then verify");
  options.AddString("extract", "", "Restore the songs of a part into the -output folder");
  options.AddBool("force", false, "With -extract: replace files that are already there");
  DescribeProgram(options);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (std::optional<int> status = ParseArguments(options, args)) return *status;
  if (options.GetBool("version")) {
    std::printf("marlin-bundler %s\n", kMarlinVersion);
    return 0;
  }
  // -list takes several parts or folders: the first as its value, the others after it, and
  // options may follow them.
  std::vector<std::string> more_parts;
  while (options.Given("list") && !options.rest().empty()) {
    std::vector<std::string> rest = options.rest();
    size_t i = 0;
    for (; i < rest.size() && !(rest[i].size() > 1 && rest[i][0] == '-'); ++i) {
      more_parts.push_back(PathFromUser(rest[i]));
    }
    if (i == rest.size()) break;
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(i));
    if (std::optional<int> status = ParseArguments(options, rest)) return *status;
  }
  if (!options.rest().empty() && !options.Given("list")) {
    return UsageError(options, "unexpected argument: " + options.rest()[0]);
  }
  const std::string input = PathOption(options, "input");
  const std::string output = PathOption(options, "output");
  const bool pack_and_verify = options.Given("verify") && options.GetString("verify").empty();
  if (std::optional<int> status = RunReadingMode(options, more_parts)) return *status;
  const bool command_line =
      options.GetBool("nogui") || (!input.empty() && !output.empty()) || pack_and_verify;
  if (command_line && options.GetBool("browser")) {
    return UsageError(options, options.GetBool("nogui")
                                   ? "-browser shows the window, which -nogui leaves out"
                                   : "-browser opens the window; with -input and -output the run "
                                     "is on the command line");
  }
  if (command_line) {
    return RunCli({.input_dir = input,
                   .output_dir = output,
                   .max_part_bytes = MegabytesToBytes(options.GetInt("size")),
                   .workers = options.GetInt("threads"),
                   .level = options.GetInt("level"),
                   .verify = pack_and_verify});
  }
  // Without a window of its own (Windows, or a build without WebKitGTK) a browser shows it.
  if (window == nullptr || options.GetBool("browser")) window = &RunBrowserWindow;
  return window({.input_dir = input, .output_dir = output});
}

}  // namespace marlin
