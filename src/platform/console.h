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

// For the window program on Windows (built for the GUI subsystem, which Windows starts without a
// console): when it was started from a console (cmd.exe, PowerShell), attaches to that console
// and points standard output and standard error at it, except those already redirected to a file
// or a pipe, so that the messages of a run started there with options are seen. Best effort: the
// shell does not wait for a GUI-subsystem program, so its prompt comes back at once and the
// program's lines appear after it; scripts use the console program. Call it first, before
// PrepareConsole and before anything is written. Nothing on POSIX, nor when there is no parent
// console.
void AttachParentConsole();

// On Windows, when this process is the only one on its console (the console program was started
// by a double-click in Explorer, and Windows made a console window for it alone), frees that
// console, so that its window goes away once the program's own window is open; standard output
// and standard error then go nowhere. Does nothing when the console is shared (a shell started
// the program: it keeps its console), and nothing on POSIX. Returns whether the console was freed.
bool DetachLoneConsole();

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
