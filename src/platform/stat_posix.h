// What the POSIX implementations of the platform layer share.
#ifndef MARLIN_PLATFORM_STAT_POSIX_H_
#define MARLIN_PLATFORM_STAT_POSIX_H_

#include <sys/stat.h>

#include "platform/files.h"

namespace marlin {

// The parts of `st` that the program uses.
FileInfo InfoOfStat(const struct stat& st);

}  // namespace marlin

#endif  // MARLIN_PLATFORM_STAT_POSIX_H_
