// Objects of which each thread has its own: scratch buffers and encoders that a worker keeps from
// song to song.
#ifndef MARLIN_PLATFORM_THREAD_INSTANCE_H_
#define MARLIN_PLATFORM_THREAD_INSTANCE_H_

#include <cstdint>

namespace marlin {

#ifdef _WIN32
// Windows' fiber local storage, whose destructors the system runs when a thread ends.
uint32_t NewThreadSlot(void (*destroy)(void*));
void* ThreadSlotValue(uint32_t slot);
void SetThreadSlotValue(uint32_t slot, void* value);
#endif

// This thread's own T, made (value-initialised) on first use and destroyed when the thread ends.
// On Windows a `thread_local` object with a destructor is not safe with the MinGW runtime: a
// thread's storage may be freed before the destructors of its objects have run, which then work
// on freed memory. There the object lives on the heap and the system destroys it.
template <typename T>
T& ThreadInstance() {
#ifdef _WIN32
  static const uint32_t slot = NewThreadSlot([](void* p) { delete static_cast<T*>(p); });
  void* value = ThreadSlotValue(slot);
  if (value == nullptr) {
    value = new T();
    SetThreadSlotValue(slot, value);
  }
  return *static_cast<T*>(value);
#else
  thread_local T instance{};
  return instance;
#endif
}

}  // namespace marlin

#endif  // MARLIN_PLATFORM_THREAD_INSTANCE_H_
