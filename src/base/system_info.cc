/*
 * Reports the hardware thread count, turning the library's "unknown" 0 into 1.
 */
#include "base/system_info.h"

#include <thread>

namespace marlin {

int LogicalProcessors() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace marlin
