/*
 * Tests item order, draining after close, and blocking between threads. The concurrent cases
 * depend on join order: jthread destructors wait at the end of each scope.
 */
#include "base/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace marlin {
namespace {

TEST(WorkQueueTest, FifoAndDrainAfterClose) {
  WorkQueue<int> q;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Push(i));
  q.Close();
  EXPECT_FALSE(q.Push(99));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.Pop(), i);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(WorkQueueTest, BoundedQueueConcurrentProducersConsumers) {
  WorkQueue<int> q(4);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        while (auto v = q.Pop()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      // This inner scope joins the producers before Close, so none of their pushes is refused; the
      // consumers then drain the rest and end.
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&] {
          for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.Push(i));
        });
      }
    }
    q.Close();
  }
  EXPECT_EQ(count, 3 * kPerProducer);
  // Three times the sum of 1 to 2000, which is 6,003,000.
  EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(WorkQueueTest, CloseWakesBlockedProducer) {
  WorkQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::atomic<bool> refused{false};
  std::jthread producer([&] { refused = !q.Push(2); });
  // Gives the producer time to block on the full queue; a Push arriving after the close is refused
  // as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.CloseAndClear();
  producer.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

}  // namespace
}  // namespace marlin
