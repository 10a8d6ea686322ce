// Runs an external program for a test and captures what it prints: "run this argv, give me its
// standard output, standard error and exit status". The program is started with posix_spawnp from
// an argument vector (never through a shell), so test data in the arguments is passed as it is.
// Standard input is a text, a file (opened directly, or fed through a pipe so that the program
// cannot seek in it), or /dev/null; standard output is captured or sent to a file; the environment
// is ours with the given entries replaced or added. Input and both outputs are handled
// concurrently, so a program that writes a lot before it has read everything never stalls.
//
//   MARLIN_SKIP_WITHOUT_READERS();
//   ToolRun r = RunTool({"python3", "-c", kScript, zip_path});
//   ASSERT_TRUE(r.ok()) << r.Describe();
//
// The readers are Linux programs. The Windows build runs under Wine, where a Windows process
// cannot start them, so there the checks that need them are skipped with
// MARLIN_SKIP_WITHOUT_READERS, placed in the test body after the test's own checks and before the
// first tool: the Linux build reads the same bytes with the real readers, and the parts the
// Windows program writes are compared byte for byte with the Linux program's. RunTool itself
// reports there that it could not start anything, so a check left unmarked fails rather than
// passing unseen.
#ifndef MARLIN_TESTS_RUN_TOOL_H_
#define MARLIN_TESTS_RUN_TOOL_H_

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace marlin::testing {

#ifdef _WIN32
inline constexpr bool kReadersRun = false;
#else
inline constexpr bool kReadersRun = true;
#endif

// Why the checks with the real readers are left out where they cannot run.
inline constexpr char kNoReadersReason[] =
    "the real readers (python3, xz, bsdtar, unzip) are Linux programs that this Windows build "
    "cannot start under Wine; the Linux build reads the same bytes with them, and the Windows "
    "parts are compared with the Linux build's";

// Skips the rest of the test where the real readers cannot run; what the test checked before
// this still counts.
#define MARLIN_SKIP_WITHOUT_READERS()               \
  if (::marlin::testing::kReadersRun) {             \
  } else                                            \
    GTEST_SKIP() << ::marlin::testing::kNoReadersReason

struct ToolRun {
  bool started = false;  // false: the program could not be started (see `spawn_error`)
  std::string spawn_error;
  int exit_code = -1;   // exit status when the program exited, else -1
  int term_signal = 0;  // the signal that ended it, else 0
  std::string out;      // standard output (empty when it went to a file)
  std::string err;      // standard error

  bool ok() const { return started && exit_code == 0; }

  // An account of the run for a failure message.
  std::string Describe() const {
    if (!started) return "could not start: " + spawn_error;
    std::string s = term_signal != 0 ? "killed by signal " + std::to_string(term_signal)
                                     : "exit status " + std::to_string(exit_code);
    return s + "\n--- stdout ---\n" + out.substr(0, 4000) + "\n--- stderr ---\n" +
           err.substr(0, 4000);
  }
};

struct ToolOptions {
  std::optional<std::string> stdin_text;  // written to the program's standard input
  std::string stdin_file;                 // or: this file as standard input
  bool stdin_file_through_pipe = false;   // feed `stdin_file` through a pipe (not seekable)
  std::string stdout_file;                // write standard output here instead of capturing it
  std::vector<std::string> env;           // "NAME=value" entries that replace or extend ours
};

#ifdef _WIN32

// Starts nothing: see the top of this file.
inline ToolRun RunTool(const std::vector<std::string>& argv, const ToolOptions& = {}) {
  ToolRun run;
  run.spawn_error = (argv.empty() ? std::string("a program") : argv[0]) +
                    " not started: the Windows build runs no Linux tools";
  return run;
}

#else

// The environment of this process with `overrides` applied.
inline std::vector<std::string> ToolEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& o : overrides) replaced |= o.compare(0, key.size(), key) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

namespace internal {

// Closes every descriptor it holds when it goes away.
struct FdSet {
  std::vector<int*> fds;
  void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~FdSet() {
    for (int* fd : fds) Close(*fd);
  }
};

}  // namespace internal

// Runs argv[0] (looked up on PATH) with `argv`. Never throws.
inline ToolRun RunTool(const std::vector<std::string>& argv, const ToolOptions& options = {}) {
  ToolRun run;
  if (argv.empty()) {
    run.spawn_error = "empty argument vector";
    return run;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = ToolEnvironment(options.env);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool feed = options.stdin_text.has_value() || options.stdin_file_through_pipe;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int in_file = -1, out_file = -1;
  internal::FdSet fds{{&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0],
                       &err_pipe[1], &in_file, &out_file}};
  auto fail = [&](const std::string& what) {
    run.spawn_error = what + ": " + std::strerror(errno);
    return run;
  };
  if ((options.stdout_file.empty() && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0 || (feed && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    return fail("pipe");
  }
  if (!options.stdin_text) {
    const std::string path = options.stdin_file.empty() ? "/dev/null" : options.stdin_file;
    in_file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_file < 0) return fail("open " + path);
  }
  if (!options.stdout_file.empty()) {
    out_file = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_file < 0) return fail("open " + options.stdout_file);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, feed ? in_pipe[0] : in_file, 0);
  posix_spawn_file_actions_adddup2(&actions, out_file >= 0 ? out_file : out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  fds.Close(in_pipe[0]);
  fds.Close(out_pipe[1]);
  fds.Close(err_pipe[1]);
  fds.Close(out_file);
  if (!feed) fds.Close(in_file);
  if (rc != 0) {
    errno = rc;
    return fail(argv[0]);
  }
  run.started = true;

  // A program that stops reading its input must not kill the test with SIGPIPE.
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);

  // Input still to be written: the text, or the file read a piece at a time.
  std::string pending = options.stdin_text.value_or("");
  size_t pending_done = 0;
  if (in_pipe[1] >= 0) ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  char buf[65536];
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0 || in_pipe[1] >= 0) {
    if (in_pipe[1] >= 0 && pending_done == pending.size()) {
      pending.clear();
      pending_done = 0;
      if (in_file >= 0) {
        pending.resize(1 << 20);
        const ssize_t r = ::read(in_file, pending.data(), pending.size());
        pending.resize(r > 0 ? static_cast<size_t>(r) : 0);
      }
      if (pending.empty()) {
        fds.Close(in_pipe[1]);
        continue;
      }
    }
    pollfd polled[3];
    nfds_t n = 0;
    if (out_pipe[0] >= 0) polled[n++] = {out_pipe[0], POLLIN, 0};
    if (err_pipe[0] >= 0) polled[n++] = {err_pipe[0], POLLIN, 0};
    if (in_pipe[1] >= 0) polled[n++] = {in_pipe[1], POLLOUT, 0};
    if (::poll(polled, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (polled[i].revents == 0) continue;
      if (polled[i].fd == in_pipe[1]) {
        const ssize_t w =
            ::write(in_pipe[1], pending.data() + pending_done, pending.size() - pending_done);
        if (w > 0) pending_done += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) fds.Close(in_pipe[1]);
        continue;
      }
      const ssize_t r = ::read(polled[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const bool is_out = polled[i].fd == out_pipe[0];
      if (r <= 0) {
        fds.Close(is_out ? out_pipe[0] : err_pipe[0]);
        continue;
      }
      (is_out ? run.out : run.err).append(buf, static_cast<size_t>(r));
    }
  }
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.spawn_error = std::string("waitpid: ") + std::strerror(errno);
      return run;
    }
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.term_signal = WTERMSIG(status);
  return run;
}

#endif  // _WIN32

}  // namespace marlin::testing

#endif  // MARLIN_TESTS_RUN_TOOL_H_
