#include "platform/blocking_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Queue = BlockingQueue<std::unique_ptr<int>>;

std::vector<int> values(Result<std::vector<std::unique_ptr<int>>>&& r) {
  EXPECT_TRUE(r.ok());
  std::vector<int> out;
  if (!r.ok()) return out;
  for (auto& p : r.value()) out.push_back(*p);
  return out;
}

void putAll(Queue& q, std::initializer_list<int> items) {
  for (int i : items) ASSERT_TRUE(q.put(std::make_unique<int>(i)).ok());
}

TEST(BlockingQueue, GetOfZeroOrLessReturnsNothingAtOnce) {
  Queue q;
  putAll(q, {1, 2});
  EXPECT_TRUE(values(q.get(0)).empty());
  EXPECT_TRUE(values(q.get(-5)).empty());
  EXPECT_EQ(q.length(), 2);
}

TEST(BlockingQueue, GetTakesWhatIsPresentOldestFirst) {
  Queue q;
  putAll(q, {1, 2, 3});
  EXPECT_EQ(values(q.get(16)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.length(), 0);
  putAll(q, {4, 5, 6});
  EXPECT_EQ(values(q.get(2)), (std::vector<int>{4, 5}));
  EXPECT_EQ(q.length(), 1);
}

TEST(BlockingQueue, GetOnEmptyQueueWaitsForThePut) {
  Queue q;
  std::vector<int> got;
  std::thread getter([&] { got = values(q.get(16)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(got.empty());  // still waiting
  putAll(q, {7});
  getter.join();
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST(BlockingQueue, TimedAndStoppableGetsReturnEmptyWithoutError) {
  Queue q;
  auto timed = q.getFor(4, 20ms);
  ASSERT_TRUE(timed.ok());
  EXPECT_TRUE(timed.value().empty());

  std::stop_source stop;
  std::thread getter([&] {
    auto r = q.get(4, stop.get_token());
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.ok() && r.value().empty());
  });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  getter.join();

  auto already = q.get(4, stop.get_token());  // stop requested before the call
  EXPECT_TRUE(already.ok() && already.value().empty());

  putAll(q, {1});
  EXPECT_EQ(values(q.getFor(4, 1s)), std::vector<int>{1});
}

TEST(BlockingQueue, GetsIntoAListReplaceWhatItHeld) {
  Queue q;
  std::vector<std::unique_ptr<int>> list;
  list.push_back(std::make_unique<int>(99));  // left from an earlier take
  putAll(q, {1, 2});
  ASSERT_TRUE(q.getFor(8, 0ms, list).ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*list[0], 1);
  EXPECT_EQ(*list[1], 2);

  putAll(q, {3});
  ASSERT_TRUE(q.get(8, std::stop_token(), list).ok());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(*list[0], 3);

  ASSERT_TRUE(q.getFor(8, 1ms, list).ok());  // nothing came: an empty list, no error
  EXPECT_TRUE(list.empty());
  q.shutdown();
  EXPECT_FALSE(q.getFor(8, 1ms, list).ok());
}

TEST(BlockingQueue, BoundedByItemsAndBytes) {
  Queue q(2, {.maxItems = 3, .maxBytes = 100});
  ASSERT_TRUE(q.put(std::make_unique<int>(1), 10).ok());
  ASSERT_TRUE(q.put(std::make_unique<int>(2), 10).ok());
  ASSERT_TRUE(q.put(std::make_unique<int>(3), 10).ok());
  Status full = q.put(std::make_unique<int>(4), 10);
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.error().message.find("queue is full"), std::string::npos);
  EXPECT_EQ(q.length(), 3);

  EXPECT_EQ(values(q.get(2)), (std::vector<int>{1, 2}));
  EXPECT_EQ(q.bytes(), 10u);
  EXPECT_FALSE(q.put(std::make_unique<int>(5), 91).ok());  // 10 + 91 bytes > 100
  EXPECT_TRUE(q.put(std::make_unique<int>(6), 90).ok());   // exactly 100
  EXPECT_EQ(values(q.get(8)), (std::vector<int>{3, 6}));
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(BlockingQueue, ShutdownFailsWaitersPutsAndGets) {
  Queue q;
  std::thread getter([&] {
    auto r = q.get(1);
    EXPECT_FALSE(r.ok());
  });
  std::this_thread::sleep_for(20ms);
  q.shutdown();
  getter.join();
  EXPECT_FALSE(q.put(std::make_unique<int>(1)).ok());
  EXPECT_FALSE(q.get(1).ok());
  EXPECT_TRUE(q.get(0).ok());
}

// Several producers, one consumer, the ring wrapping and growing: every item arrives once
// and each producer's items arrive in the order it put them.
TEST(BlockingQueue, ProducersKeepTheirOrderThroughGrowth) {
  constexpr int kProducers = 4, kPerProducer = 5000;
  Queue q(4);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i)
        ASSERT_TRUE(q.put(std::make_unique<int>(p * kPerProducer + i)).ok());
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kPerProducer) {
    for (int v : values(q.get(37))) {
      int p = v / kPerProducer;
      ASSERT_EQ(v % kPerProducer, next[p]) << "producer " << p;
      ++next[p];
      ++received;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.length(), 0);
}

}  // namespace
