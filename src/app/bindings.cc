/*
 * Turns a call from the page, a function name and a JSON array, into native work and a JSON reply.
 * CallBinding decodes the array with Arguments, which keeps the first error, and calls WindowRuns
 * only when the whole array fits. A start claims is_running under the run-state lock, checks the
 * folders, saves the normalised settings and hands the request to a background thread, which
 * clears the flag as its last step. Where both locks are held, thread_mu_ is taken before the
 * run-state lock. The remaining functions decode other page calls and give a window its opening
 * values.
 */
#include "app/bindings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "app/cli/version.h"
#include "app/window_settings.h"
#include "platform/files.h"

namespace marlin {
namespace {

// The page's arguments, decoded one by one; the first element that does not fit its parameter
// leaves its text in `error`. Between `want` and `most` elements are accepted; those past `want`
// are optional, and the decoders give their defaults for the ones the page left out.
class Arguments {
 public:
  Arguments(std::string_view function, std::string_view json, size_t want)
      : Arguments(function, json, want, want) {}
  Arguments(std::string_view function, std::string_view json, size_t want, size_t most)
      : function_(function) {
    // With exceptions off, bad text gives a discarded value instead of a throw, so it becomes an
    // ordinary rejection.
    array_ = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (array_.is_discarded()) {
      // Also text the page cannot encode as Unicode, such as a lone surrogate.
      error = fmt::format("{}: the arguments are not valid JSON text", function_);
    } else if (!array_.is_array()) {
      error = fmt::format("{}: the arguments are not a JSON array", function_);
    } else if (array_.size() < want || array_.size() > most) {
      // With want 5 and most 7 the text reads "expected 5 to 7 arguments, got 4"; with both 1 it
      // reads "expected 1 argument, got 0". DecodeFolderRequest matches on this wording, so the
      // two must change together.
      error = want == most ? fmt::format("{}: expected {} argument{}, got {}", function_, want,
                                         want == 1 ? "" : "s", array_.size())
                           : fmt::format("{}: expected {} {} {} arguments, got {}", function_, want,
                                         most == want + 1 ? "or" : "to", most, array_.size());
    }
  }

  std::string String(size_t i) {
    // An earlier error makes the decoders return at once. That keeps the first message, and it
    // also keeps array_ from being indexed when it is no array or is too short. There is no bounds
    // check here, so i must be below `want`.
    if (!error.empty()) return {};
    const nlohmann::json& v = array_[i];
    if (!v.is_string()) {
      error = fmt::format("{}: argument {} is not a string", function_, i + 1);
      return {};
    }
    return v.get<std::string>();
  }

  int64_t Integer(size_t i) {
    if (!error.empty()) return 0;
    const nlohmann::json& v = array_[i];
    // The library counts unsigned numbers as integers too, and its parser stores a number without
    // a minus sign as unsigned. So -5 returns here, while 500 goes on to the range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 is one too many for int64_t and is
    // rejected instead of wrapping to a negative number.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(v.get<uint64_t>());
    }
    error = fmt::format("{}: argument {} is not a 64-bit integer", function_, i + 1);
    return 0;
  }

  // An optional flag: `absent` when the page passed fewer than i + 1 arguments.
  bool Boolean(size_t i, bool absent) {
    // Only an element that was left out counts as absent. An explicit null is present and is
    // rejected below as not a boolean.
    if (!error.empty() || i >= array_.size()) return absent;
    const nlohmann::json& v = array_[i];
    if (v.is_boolean()) return v.get<bool>();
    error = fmt::format("{}: argument {} is not true or false", function_, i + 1);
    return absent;
  }

  std::string error;

 private:
  // A view, not a copy: the name passed in must outlive this object.
  std::string_view function_;
  nlohmann::json array_;
};

// A JSON string of `text`; bytes that are not UTF-8 become U+FFFD rather than failing the reply.
std::string JsonText(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string StartReplyJson(bool success, std::string_view message, std::string_view field,
                           bool ask) {
  // nlohmann writes no spaces in compact form; the reply has one after each colon and comma.
  std::string reply = fmt::format("{{\"success\": {}, \"message\": {}", success ? "true" : "false",
                                  JsonText(message));
  if (!field.empty()) reply += fmt::format(", \"field\": {}", JsonText(field));
  if (ask) reply += ", \"ask\": true";
  return reply + "}";
}

std::string OpenReplyJson(std::string_view path, std::string_view failure) {
  // An empty `failure` is the sign of success, so a caller reporting a failure must pass some
  // text.
  if (failure.empty()) return fmt::format("{{\"opened\": true, \"path\": {}}}", JsonText(path));
  return fmt::format("{{\"opened\": false, \"path\": {}, \"message\": {}}}", JsonText(path),
                     JsonText(failure));
}

FolderProblem CheckFolders(const std::string& input_dir, const std::string& output_dir) {
  std::error_code ec;
  // The error_code form reports trouble through the status instead of throwing. It follows links,
  // so a link to a folder passes as a folder.
  const auto input = std::filesystem::status(ToFsPath(input_dir), ec);
  if (!std::filesystem::exists(input)) {
    return {"The source folder does not exist: " + input_dir, "inputDir"};
  }
  if (!std::filesystem::is_directory(input)) {
    return {"The source is not a folder: " + input_dir, "inputDir"};
  }
  const auto output = std::filesystem::status(ToFsPath(output_dir), ec);
  // A destination that does not exist yet passes; only something there that is not a folder is
  // refused.
  if (std::filesystem::exists(output) && !std::filesystem::is_directory(output)) {
    return {"The destination is not a folder: " + output_dir, "outputDir"};
  }
  return {};
}

WindowRuns::WindowRuns(ProcessState& state, Runner runner, std::string settings_path)
    : state_(state),
      runner_(runner ? std::move(runner)
                     : Runner([](ProcessState& s, const PackRequest& r, std::stop_token stop) {
                         return ExecutePacking(s, r, std::move(stop));
                       })),
      settings_path_(std::move(settings_path)) {}

// The thread uses this object's members, and destroying a std::thread that is still joinable ends
// the program, so it has to be joined first.
WindowRuns::~WindowRuns() { StopAndWait(); }

std::string WindowRuns::startPackingGo(const std::string& input_dir, const std::string& output_dir,
                                       int64_t part_size_mb, int64_t workers, int64_t level,
                                       bool verify, bool add_set) {
  {
    // Testing and setting the flag under one lock means two starts cannot both get past this
    // point. The lock ends with the block because clear_guard and LastRunPartsIn take it again.
    std::lock_guard lock(state_.mu);
    if (state_.is_running) return StartReplyJson(false, "Already running");
    state_.is_running = true;
  }
  // From here on this call owns is_running: a return that refuses the start must call this first.
  auto clear_guard = [this] {
    std::lock_guard lock(state_.mu);
    state_.is_running = false;
  };
  try {
    if (input_dir.empty() || output_dir.empty()) {
      clear_guard();
      return StartReplyJson(false, "Input and Output directories are required");
    }
    const FolderProblem problem =
        CheckFolders(ExpandHomeFolder(input_dir), ExpandHomeFolder(output_dir));
    if (!problem.message.empty()) {
      clear_guard();
      return StartReplyJson(false, problem.message, problem.field);
    }
    // The request holds the settings as they will be used, not as typed: a part size of 0 becomes
    // 500 MB and a level of 30 becomes 1. The saved settings are taken from it too.
    PackRequest request = NormalizePackRequest({
        .input_dir = ExpandHomeFolder(input_dir),
        .output_dir = ExpandHomeFolder(output_dir),
        .max_part_bytes = MegabytesToBytes(part_size_mb),
        .workers = workers,
        .level = level,
        .verify = verify,
    });
    if (!add_set) {
      if (const int64_t parts = LastRunPartsIn(request.output_dir); parts > 0) {
        clear_guard();
        return StartReplyJson(false,
                              fmt::format("The folder already holds {} part{}; pack again and add "
                                          "a second set?",
                                          parts, parts == 1 ? "" : "s"),
                              {}, /*ask=*/true);
      }
    }
    // Reached only after the checks and the question about a second set, so a refused start does
    // not change the remembered settings.
    SaveSettings(request);
    // Built before the thread exists because it allocates. A throw after the thread had started
    // would reach the catch below and clear the flag of a live run.
    std::string started = StartReplyJson(true, "Started");
    std::lock_guard lock(thread_mu_);
    // Copied now, since the request is moved into the thread below.
    last_output_dir_ = request.output_dir;
    // The previous run's thread has cleared is_running as its last step, so this join is short.
    if (thread_.joinable()) thread_.join();
    // A stop request cannot be withdrawn from a stop_source, so each run needs a new one; with the
    // old one, a run after a stop would begin already stopped.
    stop_ = std::stop_source();
    thread_ =
        std::thread(&WindowRuns::RunInBackground, this, std::move(request), stop_.get_token());
    return started;
  } catch (...) {
    // No run was started (out of memory, or no thread could be created): the guard must not
    // stay set, or every later start would be refused.
    clear_guard();
    throw;
  }
}

// The body of the background thread. An exception that left it would end the program, so what the
// runner throws is turned into text here; an empty `failure` means that the runner returned
// normally.
void WindowRuns::RunInBackground(PackRequest request, std::stop_token stop) {
  std::string failure;
  try {
    (void)runner_(state_, request, std::move(stop));
  } catch (const std::exception& e) {
    failure = e.what();
    // An exception may carry an empty text, which would otherwise read as no failure at all.
    if (failure.empty()) failure = "unknown failure";
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty()) {
    try {
      AddLog(state_, fmt::format("❌ Internal error: {}", failure));
    } catch (...) {
      // Out of memory while logging: the status line below still tells the user.
    }
  }
  // The failure text and the cleared flag are published under one lock, so a reader that holds it
  // and sees the run ended also sees why.
  std::lock_guard lock(state_.mu);
  if (!failure.empty()) {
    try {
      state_.status_message = fmt::format("Internal Error: {}", failure);
    } catch (...) {
      // Clearing needs no memory, so it works even when formatting the message has just failed.
      state_.status_message.clear();
    }
    state_.sub_status.clear();
  }
  state_.is_running = false;
}

std::string WindowRuns::getStatus() { return state_.ToJson(); }

std::string WindowRuns::stopPacking() {
  {
    // This lock is released before thread_mu_ is taken. StopAndWait holds thread_mu_ while it
    // waits for a thread that needs the run-state lock to finish, so keeping both here could
    // deadlock.
    std::lock_guard state_lock(state_.mu);
    if (!state_.is_running) return StartReplyJson(false, "Not running");
  }
  std::lock_guard lock(thread_mu_);
  stop_.request_stop();
  return StartReplyJson(true, "Stopping");
}

int64_t WindowRuns::LastRunPartsIn(const std::string& output_dir) {
  std::vector<std::string> paths;
  {
    // The paths are copied under the lock and looked up on disk after it is released, so a slow
    // disk does not hold up others who need the run state.
    std::lock_guard lock(state_.mu);
    if (!state_.summary_ready) return 0;
    for (const WrittenPart& part : state_.summary.parts) paths.push_back(part.path);
  }
  // The same folder however it is written: with a trailing slash, "./" or through a link.
  int64_t count = 0;
  for (const std::string& path : paths) {
    std::error_code ec;
    const std::filesystem::path part = ToFsPath(path);
    // A part that was deleted or moved away fails the first test. The second compares the folders
    // themselves rather than their spelling, and an error in either counts as no match. Of three
    // recorded parts, one deleted and one in another folder, the count is 1.
    if (std::filesystem::is_regular_file(part, ec) &&
        std::filesystem::equivalent(part.parent_path(), ToFsPath(output_dir), ec)) {
      ++count;
    }
  }
  return count;
}

std::string WindowRuns::LastOutputDir() {
  std::lock_guard lock(thread_mu_);
  return last_output_dir_;
}

void WindowRuns::SaveSettings(const PackRequest& request) {
  // Without a path nothing is remembered, and that is not an error.
  if (settings_path_.empty()) return;
  // The page offers part sizes in whole megabytes; a larger figure than it takes is not kept.
  const WindowSettings settings{
      .input_dir = request.input_dir,
      .output_dir = request.output_dir,
      .part_size_mb = std::min<int64_t>(request.max_part_bytes >> 20, 1 << 20),
      .workers = request.workers,
      .level = request.level,
      .verify = request.verify,
  };
  // A failed save goes to the log only; the start goes on.
  if (Status saved = SaveWindowSettings(settings_path_, settings); !saved.ok()) {
    AddLog(state_, "⚠️ The settings were not remembered: " + saved.error().message());
  }
}

// Holds thread_mu_ throughout, so no new thread can be put in place while this one is being
// joined.
bool WindowRuns::StopAndWait() {
  std::lock_guard lock(thread_mu_);
  // Nothing to join: no run was started, or its thread has been joined already. A finished run
  // that was not joined yet is still joinable, so this does not tell whether a run is going on.
  if (!thread_.joinable()) return false;
  bool running;
  {
    // Read before the join, because the thread clears the flag as it ends. The lock must be
    // released before the join too, as the thread takes it for that last step.
    std::lock_guard state_lock(state_.mu);
    running = state_.is_running;
  }
  stop_.request_stop();
  thread_.join();
  return running;
}

BindingReply CallBinding(WindowRuns& runs, std::string_view name, std::string_view args_json) {
  if (name == "getStatus") {
    Arguments args(name, args_json, 0);
    if (!args.error.empty()) return {false, args.error};
    return {true, runs.getStatus()};
  }
  if (name == "stopPacking") {
    Arguments args(name, args_json, 0);
    if (!args.error.empty()) return {false, args.error};
    return {true, runs.stopPacking()};
  }
  if (name == "startPackingGo") {
    // The verify flag and the yes to a second set are optional: a page that passes five
    // arguments starts without them.
    Arguments args(name, args_json, 5, 7);
    // The elements are decoded in order and checked once at the end, so the leftmost bad one is
    // reported: with "500" as the third and null as the fifth, the text names argument 3.
    std::string input = args.String(0);
    std::string output = args.String(1);
    const int64_t size_mb = args.Integer(2);
    const int64_t workers = args.Integer(3);
    const int64_t level = args.Integer(4);
    const bool verify = args.Boolean(5, /*absent=*/false);
    const bool add_set = args.Boolean(6, /*absent=*/false);
    if (!args.error.empty()) return {false, args.error};
    // A refused start still resolves, with "success": false in its text; rejection is kept for
    // calls that could not be decoded or named.
    return {true, runs.startPackingGo(input, output, size_mb, workers, level, verify, add_set)};
  }
  return {false, fmt::format("no native function named {}", name)};
}

std::string DecodeTextArgument(std::string_view function, std::string_view args_json,
                               std::string& text) {
  Arguments args(function, args_json, 1);
  // On a decoding error `text` is overwritten with an empty string, so callers must look at the
  // returned error.
  text = args.String(0);
  return args.error;
}

std::string CheckNoArguments(std::string_view function, std::string_view args_json) {
  return Arguments(function, args_json, 0).error;
}

std::string DecodeFolderRequest(std::string_view args_json, FolderRequest& request) {
  // An empty array is accepted first and leaves `request` untouched; anything else is decoded as
  // the two-string form.
  if (Arguments("selectFolder", args_json, 0).error.empty()) return {};
  Arguments args("selectFolder", args_json, 2);
  request.title = args.String(0);
  request.start_folder = args.String(1);
  // A wrong count gives "selectFolder: expected 2 arguments, got 1", which becomes "selectFolder:
  // expected 0 or 2 arguments, got 1". Other errors pass unchanged.
  if (args.error.starts_with("selectFolder: expected 2 arguments")) {
    return args.error.insert(std::string_view("selectFolder: expected ").size(), "0 or ");
  }
  return args.error;
}

std::string LastSkipReport(ProcessState& state) {
  std::lock_guard lock(state.mu);
  // The report is copied out while the lock is held, so the caller does not share the string with
  // a run.
  return state.summary_ready && !state.is_running ? state.summary.skip_report : std::string();
}

WindowSettings StartSettings(const WindowStart& start) {
  WindowSettings settings;
  const std::string path = WindowSettingsPath();
  if (!path.empty()) {
    Result<WindowSettings> loaded = LoadWindowSettings(path);
    if (loaded.ok()) {
      // The remembered values replace the defaults as a whole; if loading fails, the defaults
      // stay.
      settings = std::move(loaded).value();
    } else if (loaded.error().sys_errno() == ENOENT) {
      AddLog("⚙️ No remembered settings yet: starting with the defaults.");
    } else {
      AddLog("⚠️ The remembered settings could not be used (" + loaded.error().message() +
             "): starting with the defaults.");
    }
  }
  // An empty folder means none was given, so it cannot blank out a remembered one.
  if (!start.input_dir.empty()) settings.input_dir = start.input_dir;
  if (!start.output_dir.empty()) settings.output_dir = start.output_dir;
  return settings;
}

std::string StartValuesJson(const WindowSettings& settings) {
  const nlohmann::json values = {
      {"inputDir", settings.input_dir},
      {"outputDir", settings.output_dir},
      {"partSizeMB", settings.part_size_mb},
      {"workers", settings.workers},
      {"level", settings.level},
      {"verify", settings.verify},
      {"version", kMarlinVersion},
  };
  // A folder name need not be valid UTF-8; replacing bad bytes keeps one such name from making the
  // dump throw.
  return values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace marlin
