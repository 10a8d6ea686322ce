// A child process started with posix_spawn from an argument vector (never through a shell). Its
// standard input is a pipe whose writing end the parent keeps, its standard output an open file
// of the caller's, and its standard error an anonymous in-memory file that is read back once the
// child has exited: a child that writes a lot there never stalls, and no thread is started per
// child. Every descriptor the parent opens is close-on-exec, so parallel children never inherit
// each other's pipes.
#ifndef MARLIN_BASE_SUBPROCESS_H_
#define MARLIN_BASE_SUBPROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace marlin {

class Subprocess {
 public:
  // Starts `program` (a path) with `args` (argv[1..]); the child's stdout is `stdout_fd`. The
  // child gets our environment without the variables named in `drop_env`, and with each
  // "NAME=value" of `set_env` in place of any variable of that name. Errors: "pipe: ..." when the
  // stdin pipe cannot be made, "memfd_create: ..." when the stderr file cannot, "fork/exec
  // <program>: ..." when the child cannot be started.
  static Result<Subprocess> Spawn(const std::string& program, const std::vector<std::string>& args,
                                  int stdout_fd, const std::vector<std::string>& drop_env = {},
                                  const std::vector<std::string>& set_env = {});

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  Subprocess(const Subprocess&) = delete;
  ~Subprocess();  // a child never waited for is killed and reaped

  // The writing end of the child's stdin, or -1 once closed.
  int stdin_fd() const { return stdin_fd_; }
  // Closes the writing end of stdin, so the child sees the end of its input.
  Status CloseStdin();

  // Sends `sig` to the child (and anything it started) if it has not been waited for.
  void Kill(int sig);

  // Waits for the child to exit and reads what it wrote to stderr. Errors: "exit status N",
  // "signal: <name>", or the wait error.
  Status Wait();

  // The child's standard error, complete once Wait has returned.
  const std::string& stderr_text() const { return stderr_text_; }

 private:
  Subprocess() = default;
  void ReadStderr();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stderr_fd_ = -1;  // the in-memory file the child's fd 2 refers to
  std::string stderr_text_;
};

// Makes writes to a pipe whose reader has gone fail with EPIPE instead of killing the process.
// Idempotent; safe to call from several threads.
void IgnoreSigpipe();

}  // namespace marlin

#endif  // MARLIN_BASE_SUBPROCESS_H_
