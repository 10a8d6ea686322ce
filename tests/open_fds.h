// The number of files this process has open, for tests that check that nothing was left open:
// the entries of /proc/self/fd, or on Windows the process's handles (files among them); -1 when
// it cannot be told.
#ifndef MARLIN_TESTS_OPEN_FDS_H_
#define MARLIN_TESTS_OPEN_FDS_H_

#ifdef _WIN32
// Declared here as <windows.h> declares them: that header's macros (CreateFile among them) would
// replace names of our own in every test that includes this one.
extern "C" __declspec(dllimport) void* __stdcall GetCurrentProcess();
extern "C" __declspec(dllimport) int __stdcall GetProcessHandleCount(void* process,
                                                                    unsigned long* count);
#else
#include <dirent.h>
#endif

namespace marlin::testing {

inline int OpenFdCount() {
#ifdef _WIN32
  unsigned long handles = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &handles)) return -1;
  return static_cast<int>(handles);
#else
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
#endif
}

}  // namespace marlin::testing

#endif  // MARLIN_TESTS_OPEN_FDS_H_
