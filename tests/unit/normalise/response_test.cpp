#include "log_server/normalise/response.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/unit/normalise/normalise_support.h"

namespace {

using normtest::b64;
using normtest::parse;

class ResponseTest : public normtest::NormaliseTest {
 protected:
  JsonValue map(const JsonValue& response, bool agentTruncated = false) {
    record.Request = "request side";
    EXPECT_TRUE(
        processResponse(settings(), normtest::node(response), record, "1.1", agentTruncated, "inv-id").ok());
    EXPECT_EQ(record.Request, "request side");
    return normtest::section(record.Response);
  }
  std::string text(const JsonValue& response, bool agentTruncated = false) {
    return toText(map(response, agentTruncated));
  }
  static std::string toText(const JsonValue& v) {
    std::string out;
    EXPECT_TRUE(appendJsonValue(v, out).ok());
    return out;
  }
  ControllerEventLog record;
};

constexpr const char* kSensor =
    R"("X-Tw-Plugin-Version":"2.4.1","X-Tw-Sensor-Hostname":"sensor-host","X-Tw-Sensor-Instance":"sensor-instance")";

TEST_F(ResponseTest, EmptyResponseInDefaultMode) {
  for (const char* in : {"null", "{}", R"({"headers":null,"statusCode":"200","body":{"a":1}})",
                         R"({"headers":["x"],"statusCode":true,"body":5})"}) {
    EXPECT_EQ(text(parse(in)), std::string(R"({"body64":"","headers":{)") + kSensor +
                                   R"(,"x-http-version":"1.1","x-request-id":"inv-id"},"status":0})")
        << in;
  }
}

TEST_F(ResponseTest, StatusCutTowardZero) {
  const std::pair<const char*, int64_t> cases[] = {{"200", 200},
                                                   {"201.7", 201},
                                                   {"-3.5", -3},
                                                   {"1e300", std::numeric_limits<int64_t>::max()},
                                                   {"-1e300", std::numeric_limits<int64_t>::min()},
                                                   {"\"200\"", 0}};
  for (const auto& [status, expected] : cases) {
    JsonValue r = map(parse(std::string(R"({"statusCode":)") + status + "}"));
    EXPECT_EQ(r["status"].get<int64_t>(), expected) << status;
    EXPECT_TRUE(r["status"].is_number_integer());
  }
}

struct BodyCase {
  const char* name;
  std::optional<std::string> declared;
  std::string body;
  bool agentTruncated;
  std::optional<std::string> contentLength;
  std::string body64;
  bool truncated;
  uint64_t truncatedCount, encodedCount;
};

TEST_F(ResponseTest, BodyRule) {
  const std::string limit(61440, 'a'), big(61441, 'a'), huge(70000, 'a');
  const BodyCase cases[] = {
      {"declared 12, 5 bytes", "12", "hello", false, "12", b64("hello"), false, 0, 1},
      {"declared 99999999, 5 bytes", "99999999", "hello", false, "5", b64("hello"), false, 0, 1},
      {"no length, at the limit", std::nullopt, limit, false, "61440", b64(limit), false, 0, 1},
      {"no length, over the limit", std::nullopt, big, false, "61441", "", true, 1, 0},
      {"declared within the limit is trusted, longer body kept whole", "100", huge, false, "100", b64(huge),
       false, 0, 1},
      {"agent truncated: captured header stays", "30", "hello", true, "30", "", true, 0, 0},
      {"agent truncated, no header", std::nullopt, "hello", true, std::nullopt, "", true, 0, 0},
      {"JSON with blanks", std::nullopt, " {\"a\": 1} ", false, "10", b64("{\"a\": 1}"), false, 0, 1},
      {"five letters, not JSON", std::nullopt, "hello", false, "5", b64("hello"), false, 0, 1},
      {"empty body", std::nullopt, "", false, std::nullopt, "", false, 0, 0},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    clearStats();
    JsonValue in = {
        {"statusCode", 200.0}, {"body", c.body}, {"headers", {{"Content-Type", "application/json"}}}};
    if (c.declared) in["headers"]["Content-Length"] = *c.declared;
    JsonValue r = map(in, c.agentTruncated);
    const JsonValue& h = r["headers"];
    if (c.contentLength) {
      EXPECT_EQ(h.value("content-length", "<none>"), *c.contentLength);
    } else {
      EXPECT_FALSE(h.contains("content-length"));
    }
    EXPECT_EQ(r["body64"], c.body64);
    EXPECT_EQ(h.contains("x-tw-resp-truncated-body"), c.truncated);
    EXPECT_EQ(extensionStats.ResponseBodyTruncated.load(), c.truncatedCount);
    EXPECT_EQ(extensionStats.ResponseBodyEncoded.load(), c.encodedCount);
  }
}

TEST_F(ResponseTest, RejectedContentTypeGivesEmptyBody) {
  JsonValue in = parse(R"({"statusCode":200,"body":"<p>hi</p>","headers":{"Content-Type":"text/html"}})");
  EXPECT_EQ(
      text(in),
      std::string(R"({"body64":"","headers":{)") + kSensor +
          R"(,"content-type":"text/html","x-http-version":"1.1","x-request-id":"inv-id"},"status":200})");
  EXPECT_EQ(extensionStats.SkipContentType.load(), 1u);
  EXPECT_EQ(extensionStats.ResponseBodyEncoded.load(), 0u);
}

TEST_F(ResponseTest, OnlyExactHeaderNamesAreLookedUp) {
  // "content-type" in lower case is copied but not looked up: the body passes the test.
  JsonValue in = parse(R"({"body":"plain","headers":{"content-type":"text/plain","content-length":"99",
    "X-REQUEST-ID":"handler","x-tw-sensor-hostname":"mine"}})");
  JsonValue r = map(in);
  EXPECT_EQ(r["body64"], b64("plain"));
  EXPECT_EQ(r["headers"]["content-length"], "5");  // measured: no declared "Content-Length"
  EXPECT_EQ(r["headers"]["content-type"], "text/plain");
  EXPECT_EQ(r["headers"]["x-request-id"], "inv-id");
  EXPECT_EQ(r["headers"]["x-tw-sensor-hostname"], "mine");
  EXPECT_EQ(r["headers"]["X-Tw-Sensor-Hostname"], "sensor-host");
  EXPECT_EQ(extensionStats.SkipContentType.load(), 0u);
}

TEST_F(ResponseTest, MetadataModeNeverReadsTheBody) {
  setMode(MetadataMode);
  JsonValue in = parse(
      R"({"statusCode":200,"body":"hello","headers":{"Content-Length":"0042","Content-Type":"text/x"}})");
  EXPECT_EQ(
      text(in),
      std::string(R"({"headers":{)") + kSensor +
          R"(,"content-length":"42","content-type":"text/x","x-http-version":"1.1","x-request-id":"inv-id"},)"
          R"("status":200})");
  EXPECT_EQ(extensionStats.SkipContentType.load() + extensionStats.ResponseBodyEncoded.load(), 0u);
}

TEST_F(ResponseTest, MinimumAndNoLoggingModesCarryStatusOnly) {
  for (LoggingModeType mode : {MinimumMode, NoLoggingMode}) {
    setMode(mode);
    JsonValue in = parse(R"({"statusCode":404,"body":"x","headers":{"Content-Type":"application/json"}})");
    EXPECT_EQ(text(in, true), R"({"status":404})");
  }
}

}  // namespace
