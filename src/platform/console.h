// The terminal or console the program writes to, and the user's request to stop it.
#ifndef MARLIN_PLATFORM_CONSOLE_H_
#define MARLIN_PLATFORM_CONSOLE_H_

#include <functional>
#include <memory>
#include <stop_token>

namespace marlin {

// The descriptors of standard output and standard error.
inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;

// Readies the console for the program's output once, before anything is written: on Windows,
// UTF-8 output and the terminal sequences the status line uses; nothing elsewhere.
void PrepareConsole();

// Whether `fd` is a terminal (a console on Windows).
bool IsTerminal(int fd);

// Whether standard output and standard error are one terminal, so that what goes to both shows
// twice.
bool OutputsShareATerminal();

// The width of the terminal `fd` in columns; 0 when it does not say.
int TerminalColumns(int fd);

// While it lives, turns the user's request to stop into a stop request for the run: SIGINT,
// SIGTERM and SIGHUP (the terminal closed) on POSIX; Ctrl-C, Ctrl-Break, the console closed,
// logoff and shutdown on Windows. `on_stop` is called once, on a thread of its own, just before
// the stop is requested. When the program cannot watch for them, the signals keep their usual
// effect.
class StopOnSignals {
 public:
  explicit StopOnSignals(std::function<void()> on_stop);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  std::stop_token token() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace marlin

#endif  // MARLIN_PLATFORM_CONSOLE_H_
