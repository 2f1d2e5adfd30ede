#include "log_server/lifecycle/telemetry_listener.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using End = InvocationTracker::End;

End endOf(InvocationTracker& t, const std::string& id) {
  auto now = InvocationTracker::Clock::now();
  return t.waitForEnd(id, now, {100ms, 1ms, std::nullopt});
}

TEST(TelemetryBatch, RuntimeDoneAndStartReachTheTrackerOthersAreIgnored) {
  InvocationTracker t;
  ASSERT_TRUE(readTelemetryBatch(R"([
    {"time":"2024-05-01T10:00:00.000Z","type":"platform.start","record":{"requestId":"a","version":"$LATEST"}},
    {"time":"2024-05-01T10:00:00.100Z","type":"platform.runtimeDone","record":{"requestId":"a","status":"success"}},
    {"time":"2024-05-01T10:00:00.100Z","type":"platform.report","record":{"requestId":"b"}},
    {"type":"platform.runtimeDone","record":{"requestId":7}},
    {"type":"platform.runtimeDone"},
    "junk", 3, {"type":"platform.runtimeDone","record":{"requestId":"c","deep":[[[1]]]}}
  ])",
                                 t)
                  .ok());
  EXPECT_EQ(endOf(t, "a"), End::kNoCapture);
  EXPECT_EQ(endOf(t, "b"), End::kTimedOut);  // a report alone does not end anything
  EXPECT_EQ(endOf(t, "c"), End::kNoCapture);
  // Nesting past any event of ours refuses the batch rather than building it.
  const std::string deep = "[" + std::string(40, '[') + std::string(40, ']') + "]";
  for (const std::string bad : {"", "{}", "[1,", "null", deep.c_str()})
    EXPECT_FALSE(readTelemetryBatch(bad, t).ok()) << bad;
}

TEST(TelemetryBatch, SubscriptionBody) {
  auto body = nlohmann::json::parse(telemetrySubscription("http://sandbox.localdomain:4243"));
  EXPECT_EQ(body, nlohmann::json::parse(R"({"schemaVersion":"2022-12-13",
    "destination":{"protocol":"HTTP","URI":"http://sandbox.localdomain:4243"},"types":["platform"],
    "buffering":{"maxItems":1000,"maxBytes":262144,"timeoutMs":25}})"));
}

}  // namespace
