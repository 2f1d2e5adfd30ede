// A capture the drain takes from a listener whose send it leaves to that listener's thread: the
// send occupies an in-flight slot until the listener runs it, and ends exactly as a sending
// thread's would (delivered once, or its records back in front of newer ones).

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "log_server/deliver/drain.h"
#include "testkit/controller_stub.h"
#include "testkit/fixtures.h"
#include "tests/unit/deliver/drain_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using deliverytest::batches;

class DrainSendHereTest : public deliverytest::DrainFixture {
 protected:
  DrainSettings settings() {
    DrainSettings s;
    s.sender = &sender_;
    s.queue = &queue_;
    s.sendThreads = 3;
    s.retry.firstBackoff = 1ms;
    s.retainedRetry = 100ms;
    return s;
  }
};

// Nothing leaves until the caller runs the send, and then on the caller's thread; meanwhile
// the send counts as out, so the next capture is not taken directly but queued, and the
// drain sends it while the first still waits.
TEST_F(DrainSendHereTest, TheSendRunsOnTheCallerAndCountsAsOutUntilThen) {
  Drain drain(settings());
  TakenSend send;
  auto first = capture("r1");
  ASSERT_TRUE(drain.takeNow(first, &send));
  ASSERT_TRUE(send.pending());
  EXPECT_EQ(drain.undelivered(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stub_.arrivals(), 0u);  // no sending thread took it

  auto second = capture("r2");
  TakenSend secondSend;
  EXPECT_FALSE(drain.takeNow(second, &secondSend));
  EXPECT_FALSE(secondSend.pending());
  ASSERT_TRUE(queue_.put(std::move(second)).ok());
  EXPECT_EQ(drain.postEventsToController(), 1);
  ASSERT_TRUE(stub_.waitForRequests(kEventsPath, 1, 2s));

  send.run();  // returns once the reply is in
  EXPECT_EQ(stub_.requests(kEventsPath).size(), 2u);
  EXPECT_FALSE(send.pending());
  EXPECT_TRUE(drain.finish(Clock::now() + 2s));
  EXPECT_EQ(drain.undelivered(), 0u);
  EXPECT_EQ(batches(stub_), (std::vector<std::vector<std::string>>{{"r2"}, {"r1"}}));
}

// A send left to the caller that fails gives its records back to the drain ahead of what came
// after, and they reach the controller once the controller is back, each exactly once.
TEST_F(DrainSendHereTest, AFailedSendHereComesBackFirstAndIsDeliveredOnce) {
  Drain drain(settings());
  std::stop_source stop;
  std::thread t([&] { drain.run(stop.get_token()); });
  stub_.stop();
  TakenSend send;
  auto first = capture("r1");
  ASSERT_TRUE(drain.takeNow(first, &send));
  send.run();  // fails: nothing listens
  auto deadline = Clock::now() + 3s;
  while (drain.retainedRecords() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(drain.retainedRecords(), 1u);
  ASSERT_TRUE(queue_.put(capture("r2")).ok());
  ASSERT_TRUE(stub_.start());
  deadline = Clock::now() + 5s;
  auto delivered = [&] {
    size_t n = 0;
    for (const auto& b : batches(stub_)) n += b.size();
    return n;
  };
  while (delivered() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // time for a duplicate to show
  stop.request_stop();
  t.join();
  std::vector<std::string> all;
  for (const auto& b : batches(stub_)) all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(all, (std::vector<std::string>{"r1", "r2"}));
}

// The shutdown flush waits for a send left to a listener, like any request out, and a
// capture that comes after the flush began is no longer taken directly.
TEST_F(DrainSendHereTest, FinishWaitsForASendLeftToTheCaller) {
  Drain drain(settings());
  TakenSend send;
  auto first = capture("r1");
  ASSERT_TRUE(drain.takeNow(first, &send));
  auto finished = std::async(std::launch::async, [&] { return drain.finish(Clock::now() + 5s); });
  EXPECT_EQ(finished.wait_for(200ms), std::future_status::timeout);
  auto late = capture("r2");
  TakenSend lateSend;
  EXPECT_FALSE(drain.takeNow(late, &lateSend));
  send.run();
  EXPECT_TRUE(finished.get());
  EXPECT_EQ(batches(stub_), (std::vector<std::vector<std::string>>{{"r1"}}));
}

// While the one request out still waits for its reply, a listener's capture goes through the
// queue; once that reply is coming in (at a thaw it came during the freeze), the request ends
// within moments, so the capture is taken directly and its send left to the listener.
TEST_F(DrainSendHereTest, ACaptureIsTakenDirectlyWhenTheRequestOutHasItsReplyComingIn) {
  struct Case {
    const char* name;
    testkit::ControllerReply firstReply;
    bool taken;
  };
  const Case cases[] = {
      {"no reply yet", {.delay = 1500ms}, false},
      {"reply coming in", {.bodyShape = testkit::ControllerReply::Body::kDrip}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.pushReply(kEventsPath, c.firstReply);
    Drain drain(settings());
    TakenSend firstSend;
    auto first = capture("r1");
    ASSERT_TRUE(drain.takeNow(first, &firstSend));
    std::thread out([&] { firstSend.run(); });
    ASSERT_TRUE(stub_.waitForRequests(kEventsPath, 1, 2s));
    std::this_thread::sleep_for(200ms);  // the reply's headers, if any, are read
    auto second = capture("r2");
    TakenSend secondSend;
    EXPECT_EQ(drain.takeNow(second, &secondSend), c.taken);
    EXPECT_EQ(secondSend.pending(), c.taken);
    secondSend.run();
    out.join();
    if (second) {
      ASSERT_TRUE(queue_.put(std::move(second)).ok());
    }
    EXPECT_TRUE(drain.finish(Clock::now() + 5s));
    std::vector<std::string> all;
    for (const auto& b : batches(stub_)) all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"r1", "r2"}));
    stub_.clear();
  }
}

}  // namespace
