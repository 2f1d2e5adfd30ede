#include "log_server/lifecycle/invocation_tracker.h"

#include <gtest/gtest.h>

#include <thread>

#include "log_server/lifecycle/invoke_event.h"

namespace {

using namespace std::chrono_literals;
using Clock = InvocationTracker::Clock;
using End = InvocationTracker::End;

// What ends the wait, for the signals that came before it began (the signals that come
// during a wait are covered by the end-to-end suite).
TEST(InvocationTracker, WhatEndsTheWait) {
  struct Case {
    const char* name;
    bool started, taken, settled, runtimeDone;
    End end;
    std::chrono::milliseconds atMost;
  } cases[] = {
      {"settled before INVOKE was read", false, true, true, false, End::kCaptureSettled, 50ms},
      {"runtime done, no capture: the grace", true, false, false, true, End::kNoCapture, 150ms},
      {"taken, never settled: the timeout", true, true, false, true, End::kTimedOut, 400ms},
      {"nothing at all: the timeout after INVOKE", false, false, false, false, End::kTimedOut, 400ms},
  };
  for (const auto& c : cases) {
    InvocationTracker t;
    if (c.started) t.platformStarted("r1");
    if (c.taken) t.captureTaken("r1");
    if (c.runtimeDone) t.runtimeDone("r1");
    if (c.settled) t.captureSettled("r1");
    t.captureSettled("other");  // another invocation's capture changes nothing
    auto begin = Clock::now();
    End end = t.waitForEnd("r1", begin, {200ms, 20ms, std::nullopt});
    EXPECT_EQ(end, c.end) << c.name;
    EXPECT_LT(Clock::now() - begin, c.atMost) << c.name;
  }
}

TEST(InvocationTracker, ACaptureSettledDuringTheWaitEndsItAtOnce) {
  InvocationTracker t;
  t.platformStarted("r1");  // the platform speaks: the wait would last until the deadline
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    t.captureTaken("r1");
    t.captureSettled("r1");
  });
  auto begin = Clock::now();
  EXPECT_EQ(t.waitForEnd("r1", begin, {5000ms, 20ms, begin + 5s}), End::kCaptureSettled);
  EXPECT_LT(Clock::now() - begin, 2s);
  later.join();
}

TEST(InvocationTracker, NeverPastTheDeadline) {
  InvocationTracker t;
  t.platformStarted("r1");
  t.captureTaken("r1");
  auto begin = Clock::now();
  EXPECT_EQ(t.waitForEnd("r1", begin, {5000ms, 20ms, begin + 100ms}), End::kTimedOut);
  EXPECT_LT(Clock::now() - begin, 1s);
}

TEST(InvokeEvent, FieldsAndDeadline) {
  auto wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  auto steady = Clock::now();
  Event e = {{"eventType", "INVOKE"}, {"requestId", "r-1"}, {"deadlineMs", 1'700'000'003'000}};
  auto got = readInvokeEvent(e, wall, steady);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->requestId, "r-1");
  ASSERT_TRUE(got->deadline);
  EXPECT_EQ(*got->deadline - steady, 3000ms);
  // A deadline already past is now; a missing or absurd one is none.
  e["deadlineMs"] = 1'699'999'999'000;
  EXPECT_EQ(readInvokeEvent(e, wall, steady)->deadline, steady);
  e.erase("deadlineMs");
  EXPECT_FALSE(readInvokeEvent(e, wall, steady)->deadline);
  e["deadlineMs"] = 1e300;
  EXPECT_FALSE(readInvokeEvent(e, wall, steady)->deadline);
  // Not an INVOKE, or no usable request id: not one.
  EXPECT_FALSE(readInvokeEvent({{"eventType", "SHUTDOWN"}, {"requestId", "r"}}, wall, steady));
  EXPECT_FALSE(readInvokeEvent({{"eventType", "INVOKE"}, {"requestId", ""}}, wall, steady));
  EXPECT_FALSE(readInvokeEvent({{"eventType", "INVOKE"}, {"requestId", 7}}, wall, steady));
}

}  // namespace
