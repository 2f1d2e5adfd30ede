#include "log_server/telemetry/stats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace {

TEST(Stats, JsonHasAll46MembersInOrderWithRenamedEnqueueKey) {
  StatsSnapshot s;
  s.ExtensionRegisterCount = 1;
  s.EventEnqueueFailures = 7;
  s.UnsupportedEventType = 18446744073709551615ull;
  std::string json = statsToJson(s);
  EXPECT_EQ(json.rfind(R"({"ExtensionRegisterCount":1,"NextEventSuccessCount":0,)", 0), 0u) << json;
  EXPECT_NE(json.find(R"("QueuedEvents":0,"EventEnqueueFailure":7,"SkipMethods":0)"), std::string::npos);
  EXPECT_NE(json.find(R"("LogJsonMarshalFailed":0,"UnsupportedEventType":18446744073709551615})"),
            std::string::npos);
  EXPECT_EQ(json.find(' '), std::string::npos);
  auto parsed = nlohmann::ordered_json::parse(json);
  ASSERT_EQ(parsed.size(), 46u);
  EXPECT_EQ(parsed.begin().key(), "ExtensionRegisterCount");
  EXPECT_TRUE(parsed.contains("CompressionFailures"));
  EXPECT_FALSE(parsed.contains("EventEnqueueFailures"));
}

TEST(Stats, ClearResetsEveryCounterAndConcurrentIncrementsAreNotTorn) {
  std::atomic<bool> go{true};
  std::thread writer([&] {
    while (go.load()) incrementStats(extensionStats.QueuedEvents);
  });
  for (int i = 0; i < 1000; ++i) {
    incrementStats(extensionStats.SkipUris);
    clearStats();
  }
  go = false;
  writer.join();
  clearStats();
  std::string json = statsToJson(snapshotStats());
  auto parsed = nlohmann::json::parse(json);
  for (const auto& [k, v] : parsed.items()) EXPECT_EQ(v.get<uint64_t>(), 0u) << k;
}

}  // namespace
