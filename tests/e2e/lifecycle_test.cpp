// The real extension frozen between invocations as Lambda freezes it, its controller 30 ms away
// through a relay: replies that arrive during a freeze, captures that arrive while earlier
// requests wait, connections that die during a freeze, and what is queued at a freeze.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/lifecycle_harness.h"

namespace {

using namespace lifecyclee2e;

TEST(LifecycleE2E, AReplyThatArrivedDuringAFreezeCompletesItsRequestAtTheThaw) {
  // Per-attempt limit scaled down from 30 s to 1 s; the freeze is 3 s.
  LifecycleRun run({.env = {{"TW_INTERNAL_ATTEMPT_TIMEOUT_MS", "1000"}}});
  run.controller().pushReply(kEvents, {.delay = 300ms});
  run.start();
  run.invoke({"c1"}, 100ms);  // the request is out; its reply comes 300 ms later, frozen
  ASSERT_TRUE(run.emulator().frozen());
  ASSERT_TRUE(run.controller().waitForRequests(kEvents, 1, 2s));
  std::this_thread::sleep_for(3s);
  run.invoke({"c2"}, 100ms);
  ASSERT_TRUE(waitForIds(run.controller(), 2, 5s)) << run.output();
  EXPECT_EQ(run.shutdown(), 0);
  EXPECT_EQ(deliveredIds(run.controller()), (std::vector<std::string>{"c1", "c2"})) << run.output();
  EXPECT_EQ(countOf(run.output(), "Request failed"), 0u) << run.output();
}

TEST(LifecycleE2E, ARunOfCapturesStaysInItsOwnInvocation) {
  // The handler's tail is far shorter than a round trip but long enough to send a capture, on
  // a connection of its own, even under the thread sanitizer on a busy machine or an emulator.
  // The second capture comes while the first one's request waits for its reply.
  LifecycleRun run({.roundTrip = 400ms});
  run.start();
  // A first capture with time to spare: under an emulator such as qemu-user the first pass
  // through the road translates its code and opens the connection, far longer than the tail.
  run.invoke({"w0"}, 1500ms);
  ASSERT_TRUE(waitForIds(run.controller(), 1, 1s)) << run.output();
  std::vector<std::vector<std::string>> invocations = {{"c1", "c2"}, {"c3"}, {"c4"}, {"c5"}, {"c6"}};
  std::vector<Clock::time_point> starts;
  for (size_t i = 0; i < invocations.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);  // frozen
    starts.push_back(run.invoke(invocations[i], 150ms, 5ms).started);
  }
  std::this_thread::sleep_for(400ms);
  auto end = Clock::now();
  auto arrived = run.arrivals();
  for (size_t i = 0; i < invocations.size(); ++i) {
    auto next = i + 1 < starts.size() ? starts[i + 1] : end;
    for (const auto& id : invocations[i]) {
      ASSERT_TRUE(arrived.count(id)) << id << "\n" << run.output();
      EXPECT_LT(arrived[id], next) << id << " reached the controller only after the next thaw";
    }
  }
  EXPECT_EQ(run.shutdown(), 0);
  auto ids = deliveredIds(run.controller());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5", "c6", "w0"}));
}

TEST(LifecycleE2E, AConnectionSilentlyDroppedDuringAFreezeDoesNotStallDelivery) {
  LifecycleRun run;
  run.start();
  run.invoke({"c1"}, 500ms);  // delivered; its connection goes back to the pool
  ASSERT_TRUE(waitForIds(run.controller(), 1, 2s)) << run.output();
  EXPECT_GE(run.relay().dropAll(), 1u);  // a NAT forgets every flow: no FIN, no RST
  std::this_thread::sleep_for(5s);       // frozen
  // The tail leaves time for the short wait for a reply on the kept connection and a fresh one
  // (also under an emulator), not for a send on the dead one to time out: a stall there is
  // frozen with the rest at the tail's end.
  auto inv = run.invoke({"c2"}, 1000ms);
  ASSERT_TRUE(waitForIds(run.controller(), 2, 3s)) << "stalled on the dead connection\n" << run.output();
  EXPECT_LT(run.arrivals()["c2"] - inv.started, 1s);
  EXPECT_EQ(run.shutdown(), 0);
  EXPECT_EQ(deliveredIds(run.controller()), (std::vector<std::string>{"c1", "c2"}));
}

TEST(LifecycleE2E, AConnectionWhoseReplyWaitedOutAFreezeIsNotTrustedBlindly) {
  // A round trip far longer than the handler's tail, which is long enough to send under
  // sanitizers or an emulator.
  LifecycleRun run({.roundTrip = 150ms});
  run.start();
  run.invoke({"w0"}, 1000ms);  // a kept connection, warm
  ASSERT_TRUE(waitForIds(run.controller(), 1, 2s)) << run.output();
  run.invoke({"c1"}, 60ms);  // frozen with c1's request out; its reply reaches the socket
  ASSERT_TRUE(waitForIds(run.controller(), 2, 2s)) << run.output();
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(run.relay().dropAll(), 1u);  // a NAT forgets the flow: no FIN, no RST
  std::this_thread::sleep_for(4s);       // still frozen
  // The thaw reads c1's reply. c2 goes out on the connection that carried it, gets no reply
  // and starts over on a fresh one within the tail: a few round trips, not a request's limit.
  auto inv = run.invoke({"c2"}, 1500ms);
  ASSERT_TRUE(waitForIds(run.controller(), 3, 3s)) << "c2 stalled on a dead connection\n" << run.output();
  EXPECT_LT(run.arrivals()["c2"] - inv.started, 1500ms);
  EXPECT_EQ(run.shutdown(), 0);
  EXPECT_EQ(deliveredIds(run.controller()), (std::vector<std::string>{"w0", "c1", "c2"}));
  EXPECT_EQ(countOf(run.output(), "Request failed"), 0u) << run.output();
}

TEST(LifecycleE2E, CapturesQueuedAtAFreezeLeaveAtTheThawOldestFirstAndShutdownFlushesTheRest) {
  LifecycleRun run;
  run.start();
  run.invoke({"q1", "q2", "q3", "q4", "q5"}, 0ms);  // frozen as they arrive
  std::this_thread::sleep_for(2s);
  // Awake time enough for the thaw's work (the old request's reply, the queued batch, q6) even
  // under the thread sanitizer on a busy machine; then frozen again.
  run.invoke({"q6"}, 300ms);
  ASSERT_TRUE(waitForIds(run.controller(), 6, 3s)) << run.output();
  // Requests may overlap, but no request carries a capture older than one an earlier-started
  // request carries: in the order of their first record they read q1..q6.
  std::vector<std::vector<std::string>> requests;
  for (const auto& r : run.controller().requests(kEvents)) {
    std::vector<std::string> ids;
    for (auto& rec : JsonValue::parse(r.body, nullptr, false))
      ids.push_back(rec["request"]["headers"]["x-request-id"].get<std::string>());
    requests.push_back(ids);
  }
  std::sort(requests.begin(), requests.end());
  std::vector<std::string> joined;
  for (const auto& r : requests) joined.insert(joined.end(), r.begin(), r.end());
  EXPECT_EQ(joined, (std::vector<std::string>{"q1", "q2", "q3", "q4", "q5", "q6"})) << run.output();
  // Queued at the last freeze: SHUTDOWN thaws and they go out before the exit.
  run.invoke({"s1", "s2", "s3"}, 0ms);
  EXPECT_EQ(run.shutdown(), 0);
  auto ids = deliveredIds(run.controller());
  EXPECT_EQ(ids.size(), 9u);
  for (const char* id : {"s1", "s2", "s3"})
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id << "\n" << run.output();
}

// Datagrams that reach the socket while the extension is frozen are still unread when the
// thaw for SHUTDOWN comes: the listener reads them before the last flush, none is left behind.
TEST(LifecycleE2E, CapturesUnreadAtTheLastFreezeGoOutAtShutdown) {
  LifecycleRun run;
  run.start();
  run.invoke({"w1"}, 300ms);
  ASSERT_TRUE(run.emulator().frozen());
  const int kUnread = 40;  // well within the socket's receive buffer
  for (int i = 1; i <= kUnread; ++i) run.send("u" + std::to_string(i));
  EXPECT_EQ(run.shutdown(), 0);
  auto ids = deliveredIds(run.controller());
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{"w1"};
  for (int i = 1; i <= kUnread; ++i) want.push_back("u" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want) << run.output();
}

}  // namespace
