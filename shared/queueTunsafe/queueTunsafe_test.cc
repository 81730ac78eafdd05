/*
 * Drives the queue through its empty states, its cursor walk and the release of its elements. Walk
 * reads the values without removing them, so order can be checked both before and after dequeuing.
 */
#include "shared/queueTunsafe/queueTunsafe.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace queueTunsafe {
namespace {

std::vector<std::string> Walk(const Queue<std::string>& q) {
  std::vector<std::string> out;
  // Each result carries the cursor for the next call; a null value, not a null cursor, ends the
  // walk, because a null cursor starts again at the head.
  for (auto it = q.NextItem(nullptr); it.value != nullptr; it = q.NextItem(it.next)) {
    out.push_back(*it.value);
  }
  return out;
}

TEST(QueueTest, FifoThroughEmptyAndRefill) {
  Queue<std::string> q;
  EXPECT_EQ(q.Len(), 0);
  EXPECT_FALSE(q.DequeueTUnsafe().has_value());
  EXPECT_EQ(q.NextItem(nullptr).value, nullptr);

  for (const char* s : {"a", "b", "c"}) q.EnqueueTUnsafe(s);
  EXPECT_EQ(q.Len(), 3);
  EXPECT_EQ(Walk(q), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q.DequeueTUnsafe(), "a");
  EXPECT_EQ(q.DequeueTUnsafe(), "b");
  EXPECT_EQ(q.DequeueTUnsafe(), "c");
  EXPECT_FALSE(q.DequeueTUnsafe().has_value());
  EXPECT_EQ(q.Len(), 0);

  // The tail must have been reset with the last element, or this append is lost.
  q.EnqueueTUnsafe("d");
  EXPECT_EQ(Walk(q), (std::vector<std::string>{"d"}));
  EXPECT_EQ(q.Len(), 1);
}

TEST(QueueTest, InitEmptiesAndReleasesValues) {
  auto value = std::make_shared<int>(7);
  Queue<std::shared_ptr<int>> q;
  q.EnqueueTUnsafe(value);
  q.EnqueueTUnsafe(value);
  // One owner is the local variable and two are the queued copies.
  EXPECT_EQ(value.use_count(), 3);
  q.Init();
  EXPECT_EQ(q.Len(), 0);
  EXPECT_EQ(value.use_count(), 1);
  q.EnqueueTUnsafe(value);
  EXPECT_EQ(*q.DequeueTUnsafe().value(), 7);
}

// The real check is the destructor at the end of the scope, which frees a million nodes.
TEST(QueueTest, LongListIsDestroyedWithoutRecursion) {
  Queue<int> q;
  for (int i = 0; i < 1'000'000; ++i) q.EnqueueTUnsafe(i);
  EXPECT_EQ(q.Len(), 1'000'000);
}

}  // namespace
}  // namespace queueTunsafe
