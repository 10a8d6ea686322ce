// The thread slots behind ThreadInstance on Windows.
#include <cstdlib>

#include "platform/thread_instance.h"
#include "platform/windows_util.h"

namespace marlin {

uint32_t NewThreadSlot(void (*destroy)(void*)) {
  const DWORD slot = FlsAlloc(destroy);
  // Without a slot the program cannot keep per-thread state at all; this happens only when the
  // process has used up the system's slots, which this program never comes near.
  if (slot == FLS_OUT_OF_INDEXES) std::abort();
  return slot;
}

void* ThreadSlotValue(uint32_t slot) { return FlsGetValue(slot); }

void SetThreadSlotValue(uint32_t slot, void* value) {
  if (!FlsSetValue(slot, value)) std::abort();
}

}  // namespace marlin
