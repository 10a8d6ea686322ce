// A child process started with posix_spawn from an argument vector (never through a shell). Its
// standard input is a pipe whose writing end the parent keeps, its standard output an open file
// of the caller's, and its standard error is drained into memory by a thread of its own, so a
// child that writes a lot there never stalls. Every descriptor the parent opens is close-on-exec,
// so parallel children never inherit each other's pipes.
#ifndef MARLIN_BASE_SUBPROCESS_H_
#define MARLIN_BASE_SUBPROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace marlin {

class Subprocess {
 public:
  // Starts `program` (a path) with `args` (argv[1..]); the child's stdout is `stdout_fd`. The
  // child gets our environment without the variables named in `drop_env`. Errors: "pipe: ..."
  // when a pipe cannot be made, "fork/exec <program>: ..." when it cannot be started.
  static Result<Subprocess> Spawn(const std::string& program, const std::vector<std::string>& args,
                                  int stdout_fd, const std::vector<std::string>& drop_env = {});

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

  // Waits for the child to exit and for its stderr to be drained. Errors: "exit status N",
  // "signal: <name>", or the wait error.
  Status Wait();

  // The child's standard error, complete once Wait has returned.
  const std::string& stderr_text() const { return *stderr_text_; }

 private:
  Subprocess() = default;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread stderr_reader_;
  // On the heap so that moving the Subprocess does not move the buffer the drain thread fills;
  // written by stderr_reader_ until it is joined.
  std::unique_ptr<std::string> stderr_text_ = std::make_unique<std::string>();
};

// Makes writes to a pipe whose reader has gone fail with EPIPE instead of killing the process.
// Idempotent; safe to call from several threads.
void IgnoreSigpipe();

}  // namespace marlin

#endif  // MARLIN_BASE_SUBPROCESS_H_
