// The console on Windows: UTF-8 output with the terminal sequences the status line uses, the
// parent's console for the window program, a console window of the program's own let go, and
// Ctrl-C, Ctrl-Break, the console's closing, logoff and shutdown turned into a stop request for
// the run.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "base/threads.h"
#include "platform/console.h"
#include "platform/windows_util.h"

namespace marlin {
namespace {

// The console under `fd`, or nullptr when `fd` is a file, a pipe or nothing.
HANDLE ConsoleOf(int fd) {
  const HANDLE h = windows::HandleOf(fd);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !GetConsoleMode(h, &mode)) return nullptr;
  return h;
}

// What PrepareConsole changed, put back when the program exits: the code page and modes belong
// to the console, which the user's shell goes on using.
UINT g_saved_code_page = 0;
HANDLE g_saved_handles[2] = {nullptr, nullptr};
DWORD g_saved_modes[2] = {0, 0};

void RestoreConsole() {
  if (g_saved_code_page != 0) SetConsoleOutputCP(g_saved_code_page);
  for (int i = 0; i < 2; ++i) {
    if (g_saved_handles[i] != nullptr) SetConsoleMode(g_saved_handles[i], g_saved_modes[i]);
  }
}

}  // namespace

void PrepareConsole() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  const UINT code_page = GetConsoleOutputCP();
  if (code_page != 0 && code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    g_saved_code_page = code_page;
  }
  const int fds[2] = {kStdoutFd, kStderrFd};
  for (int i = 0; i < 2; ++i) {
    // Binary: a "\n" stays one byte, as on POSIX, in a file or a pipe; a console starts a new
    // line at "\n" all the same.
    if (windows::HandleOf(fds[i]) != INVALID_HANDLE_VALUE) (void)_setmode(fds[i], _O_BINARY);
    const HANDLE console = ConsoleOf(fds[i]);
    DWORD mode = 0;
    if (console == nullptr || !GetConsoleMode(console, &mode)) continue;
    const DWORD wanted = mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
    if (wanted != mode && SetConsoleMode(console, wanted)) {
      g_saved_handles[i] = console;
      g_saved_modes[i] = mode;
    }
  }
  if (g_saved_code_page != 0 || g_saved_handles[0] != nullptr || g_saved_handles[1] != nullptr) {
    std::atexit(RestoreConsole);
  }
}

namespace {

// Whether the standard handle `which` leads to a file or a pipe that whoever started the program
// chose (a redirection such as "> out.txt" or "| more").
bool GoesToFileOrPipe(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(h);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

// Points the C runtime's descriptor `fd`, its stream and the standard handle `which` at `device`
// ("CONOUT$", the console's screen, or "NUL"). Read access too: the console's width is read
// through the same handle.
void ReopenStandard(int fd, FILE* stream, DWORD which, const wchar_t* device) {
  const HANDLE h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const int opened = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (opened < 0) {
    CloseHandle(h);
    return;
  }
  if (opened != fd) {
    // A GUI-subsystem program may start without descriptors 1 and 2: _dup2 makes them.
    const int duplicated = _dup2(opened, fd);
    _close(opened);
    if (duplicated != 0) return;
  }
  SetStdHandle(which, windows::HandleOf(fd));
  // The stream writes through its descriptor; one that had failed on the missing handle before
  // starts anew.
  if (_fileno(stream) == fd) {
    clearerr(stream);
  } else {
    (void)_wfreopen(device, L"wb", stream);
  }
}

}  // namespace

void AttachParentConsole() {
  const bool out_redirected = GoesToFileOrPipe(STD_OUTPUT_HANDLE);
  const bool err_redirected = GoesToFileOrPipe(STD_ERROR_HANDLE);
  if (out_redirected && err_redirected) return;
  // Fails when the parent has no console (Explorer, the Start menu): the program then has none.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out_redirected) ReopenStandard(kStdoutFd, stdout, STD_OUTPUT_HANDLE, L"CONOUT$");
  if (!err_redirected) ReopenStandard(kStderrFd, stderr, STD_ERROR_HANDLE, L"CONOUT$");
}

bool DetachLoneConsole() {
  // The console's processes: this one alone when Windows made the console for it; the shell and
  // this one (at least) when it was started from a shell.
  DWORD ids[2] = {0, 0};
  if (GetConsoleProcessList(ids, 2) != 1) return false;
  const bool out_console = ConsoleOf(kStdoutFd) != nullptr;
  const bool err_console = ConsoleOf(kStderrFd) != nullptr;
  std::fflush(stdout);
  std::fflush(stderr);
  if (!FreeConsole()) return false;
  // Nothing to put back at exit: the console is gone.
  g_saved_code_page = 0;
  g_saved_handles[0] = g_saved_handles[1] = nullptr;
  // Writes to the freed console's handles would fail; what is written from now on goes to NUL.
  if (out_console) ReopenStandard(kStdoutFd, stdout, STD_OUTPUT_HANDLE, L"NUL");
  if (err_console) ReopenStandard(kStderrFd, stderr, STD_ERROR_HANDLE, L"NUL");
  return true;
}

bool IsTerminal(int fd) { return ConsoleOf(fd) != nullptr; }

bool OutputsShareATerminal() { return IsTerminal(kStdoutFd) && IsTerminal(kStderrFd); }

int TerminalColumns(int fd) {
  const HANDLE console = ConsoleOf(fd);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (console == nullptr || !GetConsoleScreenBufferInfo(console, &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : 0;
}

// Windows calls the console handler on a thread of its own for each event. For Ctrl-C and
// Ctrl-Break the handler only wakes the waiter and returns: the event is handled, the program goes
// on and stops in order. When the console closes, or the user logs off or the system shuts down,
// Windows ends the process as soon as the handler returns (or when its own limit, 5 seconds by
// default, runs out), so the handler waits for the run to have stopped, which is when the
// StopOnSignals ends, and the run gets to remove its unfinished files. It waits 10 seconds at
// most: past Windows' own limit, so that the run has all the time the system gives it, yet never
// for ever where a system waits for the handler without limit.
namespace {

constexpr DWORD kCloseWaitMs = 10'000;

// Made once and never closed: a handler thread may still hold them after the StopOnSignals that
// installed it is gone.
struct ConsoleEvents {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);      // the user asked to stop
  HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // the run has stopped
};

ConsoleEvents& Events() {
  static ConsoleEvents events;
  return events;
}

std::atomic<bool> g_watching{false};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (!g_watching.load()) return FALSE;
  const ConsoleEvents& events = Events();
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(events.stop);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(events.stop);
      WaitForSingleObject(events.finished, kCloseWaitMs);
      return TRUE;
    default:
      return FALSE;
  }
}

// A program that has user32.dll loaded (the window's folder picker, the clipboard and the shell
// need it) is no console program to Windows at logoff and shutdown: its console handler is not
// called for them. Such a program learns of them as a window does, through WM_QUERYENDSESSION
// and WM_ENDSESSION; a hidden top-level window of the program's own gets them (a message-only
// window would not), and treats them as the console handler treats its events.
constexpr wchar_t kSessionWindowClass[] = L"MarlinBundlerSessionWatch";

LRESULT CALLBACK OnSessionMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const ConsoleEvents& events = Events();
  switch (message) {
    case WM_QUERYENDSESSION:
      if (g_watching.load()) SetEvent(events.stop);
      return TRUE;  // the session may end
    case WM_ENDSESSION:
      if (wparam != FALSE && g_watching.load()) {
        SetEvent(events.stop);
        WaitForSingleObject(events.finished, kCloseWaitMs);
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// Runs the hidden window's messages until it is closed; `made` gets the window (nullptr when it
// could not be made) before the loop starts.
void RunSessionWindow(std::atomic<HWND>& made, HANDLE ready) {
  static const ATOM registered = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = OnSessionMessage;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kSessionWindowClass;
    return RegisterClassW(&window_class);
  }();
  HWND window = nullptr;
  if (registered != 0) {
    window = CreateWindowExW(0, kSessionWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  made.store(window);
  SetEvent(ready);
  if (window == nullptr) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

struct StopOnSignals::State {
  std::stop_source source;
  std::function<void()> on_stop;
  HANDLE quit = nullptr;  // wakes the waiter when the run ends without a stop
  std::jthread waiter;
  bool installed = false;
  // The hidden window that hears of logoff and shutdown, and the thread that runs it.
  std::atomic<HWND> session_window{nullptr};
  std::jthread session_thread;
};

StopOnSignals::StopOnSignals(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.on_stop = std::move(on_stop);
  const ConsoleEvents& events = Events();
  state.quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (events.stop == nullptr || events.finished == nullptr || state.quit == nullptr) return;
  ResetEvent(events.stop);
  ResetEvent(events.finished);
  state.waiter = TryStartThread([&state, stop = events.stop] {
    const HANDLE handles[2] = {stop, state.quit};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) return;
    if (state.on_stop) state.on_stop();
    state.source.request_stop();
  });
  if (!state.waiter.joinable()) return;  // no thread to spare: the events keep their usual effect
  g_watching.store(true);
  if (SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    state.installed = true;
  } else {
    g_watching.store(false);
    SetEvent(state.quit);
    state.waiter.join();
    return;
  }
  if (const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    state.session_thread =
        TryStartThread([&state, ready] { RunSessionWindow(state.session_window, ready); });
    if (state.session_thread.joinable()) WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
  }
}

StopOnSignals::~StopOnSignals() {
  State& state = *state_;
  if (state.installed) {
    g_watching.store(false);
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  }
  if (state.quit != nullptr) {
    SetEvent(state.quit);
    if (state.waiter.joinable()) state.waiter.join();
    CloseHandle(state.quit);
  }
  // The run has stopped: a handler waiting for that lets Windows end the process now.
  if (state.installed) SetEvent(Events().finished);
  if (state.session_thread.joinable()) {
    if (const HWND window = state.session_window.load()) PostMessageW(window, WM_CLOSE, 0, 0);
    state.session_thread.join();
  }
}

std::stop_token StopOnSignals::token() const { return state_->source.get_token(); }

}  // namespace marlin
