// The machine and the user's folders on POSIX systems.
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/system.h"

namespace marlin {

int LogicalProcessors() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when it cannot tell, which is raised to 1 to keep the promise of
  // at least one.
  return n == 0 ? 1 : static_cast<int>(n);
}

uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for a value it does not know; cast to unsigned, that would become a huge
  // size.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

std::tm LocalTime(std::time_t t) {
  // Zeroed first, so that a time localtime_r cannot convert comes back as zeros.
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  // A relative HOME is passed over, because it would depend on the current folder; the user
  // database is asked instead.
  if (home != nullptr && home[0] == '/') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  // Holds the strings pw points to, so pw_dir must be copied out before returning. An entry too
  // long for it counts as not found.
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

std::string UserConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  return home + "/.config";
}

Status FillRandomBytes(void* out, size_t size) {
  auto* at = static_cast<unsigned char*>(out);
  // getrandom may fill less than asked or be interrupted by a signal, so the loop goes on from
  // where it stopped.
  while (size > 0) {
    const ssize_t n = ::getrandom(at, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("getrandom", errno);
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return OkStatus();
}

}  // namespace marlin
