// A browser for the desktop tests on Windows: it appends the command line it was started with
// (as the system has it, in UTF-8, on one line) to the file that MARLIN_STAND_IN_LOG names, and
// exits. A test places it where the desktop layer looks for Edge or Chrome, or makes it the
// program that opens a kind of file, and reads back exactly what reached it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

int main() {
  std::wstring log(32768, L'\0');
  const DWORD n =
      GetEnvironmentVariableW(L"MARLIN_STAND_IN_LOG", log.data(), static_cast<DWORD>(log.size()));
  if (n == 0 || n >= log.size()) return 2;
  log.resize(n);

  const wchar_t* command_line = GetCommandLineW();
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, command_line, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return 3;
  std::string line(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, command_line, -1, line.data(), bytes, nullptr, nullptr);
  line.back() = '\n';  // in place of the terminating NUL

  // One write at the end of the file: runs that overlap do not mix their lines.
  const HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
      written == line.size();
  return CloseHandle(file) && ok ? 0 : 5;
}
