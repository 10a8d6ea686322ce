// The terminal and the stop signals on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/threads.h"
#include "platform/console.h"

namespace marlin {

void PrepareConsole() {}

// A POSIX program has the terminal it was started from, or none, and no console window of its own.
void AttachParentConsole() {}
bool DetachLoneConsole() { return false; }

bool IsTerminal(int fd) { return ::isatty(fd) != 0; }

bool OutputsShareATerminal() {
  if (!IsTerminal(STDOUT_FILENO) || !IsTerminal(STDERR_FILENO)) return false;
  struct stat out, err;
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
         out.st_rdev == err.st_rdev;
}

int TerminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
}

namespace {

// The write end of the pipe that the signal handler writes to (-1 while none is installed).
std::atomic<int> g_stop_pipe_write{-1};

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  const int fd = g_stop_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

// A handler writes one byte into a pipe and one waiting thread turns it into the request, so the
// handler does nothing but a write. A handler (rather than blocking the signals and waiting for
// them) also catches a signal that the kernel gives to a thread this program did not start, such
// as one a library starts before main, and works when the signals were ignored, as in a
// background job. The run's own threads block the signals, so their system calls are not
// interrupted.
struct StopOnSignals::State {
  explicit State(std::function<void()> on_stop) : on_stop(std::move(on_stop)) {}

  void Start() {
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe[0] = pipe[1] = -1;
      return;  // no orderly stop; the signals keep their usual effect
    }
    if (::pipe2(quit, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::close(pipe[0]);
      ::close(pipe[1]);
      pipe[0] = pipe[1] = -1;
      return;
    }
    g_stop_pipe_write.store(pipe[1]);
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &old_int);
    ::sigaction(SIGTERM, &action, &old_term);
    ::sigaction(SIGHUP, &action, &old_hup);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Threads started from here on inherit the blocked mask; the waiter unblocks it for itself.
    pthread_sigmask(SIG_BLOCK, &set, &old_mask);
    // The waiter sleeps until a signal's byte arrives or the run ends (a byte on `quit`).
    waiter = TryStartThread([this, set] {
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      struct pollfd pfds[2] = {{pipe[0], POLLIN, 0}, {quit[0], POLLIN, 0}};
      for (;;) {
        if (::poll(pfds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (pfds[0].revents != 0) {
          if (on_stop) on_stop();
          source.request_stop();
          return;
        }
        if (pfds[1].revents != 0) return;
      }
    });
    if (!waiter.joinable()) Restore();  // no thread to spare: the signals keep their usual effect
  }

  void Stop() {
    if (pipe[0] < 0) return;
    const char byte = 1;
    (void)!::write(quit[1], &byte, 1);
    waiter.join();
    Restore();
  }

  // Puts the signals' handlers and mask back as they were and closes the pipes.
  void Restore() {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    g_stop_pipe_write.store(-1);
    ::close(pipe[0]);
    ::close(pipe[1]);
    ::close(quit[0]);
    ::close(quit[1]);
    pipe[0] = pipe[1] = quit[0] = quit[1] = -1;
  }

  std::function<void()> on_stop;
  int pipe[2] = {-1, -1};
  int quit[2] = {-1, -1};
  struct sigaction old_int = {};
  struct sigaction old_term = {};
  struct sigaction old_hup = {};
  sigset_t old_mask;
  std::stop_source source;
  std::jthread waiter;
};

StopOnSignals::StopOnSignals(std::function<void()> on_stop)
    : state_(std::make_unique<State>(std::move(on_stop))) {
  state_->Start();
}

StopOnSignals::~StopOnSignals() { state_->Stop(); }

std::stop_token StopOnSignals::token() const { return state_->source.get_token(); }

}  // namespace marlin
