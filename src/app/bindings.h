// The native side of the window's page functions, kept apart from the window toolkit so that it
// runs and is tested without a display: the start guard and its background run, the status
// reply, and the decoding of the page's argument arrays.
#ifndef MARLIN_APP_BINDINGS_H_
#define MARLIN_APP_BINDINGS_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "app/cli/entry.h"
#include "app/packing_run.h"
#include "app/run_state.h"
#include "app/window_settings.h"

namespace marlin {

// The start reply: {"success": true, "message": "Started"}, with a space after each colon and
// after the comma. A refusal that is about one folder also names its field
// (..., "field": "inputDir"), so the page can show the message by it. A refusal that is a question
// ends in "ask": true: the start goes ahead when it is asked for again with the user's yes.
std::string StartReplyJson(bool success, std::string_view message, std::string_view field = {},
                           bool ask = false);

// The reply of openOutputFolder and openSkipReport: {"opened": true, "path": "/out"} when the
// desktop's application was started, else {"opened": false, "path": ..., "message": why}, so
// that the page can show the path it could not open.
std::string OpenReplyJson(std::string_view path, std::string_view failure);

// Why a start with these folders ("~" already expanded) cannot go ahead, and the page field it
// concerns; both empty when it can. A source that is missing or not a folder, and a destination
// that exists but is not a folder, are refused before any work.
struct FolderProblem {
  std::string message;
  std::string field;
};
FolderProblem CheckFolders(const std::string& input_dir, const std::string& output_dir);

// The window's packing runs: at most one at a time, each on its own background thread, guarded
// by the run state's is_running flag under the run-state lock.
class WindowRuns {
 public:
  // Performs one run; the default calls ExecutePacking. Tests substitute their own.
  using Runner = std::function<RunOutcome(ProcessState&, const PackRequest&, std::stop_token)>;

  // `settings_path`, when not empty, is where each accepted start saves its folders and
  // settings (see window_settings.h); a failure to save is a warning in the log.
  explicit WindowRuns(ProcessState& state, Runner runner = {}, std::string settings_path = {});
  // Stops a run that is still going on and waits for it (see StopAndWait).
  ~WindowRuns();
  WindowRuns(const WindowRuns&) = delete;
  WindowRuns& operator=(const WindowRuns&) = delete;

  // The startPackingGo function: accepts a start unless a run is going on or a folder is empty,
  // expands "~" in the folders, normalises the settings with NormalizePackRequest, saves them,
  // starts the run in the background and returns the start reply at once. With `verify` the run
  // reads its new parts back after packing and compares them with the source.
  //
  // A start into the folder that holds parts of the last run that ended, still there, is rarely
  // meant: unless `add_set` says the user wants a second set there, it is refused with the
  // question "The folder already holds N parts; pack again and add a second set?" (an ask
  // reply, see StartReplyJson).
  //
  // Throws (std::system_error, std::bad_alloc) only when no run could be started; is_running is
  // then clear again. NOLINTNEXTLINE(readability-identifier-naming): the page calls it by this name
  std::string startPackingGo(const std::string& input_dir, const std::string& output_dir,
                             int64_t part_size_mb, int64_t workers, int64_t level,
                             bool verify = false, bool add_set = false);

  // The getStatus function: the run state's JSON, encoded under the run-state lock.
  std::string getStatus();  // NOLINT(readability-identifier-naming): the page's name

  // The stopPacking function: asks a run that is going on to stop in order and returns at once
  // ({"success": true, "message": "Stopping"}); the page sees the end in the status. With no
  // run going on: {"success": false, "message": "Not running"}.
  std::string stopPacking();  // NOLINT(readability-identifier-naming): the page's name

  // The destination folder of the last accepted start, "~" expanded; empty before any.
  std::string LastOutputDir();

  // Asks a run that is going on to stop in order and waits until its thread has ended: no
  // further songs, bundles being built abandoned, the unfinished part and the staging folder
  // removed, finished parts kept. Returns true when a run had to be stopped.
  bool StopAndWait();

 private:
  void RunInBackground(PackRequest request, std::stop_token stop);
  void SaveSettings(const PackRequest& request);
  // How many parts of the last run that ended are still in `output_dir`.
  int64_t LastRunPartsIn(const std::string& output_dir);

  ProcessState& state_;
  Runner runner_;
  const std::string settings_path_;
  std::mutex thread_mu_;  // guards thread_, stop_ and last_output_dir_
  std::string last_output_dir_;
  std::stop_source stop_;
  std::thread thread_;
};

// The outcome of one call from the page: resolve the promise with `text`, or reject it with
// `text` as the error.
struct BindingReply {
  bool resolved = false;
  std::string text;
};

// Calls startPackingGo, stopPacking or getStatus with the page's arguments, given as the JSON text
// of an array. Each element must decode into its parameter's type (strings for the folders,
// integers for the part size, the worker count and the level, booleans for startPackingGo's
// optional sixth and seventh arguments, the verify flag and the yes to adding a second set, each
// off when left out); a wrong number of arguments or an element that does not decode rejects the
// call without calling the function. An unknown name rejects.
BindingReply CallBinding(WindowRuns& runs, std::string_view name, std::string_view args_json);

// Decodes the one text argument of `function` (copyToClipboard) into `text`. Empty when it
// decodes, else the rejection text.
std::string DecodeTextArgument(std::string_view function, std::string_view args_json,
                               std::string& text);

// Checks that the page passed no arguments to `function`: empty when it is so, else the
// rejection text.
std::string CheckNoArguments(std::string_view function, std::string_view args_json);

// What selectFolder is asked: the dialog's title and the folder to open it at (the field's
// text). Both may be empty; the page may also pass no arguments at all.
struct FolderRequest {
  std::string title;
  std::string start_folder;
};
// Decodes selectFolder's arguments: none, or two strings. Empty when they decode, else the
// rejection text.
std::string DecodeFolderRequest(std::string_view args_json, FolderRequest& request);

// The skipped report of the last run that ended; empty while a run goes on or when it wrote none.
std::string LastSkipReport(ProcessState& state);

// The settings a window opens with: the remembered ones, with the folders given on the command
// line in place of the remembered ones. A missing or unreadable file gives the defaults, with a
// line in the log.
WindowSettings StartSettings(const WindowStart& start);

// The values the page starts with, as the JSON object it reads from window.marlinStart: the
// settings and the program's version.
std::string StartValuesJson(const WindowSettings& settings);

}  // namespace marlin

#endif  // MARLIN_APP_BINDINGS_H_
