#pragma once
// Helpers for the listener tests: a clean process-wide queue and counters, waiting for a
// listener thread to catch up, and taking the queued records.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_server/intake/event_log.h"
#include "log_server/telemetry/stats.h"

namespace intake_support {

// Takes every record queued so far.
inline std::vector<std::unique_ptr<EventLog>> takeQueued() {
  auto got = EventLogQueue.getFor(std::numeric_limits<int64_t>::max(), std::chrono::nanoseconds(0));
  EXPECT_TRUE(got.ok());
  return got.ok() ? std::move(got).value() : std::vector<std::unique_ptr<EventLog>>();
}

inline std::vector<std::string> queuedRequestIds() {
  std::vector<std::string> ids;
  for (const auto& e : takeQueued()) ids.push_back(e ? e->RequestId : "<null>");
  return ids;
}

// Polls until `done` holds; listeners work on threads of their own.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline uint64_t count(const StatCounter& c) {
  return c.load();
}

// Counters and the queue are process-wide: every test starts from zero and leaves nothing.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    takeQueued();
    clearStats();
  }
  void TearDown() override { takeQueued(); }

  // Fills EventLogQueue to its item bound so that the next put fails.
  static void fillQueue() {
    for (size_t i = 0; i < maxQueuedEvents; ++i)
      ASSERT_TRUE(EventLogQueue.put(std::make_unique<EventLog>(), 1).ok());
  }
};

}  // namespace intake_support
