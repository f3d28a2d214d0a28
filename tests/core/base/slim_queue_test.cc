#include "core/base/slim_queue.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drav {
namespace {

std::vector<int> Items(const SlimQueue<int>& queue) { return {queue.begin(), queue.end()}; }

// Items leave in the order they came, however pushes and takes interleave
// (the taken slots are dropped part way, which must not reorder or lose
// any); a queue holds no storage before its first push, nor once it ran
// empty, and takes storage again for the next item.
TEST(SlimQueueTest, KeepsArrivalOrderAndHoldsNothingWhileEmpty) {
  SlimQueue<int> queue;
  EXPECT_EQ(queue.capacity(), 0u);
  std::vector<int> taken;
  int next = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 7; ++i) queue.push_back(next++);
    for (int i = 0; i < 5; ++i) {
      taken.push_back(queue.front());
      queue.pop_front();
    }
  }
  EXPECT_EQ(Items(queue), (std::vector<int>{15, 16, 17, 18, 19, 20}));
  while (!queue.empty()) {
    taken.push_back(queue.front());
    queue.pop_front();
  }
  std::vector<int> all;
  for (int i = 0; i < next; ++i) all.push_back(i);
  EXPECT_EQ(taken, all);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.capacity(), 0u);

  queue.push_back(42);
  EXPECT_GT(queue.capacity(), 0u);
  EXPECT_EQ(queue.front(), 42);
  queue.pop_front(5);  // more than it holds
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.capacity(), 0u);
}

// Removing a given item (a waiter that gave up) keeps the others in order,
// also after items were taken from the front; removing the last one gives
// the storage back.
TEST(SlimQueueTest, ErasingAnItemKeepsTheOthersInOrder) {
  SlimQueue<std::shared_ptr<int>> queue;
  std::vector<std::shared_ptr<int>> items;
  for (int i = 0; i < 6; ++i) items.push_back(std::make_shared<int>(i));
  for (const auto& item : items) queue.push_back(item);
  queue.pop_front();
  EXPECT_EQ(queue.erase(items[3]), 1u);
  EXPECT_EQ(queue.erase(items[3]), 0u);
  std::vector<int> left;
  for (const auto& item : queue) left.push_back(*item);
  EXPECT_EQ(left, (std::vector<int>{1, 2, 4, 5}));
  // Taken and erased items are let go of, not kept in dropped slots.
  EXPECT_EQ(items[0].use_count(), 1);
  EXPECT_EQ(items[3].use_count(), 1);

  for (int i : {1, 2, 4}) queue.erase(items[static_cast<size_t>(i)]);
  EXPECT_EQ(queue.size(), 1u);
  queue.erase(items[5]);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.capacity(), 0u);
}

}  // namespace
}  // namespace drav
