// The request body rule, driven through both request mappings.
#include <gtest/gtest.h>

#include <optional>

#include "log_server/normalise/api_gateway.h"
#include "log_server/normalise/load_balancer.h"
#include "tests/unit/normalise/normalise_support.h"

namespace {

using normtest::b64;
using normtest::parse;

struct BodyCase {
  const char* name;
  std::optional<std::string> declared;  // the "content-length" header
  std::string body;
  const char* flag = nullptr;  // name of a true base64 flag member
  bool agentTruncated = false;
  std::optional<std::string> contentLength;  // expected "content-length" entry
  std::string body64;
  bool truncated = false;
  uint64_t truncatedCount = 0, encodedCount = 0, decodeFailures = 0;
};

std::string bytes(size_t n) {
  return std::string(n, 'a');
}

std::vector<BodyCase> bodyCases() {
  const std::string big = bytes(61441), limit = bytes(61440), hundred = bytes(100);
  const std::string pngLike = std::string("\x89PNG\r\n\x1a\n\x00\x01", 10) + bytes(90);
  return {
      {"no length, body at the limit", std::nullopt, limit, nullptr, false, "61440", b64(limit), false, 0, 1,
       0},
      {"no length, body over the limit", std::nullopt, big, nullptr, false, "61441", "", true, 1, 0, 0},
      {"declared 12, 5 bytes", "12", "hello", nullptr, false, "12", b64("hello"), false, 0, 1, 0},
      {"declared 99999999, 5 bytes", "99999999", "hello", nullptr, false, "5", b64("hello"), false, 0, 1, 0},
      {"declared within the limit is trusted, longer body kept whole", "100", bytes(70000), nullptr, false,
       "100", b64(bytes(70000)), false, 0, 1, 0},
      {"declared length not decimal counts as 0", "+5", "hello", nullptr, false, "5", b64("hello"), false, 0,
       1, 0},
      {"flagged, decoded over the limit", std::nullopt, b64(big), "IsBase64Encoded", false, "61441", "", true,
       1, 0, 0},
      {"flagged, decoded 100 bytes", std::nullopt, b64(pngLike), "IsBase64Encoded", false, "100",
       b64(pngLike), false, 0, 0, 0},
      {"flagged (platform spelling)", std::nullopt, b64(hundred), "isBase64Encoded", false, "100",
       b64(hundred), false, 0, 0, 0},
      {"flagged, declared within the limit: not decoded or measured", "10", b64(big), "isBase64Encoded",
       false, "10", b64(big), false, 0, 0, 0},
      {"flagged, not base64", std::nullopt, "not base64!", "IsBase64Encoded", false, std::nullopt,
       "not base64!", false, 0, 0, 1},
      {"agent truncated, declared header stays as copied", "30", "hello", nullptr, true, "30", "", true, 0, 0,
       0},
      {"agent truncated, no header", std::nullopt, "hello", nullptr, true, std::nullopt, "", true, 0, 0, 0},
      {"JSON with blanks around", std::nullopt, " {\"a\": [1, 2]} ", nullptr, false, "15",
       b64("{\"a\": [1, 2]}"), false, 0, 1, 0},
      {"not JSON: bytes as they are", std::nullopt, "hello", nullptr, false, "5", b64("hello"), false, 0, 1,
       0},
      {"empty body", std::nullopt, "", nullptr, false, std::nullopt, "", false, 0, 0, 0},
  };
}

class RequestBodyTest : public normtest::NormaliseTest {
 protected:
  void check(const BodyCase& c, const JsonValue& section) {
    SCOPED_TRACE(c.name);
    const JsonValue& h = section["headers"];
    if (c.contentLength) {
      EXPECT_EQ(h.value("content-length", "<none>"), *c.contentLength);
    } else {
      EXPECT_FALSE(h.contains("content-length"));
    }
    EXPECT_EQ(section["body64"], c.body64);
    EXPECT_EQ(h.contains("x-tw-req-truncated-body"), c.truncated);
    if (c.truncated) {
      EXPECT_EQ(h["x-tw-req-truncated-body"], "true");
    }
    EXPECT_EQ(extensionStats.RequestBodyTruncated.load(), c.truncatedCount);
    EXPECT_EQ(extensionStats.RequestBodyEncoded.load(), c.encodedCount);
    EXPECT_EQ(extensionStats.RequestBodyBase64DecodeFailures.load(), c.decodeFailures);
  }
  static void addBody(const BodyCase& c, JsonValue& e) {
    if (c.declared) e["headers"]["content-length"] = *c.declared;
    e["body"] = c.body;
    if (c.flag) e[c.flag] = true;
  }
};

TEST_F(RequestBodyTest, ApiGateway) {
  for (const BodyCase& c : bodyCases()) {
    clearStats();
    testsupport::LogCapture cap(WarnLevel);
    JsonValue e = parse(R"({"version":"2.0","headers":{},"requestContext":{}})");
    addBody(c, e);
    ControllerEventLog record;
    ASSERT_TRUE(
        processRequestApiGateway(settings(), normtest::node(e), record, c.agentTruncated, "id", 0).ok())
        << c.name;
    check(c, normtest::section(record.Request));
    auto lines = cap.lines();
    if (c.decodeFailures) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "[Tarnwick] Failed to decode body: illegal base64 data at input byte 3");
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

TEST_F(RequestBodyTest, LoadBalancer) {
  for (const BodyCase& c : bodyCases()) {
    clearStats();
    testsupport::LogCapture cap(WarnLevel);
    JsonValue e = parse(R"({"requestContext":{"elb":{}},"headers":{}})");
    addBody(c, e);
    ControllerEventLog record;
    ASSERT_TRUE(processRequestALB(settings(), normtest::node(e), record, c.agentTruncated, "id", 0).ok())
        << c.name;
    check(c, normtest::section(record.Request));
  }
}

TEST_F(RequestBodyTest, CapitalisedFlagIsReadFirst) {
  JsonValue e = parse(R"({"version":"2.0","headers":{},"requestContext":{},"body":"aGk=",
    "IsBase64Encoded":false,"isBase64Encoded":true})");
  ControllerEventLog record;
  ASSERT_TRUE(processRequestApiGateway(settings(), normtest::node(e), record, false, "id", 0).ok());
  EXPECT_EQ(normtest::section(record.Request)["body64"], b64("aGk="));  // treated as text and encoded
  EXPECT_EQ(extensionStats.RequestBodyEncoded.load(), 1u);
}

TEST_F(RequestBodyTest, ConfiguredLimitApplies) {
  controllerConfig.MaxBodySize = 4;
  JsonValue e = parse(R"({"version":"2.0","headers":{},"requestContext":{},"body":"hello"})");
  ControllerEventLog record;
  ASSERT_TRUE(processRequestApiGateway(settings(), normtest::node(e), record, false, "id", 0).ok());
  EXPECT_EQ(normtest::section(record.Request)["body64"], "");
  EXPECT_EQ(normtest::section(record.Request)["headers"]["content-length"], "5");
}

}  // namespace
