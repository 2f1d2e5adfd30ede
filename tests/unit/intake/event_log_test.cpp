#include "log_server/intake/event_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Want {
  std::string request = "null";  // compact JSON of the field
  std::string response = "null";
  std::string requestId{};
  double latency = 0;
  bool requestBodyTruncated = false;
  bool responseBodyTruncated = false;
};

TEST(DecodeEventLog, WireRules) {
  struct Case {
    std::string text;
    Want want;
  } cases[] = {
      {R"({"request_id":"abc"})", {.requestId = "abc"}},
      {"null", {}},
      {" \r\n null\n", {}},
      {R"({})", {}},
      {R"({"REQUEST":{"a":1},"foo":[1,{"x":null}],"bar":"\u00e9"})", {.request = R"({"a":1.0})"}},
      {R"({"response":{"statusCode":200,"headers":null}})",
       {.response = R"({"headers":null,"statusCode":200.0})"}},
      {R"({"Request_Id":"x","LATENCY":12.5,"requestbodytruncated":true,"ResponseBodyTruncated":true})",
       {.requestId = "x", .latency = 12.5, .requestBodyTruncated = true, .responseBodyTruncated = true}},
      {R"({"request":{"version":"2.0"},"response":{},"request_id":"r","latency":-0.5e2,)"
       R"("requestBodyTruncated":false,"responseBodyTruncated":true})",
       {.request = R"({"version":"2.0"})",
        .response = "{}",
        .requestId = "r",
        .latency = -50,
        .responseBodyTruncated = true}},
      // null leaves a field as in a fresh record (and empties a map filled earlier).
      {R"({"request":null,"request_id":null,"latency":null,"requestBodyTruncated":null})", {}},
      {R"({"request":{"a":1},"request":null,"request_id":"a","request_id":null})", {.requestId = "a"}},
      {R"({"request_id":"a","REQUEST_ID":"b"})", {.requestId = "b"}},
      {"{\"request\":{\"body\":\"a\xff"
       "b\"}}",
       {.request = R"({"body":"a\ufffdb"})"}},
      {"{\"latency\":3}\r\n", {.latency = 3}},
      {R"({"latency":1e-400})", {}},
      {R"({"unknown":)" + std::string(400, '[') + std::string(400, ']') + "}", {}},
  };
  for (const auto& c : cases) {
    auto r = decodeEventLog(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    const EventLog& log = r.value();
    EXPECT_EQ(log.Request().toJsonValue(), JsonValue::parse(c.want.request)) << c.text;
    EXPECT_EQ(log.Response().toJsonValue(), JsonValue::parse(c.want.response)) << c.text;
    EXPECT_EQ(log.RequestId, c.want.requestId) << c.text;
    EXPECT_EQ(log.Latency, c.want.latency) << c.text;
    EXPECT_EQ(log.RequestBodyTruncated, c.want.requestBodyTruncated) << c.text;
    EXPECT_EQ(log.ResponseBodyTruncated, c.want.responseBodyTruncated) << c.text;
  }
}

TEST(DecodeEventLog, NestedNumbersAreDoublesAndNullsArePresent) {
  auto r = decodeEventLog(R"({"response":{"statusCode":200,"body":null}})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().Response().find("statusCode").isNumber());
  EXPECT_TRUE(r.value().Response().toJsonValue()["statusCode"].is_number_float());
  ASSERT_TRUE(r.value().Response().find("body"));
  EXPECT_TRUE(r.value().Response().find("body").isNull());
}

TEST(DecodeEventLog, Failures) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"latency":"5"})", "cannot unmarshal string into field latency of type float64"},
      {R"({"request_id":"a","latency":"5","request":{}})", "cannot unmarshal string into field latency"},
      {R"({"request":"x"})", "cannot unmarshal string into field request of type object"},
      {R"({"response":[]})", "cannot unmarshal array into field response of type object"},
      {R"({"request_id":5})", "cannot unmarshal number into field request_id of type string"},
      {R"({"requestBodyTruncated":"true"})",
       "cannot unmarshal string into field requestBodyTruncated of type bool"},
      {R"({"responseBodyTruncated":1})", "of type bool"},
      {R"({"latency":true})", "cannot unmarshal bool into field latency"},
      {"[]", "cannot unmarshal array into a value of type EventLog"},
      {R"("s")", "cannot unmarshal string into a value of type EventLog"},
      {"1", "cannot unmarshal number"},
      {"true", "cannot unmarshal bool"},
      {"", "unexpected end of JSON input"},
      {"{\"a\":1}{\"b\":2}", "after top-level value"},
      {"{\"a\":1} x", "after top-level value"},
      {"[] x", "after top-level value"},
      {"nul", "unexpected end of JSON input"},
      // A syntax error anywhere wins over a value of the wrong type.
      {R"({"latency":"x",)", "unexpected end of JSON input"},
      {R"({"foo":[1,}]})", "looking for beginning of value"},
      {R"({"latency":1e400})", "does not fit a 64-bit float"},
      {R"({"requestBodyTruncated":tru})", "in literal true"},
      {"{\"request\":{\"a\":\"x\ny\"}}", "in string literal"},
      {R"({"unknown":)" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}",
       "exceeded max depth"},
      {R"({"request":)" + std::string(kMaxJsonDepth, '[') + "}", "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto r = decodeEventLog(c.text);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 80);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos)
        << c.text.substr(0, 80) << " gave: " << r.error().message;
  }
}

TEST(DecodeEventLog, IntoAUsedRecordGivesWhatAFreshOneGets) {
  const std::string texts[] = {
      R"({"request":{"version":"2.0","headers":{"b":"2","a":"1"}},"response":{"statusCode":200},)"
      R"("request_id":"first","latency":3.5,"requestBodyTruncated":true,"responseBodyTruncated":true})",
      "null",
      R"({"response":{"body":"only a response"},"request_id":"second"})",
      R"({"request":{"a":)",  // fails: leaves nothing behind
      R"({"request":{"x":[1,{"y":null}]}})",
  };
  EventLog reused;
  for (const std::string& text : texts) {
    const Status into = decodeEventLogInto(text, reused);
    const Result<EventLog> fresh = decodeEventLog(text);
    ASSERT_EQ(into.ok(), fresh.ok()) << text;
    const EventLog& want = fresh.ok() ? fresh.value() : EventLog();
    EXPECT_EQ(reused.Request().toJsonValue(), want.Request().toJsonValue()) << text;
    EXPECT_EQ(reused.Response().toJsonValue(), want.Response().toJsonValue()) << text;
    EXPECT_EQ(reused.RequestId, want.RequestId) << text;
    EXPECT_EQ(reused.Latency, want.Latency) << text;
    EXPECT_EQ(reused.RequestBodyTruncated, want.RequestBodyTruncated) << text;
    EXPECT_EQ(reused.ResponseBodyTruncated, want.ResponseBodyTruncated) << text;
  }
}

TEST(EventLogPool, KeepsClearedRecordsWithinItsBounds) {
  EventLogPool pool;
  std::vector<EventLog*> given;
  for (size_t i = 0; i < EventLogPool::kMaxKept + 3; ++i) {
    auto log = std::make_unique<EventLog>();
    ASSERT_TRUE(decodeEventLogInto(R"({"request_id":"r","request":{"a":"b"}})", *log).ok());
    given.push_back(log.get());
    pool.give(std::move(log));
  }
  auto big = std::make_unique<EventLog>();
  big->RequestId.assign(EventLogPool::kMaxKeptBytes, 'x');  // grew too large to keep
  pool.give(std::move(big));

  std::vector<std::unique_ptr<EventLog>> taken;
  for (size_t i = 0; i < EventLogPool::kMaxKept; ++i) {
    taken.push_back(pool.take());
    EXPECT_NE(std::find(given.begin(), given.end(), taken.back().get()), given.end()) << i;
    EXPECT_TRUE(taken.back()->RequestId.empty() && taken.back()->Request().isNull()) << i;
    EXPECT_GT(taken.back()->Doc.capacityBytes(), EventLog().Doc.capacityBytes())
        << i;  // kept with its memory
  }
  // Only kMaxKept were kept, and not the big one: the next is new (it has no memory yet).
  auto next = pool.take();
  EXPECT_EQ(next->Doc.capacityBytes(), EventLog().Doc.capacityBytes());
  EXPECT_TRUE(next->RequestId.empty());

  pool.give(std::move(next));
  pool.release();
  auto afterRelease = pool.take();
  EXPECT_TRUE(afterRelease != nullptr && afterRelease->RequestId.empty());
}

}  // namespace
