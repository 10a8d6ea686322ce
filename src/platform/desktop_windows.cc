// The desktop around a browser-shown window on Windows: Microsoft Edge or Google Chrome for the
// window, the system's folder picker (IFileOpenDialog), the shell for opening files and folders,
// and the clipboard.
#include "platform/windows_util.h"
// After <windows.h>, which they need.
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/system.h"

namespace marlin {
namespace {

// The system's text for the Win32 error or HRESULT `code`, without its closing full stop.
std::string SystemText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = windows::Narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    text = std::string("error ") + hex;
  }
  return text;
}

// A path from the program ('/' or '\' between its elements, UTF-8) as the shell takes it:
// absolute, with '\' between its elements and without the "\\?\" prefix, which the shell does not
// understand. Empty when it is not a path.
std::wstring ShellPath(const std::string& path) {
  std::wstring long_path;
  if (windows::LongPath(path, long_path) != 0) return {};
  if (long_path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + long_path.substr(8);
  if (long_path.starts_with(L"\\\\?\\")) return long_path.substr(4);
  return long_path;
}

// A path the shell gave (it may be in the long form) as the program writes paths.
std::string FromShellPath(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return "//" + windows::ProgramPath(path.substr(8));
  if (path.starts_with(L"\\\\?\\")) return windows::ProgramPath(path.substr(4));
  return windows::ProgramPath(path);
}

bool IsFileAt(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsFolderAt(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// COM on the calling thread for as long as it lives, in a single-threaded apartment, as the
// shell's dialogs want it. A thread already in the multithreaded apartment stays there (the
// shell copes, more slowly); the apartment is left only when it was entered here.
class ComApartment {
 public:
  ComApartment()
      : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  // Whether COM can be used on this thread; result() says why not.
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// Owns one reference to a COM object.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  // Where a call that hands out a reference puts it.
  void** Put() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
    return reinterpret_cast<void**>(&p_);
  }

 private:
  T* p_ = nullptr;
};

// Appends `arg` to `command_line` so that CommandLineToArgvW, with which the browsers read their
// command lines, gives it back as one argument exactly: in quotes when it holds a space, a tab or
// a quote, its quotes escaped with a backslash, and the backslashes before a quote or the closing
// quote doubled.
void AppendArgument(std::wstring& command_line, const std::wstring& arg) {
  if (!command_line.empty()) command_line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    command_line += arg;
    return;
  }
  command_line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      command_line.append(backslashes * 2 + 1, L'\\');
    } else {
      command_line.append(backslashes, L'\\');
    }
    backslashes = 0;
    command_line += c;
  }
  command_line.append(backslashes * 2, L'\\');
  command_line += L'"';
}

// A browser that can show a page as an application window, and where its installer puts it
// below Program Files or the user's local application data.
struct BrowserKind {
  const wchar_t* program;
  const wchar_t* folder;
};
constexpr BrowserKind kBrowsers[] = {
    {L"msedge.exe", L"Microsoft\\Edge\\Application"},
    {L"chrome.exe", L"Google\\Chrome\\Application"},
};

// The program registered for `program` under the App Paths key of `root`, or empty.
std::wstring RegisteredProgram(HKEY root, const wchar_t* program) {
  const std::wstring key =
      std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + program;
  // REG_SZ only: an REG_EXPAND_SZ value comes back expanded under that type.
  std::wstring value(MAX_PATH, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    const LONG rc =
        RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
    if (rc == ERROR_MORE_DATA) {
      value.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS) return {};
    value.resize(wcsnlen(value.c_str(), value.size()));
    // Installers write the path with or without quotes around it.
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

// Where each browser may be, in the order they are tried: Edge before Chrome, each first where
// App Paths registers it (for this user, then for the machine), then in its install folders.
std::vector<std::wstring> BrowserCandidates() {
  std::vector<std::wstring> candidates;
  for (const BrowserKind& kind : kBrowsers) {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      std::wstring registered = RegisteredProgram(root, kind.program);
      if (!registered.empty()) candidates.push_back(std::move(registered));
    }
    for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
      std::wstring folder = windows::EnvironmentValue(base);
      if (folder.empty()) continue;
      if (folder.back() != L'\\') folder += L'\\';
      candidates.push_back(folder + kind.folder + L"\\" + kind.program);
    }
  }
  // A path set by hand may have '/' between its elements.
  for (std::wstring& candidate : candidates) {
    std::replace(candidate.begin(), candidate.end(), L'/', L'\\');
  }
  return candidates;
}

// Starts `program` with `args` after its name, not waited for, with none of this program's
// handles and without a console: a console program started from the window would get one of its
// own on the screen. Returns 0 or the Win32 error.
DWORD StartDetached(const std::wstring& program, const std::vector<std::wstring>& args) {
  // The program's name is read up to its closing quote, without escapes; a path holds no quote.
  std::wstring command_line = L"\"" + program + L"\"";
  for (const std::wstring& arg : args) AppendArgument(command_line, arg);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                      &process)) {
    return GetLastError();
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}

// Opens `target` (a URL or a path) with the shell's "open", which runs the program the user chose
// for it: the default browser for a URL, Explorer for a folder. Returns 0 or the Win32 error.
DWORD ShellOpen(const std::wstring& target) {
  ComApartment com;  // the shell's handlers may be COM objects
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  // Done when this returns (the thread may end soon after), and failures reported here rather
  // than in a message box.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return 0;
  const DWORD err = GetLastError();
  return err != 0 ? err : ERROR_NO_ASSOCIATION;
}

// `text` with each lone "\n" made "\r\n", the line end Windows programs look for in pasted text.
std::wstring WithWindowsLineEnds(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
    out += text[i];
  }
  return out;
}

}  // namespace

std::string DisplayProblem() { return {}; }

Result<BrowserLaunch> OpenAppWindow(const std::string& url, const std::string& profile_dir,
                                    int width, int height) {
  std::wstring wide_url, profile;
  if (!windows::Widen(url, wide_url)) return Error("the window's address is not valid UTF-8");
  if (!windows::Widen(profile_dir, profile)) {
    return Error("the browser profile's folder is not valid UTF-8");
  }
  std::replace(profile.begin(), profile.end(), L'/', L'\\');
  const std::vector<std::wstring> args = {
      L"--app=" + wide_url,
      L"--window-size=" + std::to_wstring(width) + L"," + std::to_wstring(height),
      L"--user-data-dir=" + profile,
      L"--no-first-run",
      L"--no-default-browser-check",
  };
  std::string failures;
  for (const std::wstring& browser : BrowserCandidates()) {
    // Without a profile of its own the browser would take the user's.
    if (profile.empty()) break;
    if (!IsFileAt(browser)) continue;
    const DWORD err = StartDetached(browser, args);
    if (err == 0) return BrowserLaunch{windows::ProgramPath(browser), /*app_window=*/true};
    failures += "; cannot start " + windows::ProgramPath(browser) + ": " + SystemText(err);
  }
  const DWORD err = ShellOpen(wide_url);
  if (err == 0) return BrowserLaunch{"the default browser", /*app_window=*/false};
  return Error("no browser could be started" + failures +
               "; the default browser: " + SystemText(err));
}

std::string BrowserProfileFolder() {
  const std::wstring local = windows::EnvironmentValue(L"LOCALAPPDATA");
  std::string base;
  if (!local.empty()) {
    base = windows::ProgramPath(local);
  } else {
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    base = home + "/AppData/Local";
  }
  if (base.back() == '/') base.pop_back();
  return base + "/marlin-bundler/browser";
}

Result<std::optional<std::string>> PickFolder(const std::string& title,
                                              const std::string& start_folder) {
  // The calling thread is a worker of the page's server: COM is entered here and left again.
  ComApartment com;
  if (!com.usable()) {
    return Error("cannot show the folder picker: " + SystemText(static_cast<DWORD>(com.result())));
  }
  ComRef<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, dialog.Put());
  FILEOPENDIALOGOPTIONS options = 0;
  if (SUCCEEDED(hr)) hr = dialog->GetOptions(&options);
  if (SUCCEEDED(hr)) {
    hr = dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  }
  std::wstring wide_title;
  if (SUCCEEDED(hr) && windows::Widen(title, wide_title)) hr = dialog->SetTitle(wide_title.c_str());
  if (FAILED(hr)) {
    return Error("cannot show the folder picker: " + SystemText(static_cast<DWORD>(hr)));
  }
  const std::wstring start = start_folder.empty() ? std::wstring() : ShellPath(start_folder);
  if (!start.empty() && IsFolderAt(start)) {
    ComRef<IShellItem> folder;
    // A start folder the shell cannot parse leaves the dialog where it would open anyway.
    if (SUCCEEDED(
            SHCreateItemFromParsingName(start.c_str(), nullptr, IID_IShellItem, folder.Put()))) {
      dialog->SetFolder(folder.get());
    }
  }
  // Owned by the window the user just clicked in (the browser's), so that the dialog comes up in
  // front of it and keeps it waiting.
  hr = dialog->Show(GetForegroundWindow());
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::string>();
  if (FAILED(hr)) {
    return Error("the folder picker failed: " + SystemText(static_cast<DWORD>(hr)));
  }
  ComRef<IShellItem> chosen;
  hr = dialog->GetResult(reinterpret_cast<IShellItem**>(chosen.Put()));
  wchar_t* path = nullptr;
  if (SUCCEEDED(hr)) hr = chosen->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) {
    return Error("the folder picker gave no folder: " + SystemText(static_cast<DWORD>(hr)));
  }
  std::string result = FromShellPath(path);
  CoTaskMemFree(path);
  return std::optional<std::string>(std::move(result));
}

std::string OpenWithDesktop(const std::string& path) {
  const std::wstring target = ShellPath(path);
  if (target.empty()) return "cannot open " + path + ": not a valid path";
  const DWORD err = ShellOpen(target);
  if (err == 0) return {};
  return "cannot open " + path + ": " + SystemText(err);
}

std::string CopyTextToClipboard(const std::string& text) {
  std::wstring wide;
  if (!windows::Widen(text, wide)) return "cannot copy the text: it is not valid UTF-8";
  wide = WithWindowsLineEnds(wide);
  // The clipboard's owner: a window that receives no messages, made for the purpose. With no
  // owner, EmptyClipboard leaves the clipboard to nobody, and SetClipboardData may then fail.
  const HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
  // Another program may hold the clipboard open for a moment.
  bool opened = false;
  DWORD err = 0;
  for (int tries = 0; tries < 10 && !opened; ++tries) {
    opened = OpenClipboard(owner) != 0;
    if (!opened) {
      err = GetLastError();
      Sleep(20);
    }
  }
  std::string failure;
  if (!opened) {
    failure = "cannot open the clipboard: " + SystemText(err);
  } else {
    const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = EmptyClipboard() ? GlobalAlloc(GMEM_MOVEABLE, bytes) : nullptr;
    void* data = memory != nullptr ? GlobalLock(memory) : nullptr;
    if (data == nullptr) {
      failure = "cannot copy the text: " + SystemText(GetLastError());
      if (memory != nullptr) GlobalFree(memory);
    } else {
      std::memcpy(data, wide.c_str(), bytes);
      GlobalUnlock(memory);
      // Once set, the memory is the clipboard's.
      if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
        failure = "cannot copy the text: " + SystemText(GetLastError());
        GlobalFree(memory);
      }
    }
    CloseClipboard();
  }
  if (owner != nullptr) DestroyWindow(owner);
  return failure;
}

}  // namespace marlin
