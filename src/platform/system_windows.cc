// The machine and the user's folders on Windows.
#include <algorithm>
#include <string>
#include <thread>

#include "platform/system.h"
#include "platform/windows_util.h"
// After windows.h, which it needs.
#include <bcrypt.h>

namespace marlin {

std::wstring windows::EnvironmentValue(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // the size asked for, its terminating NUL included
  }
}

namespace {

// The environment variable `name`, a path, with '/' between its elements, or empty when it is not
// set.
std::string EnvironmentVariable(const wchar_t* name) {
  const std::wstring value = windows::EnvironmentValue(name);
  return value.empty() ? std::string() : windows::ProgramPath(value);
}

}  // namespace

int LogicalProcessors() {
  // All processor groups: on a machine with more than 64 logical processors, the threads a
  // process starts may run on all of them (Windows 11 and Server 2022 spread them by default).
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (n > 0) return static_cast<int>(n);
  const unsigned hc = std::thread::hardware_concurrency();
  return hc == 0 ? 1 : static_cast<int>(hc);
}

uint64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

std::tm LocalTime(std::time_t t) {
  std::tm out = {};
  if (localtime_s(&out, &t) != 0) out = {};
  return out;
}

std::string HomeFolder() {
  std::string home = EnvironmentVariable(L"USERPROFILE");
  if (home.empty()) {
    const std::string drive = EnvironmentVariable(L"HOMEDRIVE");
    const std::string path = EnvironmentVariable(L"HOMEPATH");
    if (!drive.empty() && !path.empty()) home = drive + path;
  }
  return home;
}

std::string UserConfigFolder() {
  std::string folder = EnvironmentVariable(L"APPDATA");
  if (folder.empty()) {
    const std::string home = HomeFolder();
    if (!home.empty()) folder = home + "/AppData/Roaming";
  }
  return folder;
}

Status FillRandomBytes(void* out, size_t size) {
  auto* at = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(size, ULONG{1} << 30));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, at, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return Error("BCryptGenRandom failed with status " + std::to_string(status));
    at += n;
    size -= n;
  }
  return OkStatus();
}

}  // namespace marlin
