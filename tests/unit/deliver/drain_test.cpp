#include "log_server/deliver/drain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "log_server/deliver/controller_send.h"
#include "testkit/controller_stub.h"
#include "testkit/fixtures.h"
#include "tests/unit/deliver/drain_test_support.h"
#include "tests/unit/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using deliverytest::batches;

std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("r" + std::to_string(i));
  return out;
}

class DrainTest : public deliverytest::DrainFixture {
 protected:
  void put(int from, int to) {
    for (int i = from; i <= to; ++i) ASSERT_TRUE(queue_.put(capture("r" + std::to_string(i))).ok());
  }
  DrainSettings settings(ControllerSender* sender, uint64_t maxBatchSize = 16) {
    DrainSettings s;
    s.sender = sender;
    s.queue = &queue_;
    s.maxBatchSize = maxBatchSize;
    s.retry.firstBackoff = 1ms;
    return s;
  }
};

TEST_F(DrainTest, APassTakesTheBacklogAndCutsAtMaxBatchSize) {
  struct Case {
    uint64_t maxBatchSize;
    int queued;
    std::vector<std::vector<std::string>> expected;
  } cases[] = {
      {16, 20, {range(1, 16), range(17, 20)}},
      {16, 3, {range(1, 3)}},
      {16, 1, {range(1, 1)}},
      {1, 3, {range(1, 1), range(2, 2), range(3, 3)}},
      {4, 8, {range(1, 4), range(5, 8)}},
  };
  for (const auto& c : cases) {
    stub_.clear();
    Drain drain(settings(&sender_, c.maxBatchSize));
    put(1, c.queued);
    EXPECT_EQ(drain.postEventsToController(), c.queued);
    EXPECT_EQ(batches(stub_), c.expected) << c.maxBatchSize << "/" << c.queued;
    EXPECT_EQ(queue_.length(), 0);
  }
  EXPECT_EQ(extensionStats.DequeuedEvents.load(), 35u);
}

TEST_F(DrainTest, ALoneCaptureLeavesAtOnce) {
  Drain drain(settings(&sender_));
  std::stop_source stop;
  std::thread t([&] { drain.run(stop.get_token()); });
  put(1, 1);
  EXPECT_TRUE(stub_.waitForRequests(kEventsPath, 1, 1s));
  put(2, 2);
  EXPECT_TRUE(stub_.waitForRequests(kEventsPath, 2, 1s));
  stop.request_stop();
  t.join();
  EXPECT_EQ(batches(stub_), (std::vector<std::vector<std::string>>{range(1, 1), range(2, 2)}));
}

// A reply a round trip away must not hold the next capture back: with send threads, a capture
// that comes while an earlier request waits leaves at once, in a request of its own.
TEST_F(DrainTest, WithSendThreadsACaptureLeavesWhileAnEarlierRequestWaits) {
  stub_.pushReply(kEventsPath, {.delay = 1500ms});
  DrainSettings s = settings(&sender_);
  s.sendThreads = 3;
  Drain drain(s);
  std::stop_source stop;
  std::thread t([&] { drain.run(stop.get_token()); });
  put(1, 1);
  ASSERT_TRUE(stub_.waitForRequests(kEventsPath, 1, 2s));
  auto second = Clock::now();
  put(2, 2);
  EXPECT_TRUE(stub_.waitForRequests(kEventsPath, 2, 1s));
  EXPECT_LT(Clock::now() - second, 1s);
  stop.request_stop();
  t.join();
  EXPECT_EQ(batches(stub_), (std::vector<std::vector<std::string>>{range(1, 1), range(2, 2)}));
}

// Records of failed sends come back before the newer ones, and each reaches the controller once.
TEST_F(DrainTest, WithSendThreadsFailedSendsComeBackOldestFirst) {
  DrainSettings s = settings(&sender_, 2);
  s.sendThreads = 3;
  s.retainedRetry = 100ms;
  Drain drain(s);
  stub_.stop();
  for (int i = 1; i <= 7; ++i) {
    put(i, i);
    drain.postEventsToController();
  }
  ASSERT_TRUE(stub_.start());
  std::stop_source stop;
  std::thread t([&] { drain.run(stop.get_token()); });
  auto deadline = Clock::now() + 5s;
  auto count = [&] {
    size_t n = 0;
    for (const auto& b : batches(stub_)) n += b.size();
    return n;
  };
  while (count() < 7 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  stop.request_stop();
  t.join();
  // A send that was still out may succeed on its own, so records may reach the controller in
  // several requests in any order; within each, the older records come first.
  std::vector<std::string> all;
  for (const auto& b : batches(stub_)) {
    std::vector<int> n;
    for (const auto& id : b) n.push_back(std::stoi(id.substr(1)));
    EXPECT_TRUE(std::is_sorted(n.begin(), n.end())) << ::testing::PrintToString(b);
    all.insert(all.end(), b.begin(), b.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, range(1, 7));
}

// What holds an invocation until its capture has left: each capture is told once when taken
// and once when delivered or dropped, never for a send that failed.
TEST_F(DrainTest, EachCaptureIsSettledOnceDeliveredOrDroppedNeverWhenASendFails) {
  std::mutex mu;
  std::vector<std::string> taken, settled;
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return settled;
  };
  DrainSettings s = settings(&sender_);
  s.sendThreads = 3;
  s.retainedRetry = 100ms;
  s.onTaken = [&](std::string_view id) {
    std::lock_guard<std::mutex> lock(mu);
    taken.emplace_back(id);
  };
  s.onSettled = [&](std::string_view id) {
    std::lock_guard<std::mutex> lock(mu);
    settled.emplace_back(id);
  };
  Drain drain(s);
  stub_.stop();
  put(1, 1);
  drain.postEventsToController();
  std::this_thread::sleep_for(300ms);  // the send fails; r1 stays undelivered
  drain.postEventsToController();
  EXPECT_TRUE(seen().empty());
  controllerConfig.setLoggingMode(NoLoggingMode);
  put(2, 2);
  drain.postEventsToController();
  EXPECT_EQ(seen(), (std::vector<std::string>{"r2"}));  // dropped by the mode: at once
  controllerConfig.setLoggingMode(DefaultMode);
  ASSERT_TRUE(stub_.start());
  std::stop_source stop;
  std::thread t([&] { drain.run(stop.get_token()); });
  auto deadline = Clock::now() + 5s;
  while (seen().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  stop.request_stop();
  t.join();
  EXPECT_EQ(seen(), (std::vector<std::string>{"r2", "r1"}));
  EXPECT_EQ(taken, (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(DrainTest, AnyReplyStatusDeliversTheBatch) {
  stub_.setReply(kEventsPath, {.status = 500});
  Drain drain(settings(&sender_));
  put(1, 2);
  drain.postEventsToController();
  put(3, 3);
  drain.postEventsToController();
  EXPECT_EQ(batches(stub_), (std::vector<std::vector<std::string>>{range(1, 2), range(3, 3)}));
  EXPECT_EQ(drain.retainedRecords(), 0u);
  EXPECT_EQ(extensionStats.ControllerTransmitFailures.load(), 0u);
}

TEST_F(DrainTest, OutageKeepsTheNewestWithinTheBoundAndDeliversThemInOrder) {
  testsupport::LogCapture log(WarnLevel);
  DrainSettings s = settings(&sender_, 4);
  s.retain = {.maxRecords = 6, .maxBytes = 8 << 20};
  s.retainedRetry = 0ms;  // every pass tries the controller
  Drain drain(s);
  stub_.stop();
  for (int i = 1; i <= 10; ++i) {
    put(i, i);
    drain.postEventsToController();
  }
  EXPECT_EQ(drain.retainedRecords(), 6u);
  EXPECT_NE(log.text().find("[Tarnwick] Controller unreachable: dropped 1 oldest undelivered events, 6 kept"),
            std::string::npos);
  EXPECT_GE(extensionStats.ControllerTransmitFailures.load(), 10u);
  ASSERT_TRUE(stub_.start());
  put(11, 11);
  drain.postEventsToController();
  EXPECT_EQ(batches(stub_), (std::vector<std::vector<std::string>>{range(6, 11)}));
  EXPECT_EQ(drain.retainedRecords(), 0u);
}

// At a steady rate of captures, a send per batch against a dead controller (each one retried)
// would fall behind and the queue would overflow: during an outage the drain keeps taking
// captures, keeps the newest within the bound, and tries the controller once per retry period.
TEST_F(DrainTest, OutageTakesEveryCaptureWithOneAttemptPerRetryPeriod) {
  testsupport::LogCapture log(WarnLevel);
  DrainSettings s = settings(&sender_, 4);
  s.retain = {.maxRecords = 6, .maxBytes = 8 << 20};
  s.retainedRetry = 500ms;
  Drain drain(s);
  stub_.stop();
  auto start = Clock::now();
  for (int i = 1; i <= 40; ++i) {
    put(i, i);
    drain.postEventsToController();
  }
  auto periods = (Clock::now() - start) / s.retainedRetry;
  EXPECT_EQ(queue_.length(), 0);
  EXPECT_EQ(drain.retainedRecords(), 6u);
  EXPECT_GE(extensionStats.ControllerTransmitFailures.load(), 1u);
  EXPECT_LE(extensionStats.ControllerTransmitFailures.load(), 1u + static_cast<uint64_t>(periods));

  ASSERT_TRUE(stub_.start());
  std::stop_source stop;
  std::thread t([&] { drain.run(stop.get_token()); });
  EXPECT_TRUE(stub_.waitForRequests(kEventsPath, 1, 5s));
  stop.request_stop();
  t.join();
  EXPECT_EQ(batches(stub_), (std::vector<std::vector<std::string>>{range(35, 40)}));
  // Every dropped record is told, in one line per attempt.
  std::string text = log.text();
  const std::string said = "[Tarnwick] Controller unreachable: dropped ";
  uint64_t told = 0;
  for (size_t p = text.find(said); p != std::string::npos; p = text.find(said, p + 1))
    told += std::strtoull(text.c_str() + p + said.size(), nullptr, 10);
  EXPECT_EQ(told, 34u) << text;
}

TEST_F(DrainTest, RetainedRecordsAreRetriedWhenQuiet) {
  DrainSettings s = settings(&sender_);
  s.retainedRetry = 200ms;
  Drain drain(s);
  stub_.stop();
  put(1, 3);
  drain.postEventsToController();
  ASSERT_EQ(drain.retainedRecords(), 3u);
  ASSERT_TRUE(stub_.start());
  std::stop_source stop;
  std::thread t([&] { drain.run(stop.get_token()); });
  EXPECT_TRUE(stub_.waitForRequests(kEventsPath, 1, 2s));
  stop.request_stop();
  t.join();
  EXPECT_EQ(batches(stub_), (std::vector<std::vector<std::string>>{range(1, 3)}));
}

// A listener hands a capture over directly only when nothing is queued ahead of it: what was
// received earlier leaves first, and the capture handed over leaves in a request of its own.
TEST_F(DrainTest, TakeNowSendsALoneCaptureAndNeverOvertakesQueuedOnes) {
  DrainSettings s = settings(&sender_);
  s.sendThreads = 3;
  Drain drain(s);
  put(1, 1);
  auto second = capture("r2");
  EXPECT_FALSE(drain.takeNow(second));
  ASSERT_TRUE(second);  // left with the caller, who queues it
  ASSERT_TRUE(queue_.put(std::move(second)).ok());
  EXPECT_EQ(drain.postEventsToController(), 2);
  ASSERT_TRUE(stub_.waitForRequests(kEventsPath, 1, 2s));
  // Handed over once the earlier request has had its reply.
  auto third = capture("r3");
  bool taken = false;
  for (auto until = Clock::now() + 2s; !taken && Clock::now() < until; std::this_thread::sleep_for(1ms))
    taken = drain.takeNow(third);
  EXPECT_TRUE(taken);
  EXPECT_TRUE(stub_.waitForRequests(kEventsPath, 2, 2s));
  EXPECT_TRUE(drain.finish(Clock::now() + 2s));
  auto late = capture("r4");
  EXPECT_FALSE(drain.takeNow(late));
  EXPECT_EQ(batches(stub_), (std::vector<std::vector<std::string>>{range(1, 2), range(3, 3)}));
}

// The drain does not watch sends that succeed; one handed over directly that fails must still
// wake it, so that its records are tried again once the controller is back.
TEST_F(DrainTest, AFailedDirectSendWakesTheIdleDrainToTryAgain) {
  DrainSettings s = settings(&sender_);
  s.sendThreads = 3;
  s.retainedRetry = 200ms;
  Drain drain(s);
  std::stop_source stop;
  std::thread t([&] { drain.run(stop.get_token()); });
  stub_.stop();
  auto e = capture("r1");
  EXPECT_TRUE(drain.takeNow(e));
  auto deadline = Clock::now() + 3s;
  while (drain.retainedRecords() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(drain.retainedRecords(), 1u);
  ASSERT_TRUE(stub_.start());
  EXPECT_TRUE(stub_.waitForRequests(kEventsPath, 1, 3s));
  stop.request_stop();
  t.join();
  EXPECT_EQ(batches(stub_), (std::vector<std::vector<std::string>>{range(1, 1)}));
}

TEST_F(DrainTest, WithoutAControllerCapturesAreTakenAndDropped) {
  Drain drain(settings(nullptr));
  put(1, 5);
  EXPECT_EQ(drain.postEventsToController(), 5);
  EXPECT_TRUE(drain.finish(Clock::now() + 1s));
  EXPECT_EQ(stub_.arrivals(), 0u);
  EXPECT_EQ(extensionStats.DequeuedEvents.load(), 5u);
}

TEST_F(DrainTest, ItemsThatAreNotSentAreCountedByCause) {
  testsupport::LogCapture log(WarnLevel);
  Drain drain(settings(&sender_));
  ASSERT_TRUE(queue_.put(nullptr).ok());
  auto unsupported = std::make_unique<EventLog>();
  testkit::setRequest(*unsupported, JsonValue::object({{"version", "1.0"}}));
  ASSERT_TRUE(queue_.put(std::move(unsupported)).ok());
  put(1, 1);
  EXPECT_EQ(drain.postEventsToController(), 3);
  controllerConfig.setLoggingMode(NoLoggingMode);
  put(2, 3);
  EXPECT_EQ(drain.postEventsToController(), 2);
  EXPECT_EQ(extensionStats.DequeuedEvents.load(), 5u);
  EXPECT_EQ(extensionStats.QueuedEventTypeMismatch.load(), 1u);
  EXPECT_EQ(extensionStats.EventProcessingErrors.load(), 1u);
  EXPECT_EQ(extensionStats.EventSkippedNoLoggingMode.load(), 2u);
  EXPECT_EQ(batches(stub_), (std::vector<std::vector<std::string>>{range(1, 1)}));
  std::string text = log.text();
  EXPECT_NE(text.find("[Tarnwick] Queued event type mismatch"), std::string::npos);
  EXPECT_NE(text.find("[Tarnwick] Error in processing event: "), std::string::npos);
}

TEST_F(DrainTest, DebugLineMasksCredentialsTheControllerStillGetsThem) {
  testsupport::LogCapture log(DebugLevel);
  JsonValue request = event_.Request().toJsonValue();
  request["headers"]["Authorization"] = "Bearer sekrit-token";
  request["headers"]["Cookie"] = "session=sekrit-cookie";
  testkit::setRequest(event_, request);
  Drain drain(settings(&sender_));
  put(1, 1);
  drain.postEventsToController();
  std::string text = log.text();
  size_t line = text.find("[Tarnwick] Sending remaining events to controller: [");
  ASSERT_NE(line, std::string::npos);
  std::string debugLine = text.substr(line, text.find('\n', line) - line);
  EXPECT_EQ(debugLine.find("sekrit"), std::string::npos) << debugLine;
  EXPECT_NE(debugLine.find("\"authorization\":\"***\""), std::string::npos) << debugLine;
  auto got = stub_.requests(kEventsPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].body.find("\"authorization\":\"Bearer sekrit-token\""), std::string::npos);
  EXPECT_NE(got[0].body.find("sekrit-cookie"), std::string::npos);
}

TEST_F(DrainTest, FinishDeliversQueuedAndRetainedRecords) {
  Drain drain(settings(&sender_, 4));
  stub_.stop();
  put(1, 2);
  drain.postEventsToController();
  ASSERT_TRUE(stub_.start());
  put(3, 9);
  auto start = Clock::now();
  ASSERT_TRUE(drain.finish(Clock::now() + 1500ms));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(batches(stub_), (std::vector<std::vector<std::string>>{range(1, 6), range(7, 9)}));
  EXPECT_EQ(queue_.length(), 0);
}

TEST_F(DrainTest, FinishEndsByTheDeadlineWhenTheControllerHangs) {
  stub_.setReply(kEventsPath, {.hang = true});
  Drain drain(settings(&sender_));
  put(1, 3);
  auto start = Clock::now();
  EXPECT_TRUE(drain.finish(Clock::now() + 500ms));
  EXPECT_LT(Clock::now() - start, 1200ms);
  EXPECT_GE(stub_.arrivals(), 1u);
}

TEST_F(DrainTest, FinishDoesNotWaitPastTheDeadlineForABusyPass) {
  stub_.setReply(kEventsPath, {.hang = true});
  Drain drain(settings(&sender_));
  std::stop_source stop;
  std::thread t([&] { drain.run(stop.get_token()); });
  put(1, 1);
  ASSERT_TRUE(stub_.waitForRequests(kEventsPath, 1, 2s));  // the pass is now stuck sending
  auto start = Clock::now();
  stop.request_stop();
  EXPECT_FALSE(drain.finish(Clock::now() + 300ms));
  EXPECT_LT(Clock::now() - start, 1000ms);
  stub_.releaseHangs();
  t.join();
}

}  // namespace
