// The desktop around a browser-shown window on POSIX systems: Chromium or Google Chrome for the
// window, zenity or kdialog for the folder picker, xdg-open for the file manager. Each is looked
// up in PATH and started from an argument vector with posix_spawn, never through a shell: URLs
// and paths come from outside and are passed exactly as they are.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/system.h"

extern char** environ;

namespace marlin {
namespace {

// The executable file `name` in a folder of PATH, or empty. Relative folders in PATH are passed
// over: a browser found through the working folder is not one the user installed.
std::string FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  const std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string_view::npos) end = folders.size();
    const std::string_view folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate(folder);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Where a child's standard output and error go: to the descriptor given, or to /dev/null (-1).
struct ChildOutput {
  int out = -1;
  int err = -1;
};

// Starts `program` (a full path) with `args` after its name; standard input is /dev/null. The
// child starts with no signal blocked or ignored, whatever this program does with its own (it
// ignores SIGPIPE, and its threads block the signals one of them waits for). With `new_session`
// it runs in a session of its own, so that a Ctrl-C or a hang-up of this program's terminal does
// not reach it. Returns its process id.
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                    const ChildOutput& output, bool new_session) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return SystemError("cannot start " + program, rc);
  }
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return SystemError("cannot start " + program, rc);
  }
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::array<std::pair<int, int>, 2> outputs = {{{1, output.out}, {2, output.err}}};
  for (const auto& [target, fd] : outputs) {
    if (rc != 0) break;
    rc = fd >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, fd, target)
                 : ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return SystemError("cannot start " + program, rc);
  return pid;
}

// A child's standard output and error, as this program reads them (closed: no longer read).
using ChildPipes = std::array<ScopedFd, 2>;
using Clock = std::chrono::steady_clock;

// Reads `pipes` into `into` (a null string: what comes is dropped) until every writer has
// closed them or `deadline` passes. False when the deadline passed first.
bool ReadOutputs(ChildPipes& pipes, const std::array<std::string*, 2>& into,
                 Clock::time_point deadline) {
  while (pipes[0].valid() || pipes[1].valid()) {
    std::array<pollfd, 2> polls = {{{pipes[0].get(), POLLIN, 0}, {pipes[1].get(), POLLIN, 0}}};
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const int n = ::poll(polls.data(), polls.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Cannot wait for these descriptors (nothing else makes poll fail here): they are
      // given up, and the child is left to what its writes to them do.
      pipes = {};
      return true;
    }
    if (n == 0) return false;
    for (size_t i = 0; i < 2; ++i) {
      if (polls[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(pipes[i].get(), buf, sizeof buf);
      if (got > 0) {
        if (into[i] != nullptr) into[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipes[i] = ScopedFd();
      }
    }
  }
  return true;
}

// Waits for the child `pid`; -1 when it cannot be waited for.
int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Leaves the child `pid` to a thread of its own that reads `pipes` (its output, when this
// program has it) to the end and waits for it, so that it neither stalls on a full pipe nor stays
// behind as a zombie once it exits. The thread is not joined: the child may well outlive this
// program (a browser does), and a waitpid on one process id takes nothing from the program's
// other waits.
void LeaveRunning(pid_t pid, ChildPipes pipes = {}) {
  try {
    std::thread([pid, pipes = std::move(pipes)]() mutable {
      ReadOutputs(pipes, {nullptr, nullptr}, Clock::time_point::max());
      WaitFor(pid);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child stays a zombie once it exits, until this program ends.
  }
}

// "exit status N" or "killed by signal N", from a wait status.
std::string StatusText(int status) {
  if (status == -1) return "cannot be waited for";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The last non-empty line of `text`, which a failing program's error output usually ends with.
std::string_view LastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const size_t nl = text.find_last_of('\n');
  return nl == std::string_view::npos ? text : text.substr(nl + 1);
}

// What a program run to its end printed, and how it ended.
struct ChildRun {
  int status = 0;     // its wait status, -1 when it could not be waited for
  bool ended = true;  // false: still running when the time given ran out (and left running)
  std::string out;
  std::string err;

  bool Exited(int code) const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs `program` with `args`, reading its standard output and error, until it exits. With a
// `limit`, a program still running after it is left to run on its own (`ended` false): its
// output is read to the end and its exit waited for by LeaveRunning.
Result<ChildRun> RunToEnd(const std::string& program, const std::vector<std::string>& args,
                          bool new_session,
                          std::chrono::milliseconds limit = std::chrono::milliseconds::max()) {
  ChildPipes read_ends, write_ends;
  for (size_t i = 0; i < 2; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return SystemError("pipe", errno);
    read_ends[i] = ScopedFd(fds[0]);
    write_ends[i] = ScopedFd(fds[1]);
  }
  auto pid = Spawn(program, args, {write_ends[0].get(), write_ends[1].get()}, new_session);
  if (!pid.ok()) return pid.error();
  write_ends = {};

  ChildRun run;
  const Clock::time_point deadline =
      limit == std::chrono::milliseconds::max() ? Clock::time_point::max() : Clock::now() + limit;
  if (!ReadOutputs(read_ends, {&run.out, &run.err}, deadline)) {
    // Whatever it started may hold its output open as well: that is read on by the thread that
    // waits for it.
    LeaveRunning(*pid, std::move(read_ends));
    run.ended = false;
    return run;
  }
  // Its output is closed, so it has most likely exited; one that closed its output and went on
  // is waited for within what is left of the limit.
  if (deadline == Clock::time_point::max()) {
    run.status = WaitFor(*pid);
    return run;
  }
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      run.status = status;
      return run;
    }
    if (r < 0 && errno != EINTR) {
      run.status = -1;
      return run;
    }
    if (Clock::now() >= deadline) {
      LeaveRunning(*pid);
      run.ended = false;
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// How long xdg-open has to report how the opening went. On a desktop it hands the path over
// (gio open, kde-open) and exits at once; without one it may run the file manager in its own
// place until that is closed, and it is then taken as started.
constexpr std::chrono::milliseconds kOpenerLimit(3000);

}  // namespace

std::string DisplayProblem() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return {};
  }
  return "no display is available (is DISPLAY set?)";
}

Result<BrowserLaunch> OpenAppWindow(const std::string& url, const std::string& profile_dir,
                                    int width, int height) {
  std::vector<std::string> args = {
      "--app=" + url,
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--user-data-dir=" + profile_dir,
      "--no-first-run",
      "--no-default-browser-check",
  };
  // Chromium refuses to run as root unless its sandbox is turned off.
  if (::geteuid() == 0) args.push_back("--no-sandbox");

  std::string failures;
  for (const char* name :
       {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    // Without a profile of its own the browser would take the user's.
    if (profile_dir.empty()) break;
    const std::string browser = FindProgram(name);
    if (browser.empty()) continue;
    auto pid = Spawn(browser, args, {}, /*new_session=*/true);
    if (pid.ok()) {
      LeaveRunning(*pid);
      return BrowserLaunch{browser, /*app_window=*/true};
    }
    failures += "; " + pid.error().message();
  }
  const std::string opener = FindProgram("xdg-open");
  if (!opener.empty()) {
    auto pid = Spawn(opener, {url}, {}, /*new_session=*/true);
    if (pid.ok()) {
      LeaveRunning(*pid);
      return BrowserLaunch{"the default browser", /*app_window=*/false};
    }
    failures += "; " + pid.error().message();
  }
  if (!failures.empty()) return Error("no browser could be started" + failures);
  return Error(
      "no browser to show the window in: neither Chromium, Google Chrome nor xdg-open is in PATH");
}

std::string BrowserProfileFolder() {
  std::string cache;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else {
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    cache = home + "/.cache";
  }
  return cache + "/marlin-bundler/browser";
}

Result<std::optional<std::string>> PickFolder(const std::string& title,
                                              const std::string& start_folder) {
  std::string start;
  if (!start_folder.empty()) {
    const auto info = StatPath(start_folder);
    if (info.ok() && info->kind == FileKind::kDirectory) {
      start = start_folder;
      // Made absolute: a relative one could begin with '-' and be read as an option.
      if (start.front() != '/') {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(ToFsPath(start), ec);
        start = ec ? "./" + start : FromFsPath(absolute);
      }
    }
  }
  std::string program = FindProgram("zenity");
  std::vector<std::string> args;
  if (!program.empty()) {
    args = {"--file-selection", "--directory", "--title=" + title};
    // The trailing '/' opens the picker inside the folder rather than at it.
    if (!start.empty()) args.push_back("--filename=" + start + (start.back() == '/' ? "" : "/"));
  } else if (program = FindProgram("kdialog"); !program.empty()) {
    args = {"--getexistingdirectory"};
    if (!start.empty()) args.push_back(start);
    args.insert(args.end(), {"--title", title});
  } else {
    return Error("no folder picker is installed (zenity or kdialog): type the folder's path");
  }

  auto run = RunToEnd(program, args, /*new_session=*/false);
  if (!run.ok()) return Error::Wrap("cannot show the folder picker", run.error());
  // Both exit with 1 when the user cancels.
  if (run->Exited(1)) return std::optional<std::string>();
  if (!run->Exited(0)) {
    std::string text = "the folder picker " + program + " failed (" + StatusText(run->status) + ")";
    const std::string_view detail = LastLine(run->err);
    if (!detail.empty()) text += ": " + std::string(detail);
    return Error(text);
  }
  std::string_view chosen = run->out;
  if (chosen.ends_with('\n')) chosen.remove_suffix(1);
  if (chosen.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(chosen));
}

std::string OpenWithDesktop(const std::string& path) {
  const std::string opener = FindProgram("xdg-open");
  if (opener.empty()) return "cannot open " + path + ": xdg-open is not in PATH";
  // In a session of its own: the file manager it may start stays open when this program ends.
  auto run = RunToEnd(opener, {path}, /*new_session=*/true, kOpenerLimit);
  if (!run.ok()) return "cannot open " + path + ": " + run.error().message();
  if (!run->ended || run->Exited(0)) return {};
  std::string text = "cannot open " + path + ": xdg-open failed (" + StatusText(run->status) + ")";
  const std::string_view detail = LastLine(run->err);
  if (!detail.empty()) text += ": " + std::string(detail);
  return text;
}

std::string CopyTextToClipboard(const std::string&) {
  return "the program does not reach the clipboard here: the browser copies the text itself";
}

}  // namespace marlin
