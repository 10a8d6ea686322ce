// The number of file descriptors this process has open, for tests that check that nothing was
// left open: the entries of /proc/self/fd, or -1 when it cannot be read.
#ifndef MARLIN_TESTS_OPEN_FDS_H_
#define MARLIN_TESTS_OPEN_FDS_H_

#include <dirent.h>

namespace marlin::testing {

inline int OpenFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

}  // namespace marlin::testing

#endif  // MARLIN_TESTS_OPEN_FDS_H_
