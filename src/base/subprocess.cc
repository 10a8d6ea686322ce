/*
 * Runs a child process and collects its exit status and stderr text. Spawn returns an object
 * owning the pid, the writing end of the stdin pipe and the in-memory stderr file; callers write
 * through stdin_fd(), and Wait then closes the pipe, reaps the child and reads the file. Each of
 * the three is set to -1 once given up, and that value tells the other methods and the destructor
 * what is left to release.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

extern char** environ;

namespace marlin {

void IgnoreSigpipe() {
  static std::once_flag once;
  // The setting is process-wide. Because of call_once, a SIGPIPE handler installed after the first
  // call is not replaced by a later Spawn.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Result<Subprocess> Subprocess::Spawn(const std::string& program,
                                     const std::vector<std::string>& args, int stdout_fd,
                                     const std::vector<std::string>& drop_env,
                                     const std::vector<std::string>& set_env) {
  IgnoreSigpipe();
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::Wrap("pipe", Error::FromErrno(errno));
  const int err_fd = ::memfd_create("child-stderr", MFD_CLOEXEC);
  if (err_fd < 0) {
    // Saved first, as the close calls may overwrite errno.
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return Error::Wrap("memfd_create", Error::FromErrno(e));
  }

  // argv and envp only borrow the strings' buffers, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // "PATH=/bin" gives "PATH"; an entry without '=' gives the whole entry, since substr clamps
  // npos.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = name_of(*e);
    bool dropped = false;
    for (const std::string& d : drop_env) dropped |= name == d;
    for (const std::string& s : set_env) dropped |= name == name_of(s);
    if (!dropped) envp.push_back(*e);
  }
  for (const std::string& s : set_env) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps exactly fds 0, 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // File actions run in the order added, so fd 0 is already the pipe here: stdout_fd must be a
  // descriptor other than 0.
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets the default SIGPIPE handling and an empty signal mask, whatever ours are.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // A process group of its own: a Ctrl-C at the terminal reaches only us, and we end the child
  // in order instead of it dying under a half-written bundle.
  posix_spawnattr_setpgroup(&attr, 0);
  // An attribute set above has no effect without its flag. Group 0 makes the child's own pid the
  // group id, which kill(-pid_) relies on.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  // Released on success and failure alike. A reading end left open in the parent would keep writes
  // to a dead child from failing with EPIPE.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(err_fd);
    return Error::Wrap("fork/exec " + program, Error::FromErrno(rc));
  }

  Subprocess p;
  p.pid_ = pid;
  p.stdin_fd_ = in[1];
  p.stderr_fd_ = err_fd;
  return p;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(other.pid_),
      stdin_fd_(other.stdin_fd_),
      stderr_fd_(other.stderr_fd_),
      stderr_text_(std::move(other.stderr_text_)) {
  // Leaves `other` owning nothing, so its destructor neither kills the child nor closes the
  // descriptors.
  other.pid_ = -1;
  other.stdin_fd_ = -1;
  other.stderr_fd_ = -1;
}

Subprocess::~Subprocess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);  // the child's whole process group
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

Status Subprocess::CloseStdin() {
  if (stdin_fd_ < 0) return OkStatus();
  const int fd = stdin_fd_;
  // Cleared before the close, so a failed close is not repeated on a number that may by then
  // belong to another file.
  stdin_fd_ = -1;
  if (::close(fd) != 0) return Error::FromErrno(errno);
  return OkStatus();
}

void Subprocess::Kill(int sig) {
  // Without the guard, a pid_ of -1 would turn into kill(1, sig), aimed at process 1.
  if (pid_ > 0) ::kill(-pid_, sig);  // the child's whole process group
}

void Subprocess::ReadStderr() {
  if (stderr_fd_ < 0) return;
  // Whatever the child (or anything it started) wrote to fd 2 so far; read by offset, since the
  // file position is shared with the writers.
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(stderr_fd_, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop the loop; text read so far is kept.
    if (n <= 0) break;
    stderr_text_.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  ::close(stderr_fd_);
  stderr_fd_ = -1;
}

// Stdin is closed first because a child that reads to the end of its input, such as `cat`, would
// otherwise never exit.
Status Subprocess::Wait() {
  (void)CloseStdin();
  if (pid_ <= 0) return Error("wait: no child process");
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  const int wait_errno = errno;
  // Once reaped, the pid may be reused, so Kill and the destructor must not signal it. Stderr is
  // read before the status is judged, so failing children have their text too.
  pid_ = -1;
  ReadStderr();
  if (r < 0) return Error::Wrap("wait", Error::FromErrno(wait_errno));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return OkStatus();
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return Error("wait: unexpected status " + std::to_string(status));
}

}  // namespace marlin
