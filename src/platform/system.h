// What the machine offers the program, and where the user's own files live.
#ifndef MARLIN_PLATFORM_SYSTEM_H_
#define MARLIN_PLATFORM_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/error.h"

namespace marlin {

// The logical processors the program may run on; at least 1.
int LogicalProcessors();

// The machine's physical memory in bytes; 0 when the system does not say.
uint64_t PhysicalMemoryBytes();

// `t` broken down in the local time zone.
std::tm LocalTime(std::time_t t);

// The user's home folder, or empty when it cannot be found.
std::string HomeFolder();

// The folder under which programs keep the user's settings: $XDG_CONFIG_HOME or ~/.config on
// POSIX, %APPDATA% on Windows; empty when it cannot be found.
std::string UserConfigFolder();

// Fills `size` bytes at `out` from the system's cryptographic random source (getrandom on Linux,
// BCryptGenRandom on Windows), for secrets such as the window's access token.
Status FillRandomBytes(void* out, size_t size);

}  // namespace marlin

#endif  // MARLIN_PLATFORM_SYSTEM_H_
