#include "base/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace marlin {

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Result<Subprocess> Subprocess::Spawn(const std::string& program,
                                     const std::vector<std::string>& args, int stdout_fd,
                                     const std::vector<std::string>& drop_env) {
  IgnoreSigpipe();
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::Wrap("pipe", Error::FromErrno(errno));
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return Error::Wrap("pipe", Error::FromErrno(e));
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const std::string& d : drop_env) dropped |= name == d;
    if (!dropped) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps exactly fds 0, 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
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
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(err[0]);
    return Error::Wrap("fork/exec " + program, Error::FromErrno(rc));
  }

  Subprocess p;
  p.pid_ = pid;
  p.stdin_fd_ = in[1];
  const int err_fd = err[0];
  std::string* sink = p.stderr_text_.get();
  p.stderr_reader_ = std::thread([err_fd, sink] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sink->append(buf, static_cast<size_t>(n));
    }
    ::close(err_fd);
  });
  return p;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(other.pid_),
      stdin_fd_(other.stdin_fd_),
      stderr_reader_(std::move(other.stderr_reader_)),
      stderr_text_(std::move(other.stderr_text_)) {
  other.pid_ = -1;
  other.stdin_fd_ = -1;
  other.stderr_text_ = std::make_unique<std::string>();
}

Subprocess::~Subprocess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);  // the child's whole process group
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

Status Subprocess::CloseStdin() {
  if (stdin_fd_ < 0) return OkStatus();
  const int fd = stdin_fd_;
  stdin_fd_ = -1;
  if (::close(fd) != 0) return Error::FromErrno(errno);
  return OkStatus();
}

void Subprocess::Kill(int sig) {
  if (pid_ > 0) ::kill(-pid_, sig);  // the child's whole process group
}

Status Subprocess::Wait() {
  (void)CloseStdin();
  if (pid_ <= 0) return Error("wait: no child process");
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  const int wait_errno = errno;
  pid_ = -1;
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (r < 0) return Error::Wrap("wait", Error::FromErrno(wait_errno));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return OkStatus();
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return Error("wait: unexpected status " + std::to_string(status));
}

}  // namespace marlin
