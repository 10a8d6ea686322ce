// Starting threads when the system may refuse them.
#pragma once

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace marlin {

// A thread running `body`, or an empty (not joinable) one when the system cannot start another
// thread: std::thread reports EAGAIN as std::system_error when the address space or the task
// limit runs out. For helpers a run can do without.
template <typename F>
std::jthread TryStartThread(F&& body) {
  try {
    return std::jthread(std::forward<F>(body));
  } catch (const std::system_error&) {
    return {};
  }
}

// Up to `count` threads each running a copy of `body`: as many as the system lets it start, which
// may be none. Callers go on with the threads they got, doing the work on their own thread if need
// be, so a tight memory or task limit slows a run rather than ending it.
template <typename F>
std::vector<std::jthread> StartThreads(int count, const F& body) {
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    std::jthread t = TryStartThread(body);
    if (!t.joinable()) break;
    threads.push_back(std::move(t));
  }
  return threads;
}

}  // namespace marlin
