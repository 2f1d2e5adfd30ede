#include "log_server/normalise/api_gateway.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "tests/unit/normalise/normalise_support.h"

namespace {

using normtest::b64;
using normtest::parse;

JsonValue baseEvent() {
  return parse(R"({"version":"2.0","headers":{"x-amzn-trace-id":"trace-1"},
    "requestContext":{"http":{"method":"POST","path":"/orders","protocol":"HTTP/1.1","sourceIp":"192.0.2.1"},
      "requestId":"ctx-id","routeKey":"POST /orders","timeEpoch":1707572701000}})");
}

class ApiGatewayTest : public normtest::NormaliseTest {
 protected:
  Result<std::string> map(const JsonValue& event, bool agentTruncated = false) {
    return processRequestApiGateway(settings(), normtest::node(event), record, agentTruncated, "inv-id", 42);
  }
  JsonValue headers() { return normtest::section(record.Request)["headers"]; }
  ControllerEventLog record;
};

TEST_F(ApiGatewayTest, MapsRequestSideInDefaultMode) {
  JsonValue e = baseEvent();
  e["headers"]["Content-Type"] = "text/plain";  // not looked up: the lookup is lower-case only
  e["headers"]["X-Request-Id"] = "client-chosen";
  e["headers"]["X-Multi"] = parse(R"(["a",1.5])");
  e["rawQueryString"] = "a=1&b=2";
  Result<std::string> v = map(e);
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v.value(), "1.1");
  EXPECT_EQ(normtest::section(record.Request),
            parse(R"({"body64":"","method":"POST","uri":"/orders","querystring":"a=1&b=2",
    "headers":{"content-type":"text/plain","x-amzn-trace-id":"trace-1","x-multi":["a",1.5],
      "x-http-version":"1.1","x-tw-aws-request-id":"ctx-id","x-request-id":"inv-id",
      "x-tw-aws-route-key":"POST /orders","x-tw-aws-function-name":"orders-fn","x-tw-extension-version":"2.4.1"}})"));
  EXPECT_EQ(record.ClientIp, "192.0.2.1");
  EXPECT_EQ(record.ClientPort, 0);
  EXPECT_EQ(record.StartedAt, 1707572701000u);
  EXPECT_TRUE(record.Tries.empty());
  EXPECT_EQ(record.Latencies, (std::map<std::string, int64_t>{{"request", 42}}));
  EXPECT_EQ(normtest::section(record.Request)["headers"]["x-multi"][1].type(),
            JsonValue::value_t::number_float);
}

TEST_F(ApiGatewayTest, RequiredMembersMissingFailWithoutTouchingRecord) {
  const char* events[] = {R"({"version":"2.0","headers":{}})", R"({"version":"2.0","requestContext":{}})",
                          R"({"version":"2.0","requestContext":{},"headers":null})",
                          R"({"version":"2.0","requestContext":[],"headers":{}})"};
  for (const char* text : events) {
    testsupport::LogCapture cap(WarnLevel);
    record.ClientIp = "untouched";
    Result<std::string> v = map(parse(text));
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().message, "request parsing error");
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"[Tarnwick] Error in parsing request event"});
    EXPECT_EQ(record.ClientIp, "untouched");
    EXPECT_TRUE(record.Request.empty());
  }
}

TEST_F(ApiGatewayTest, WithoutHttpObjectValuesAreEmpty) {
  Result<std::string> v = map(parse(R"({"headers":{},"requestContext":{"http":"GET"}})"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), "");
  EXPECT_EQ(normtest::section(record.Request)["method"], "");
  EXPECT_EQ(normtest::section(record.Request)["uri"], "");
  EXPECT_EQ(record.ClientIp, "");
  EXPECT_EQ(headers()["x-http-version"], "");
  EXPECT_EQ(headers()["x-tw-aws-route-key"], "");
}

TEST_F(ApiGatewayTest, HttpVersionDropsFirstFiveBytes) {
  const std::pair<const char*, const char*> cases[] = {{"HTTP/1.1", "1.1"}, {"HTTP/2.0", "2.0"},
                                                       {"HTTP/1", "1"},     {"HTTP/", ""},
                                                       {"HTTP", ""},        {"XXXXX9", "9"}};
  for (const auto& [protocol, version] : cases) {
    JsonValue e = baseEvent();
    e["requestContext"]["http"]["protocol"] = protocol;
    Result<std::string> v = map(e);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value(), version) << protocol;
    EXPECT_EQ(headers()["x-http-version"], version);
  }
}

TEST_F(ApiGatewayTest, StartTimeSources) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::optional<JsonValue> epoch;
    std::optional<JsonValue> time;
    uint64_t expected;
  } cases[] = {
      {"epoch cut toward zero", JsonValue(1707569101000.7), std::nullopt, 1707569101000},
      {"epoch wins over time", JsonValue(1707569101000.0), JsonValue("10/Feb/2024:13:45:01 +0000"),
       1707569101000},
      {"time alone", std::nullopt, JsonValue("10/Feb/2024:13:45:01 +0000"), 1707572701000},
      {"neither: the clock", std::nullopt, std::nullopt, normtest::kNowMs},
      {"negative epoch: time", JsonValue(-5.0), JsonValue("10/Feb/2024:13:45:01 +0000"), 1707572701000},
      {"NaN epoch: clock", JsonValue(nan), std::nullopt, normtest::kNowMs},
      {"epoch 2^64: time", JsonValue(18446744073709551616.0), JsonValue("10/Feb/2024:13:45:01 +0000"),
       1707572701000},
      {"epoch just below 2^64", JsonValue(18446744073709549568.0), std::nullopt, 18446744073709549568u},
      {"epoch as text: clock", JsonValue("1707569101000"), std::nullopt, normtest::kNowMs},
      {"time before 1970: 0", std::nullopt, JsonValue("31/Dec/1969:23:59:59 +0000"), 0},
      {"time as number: clock", std::nullopt, JsonValue(1707572701000.0), normtest::kNowMs},
  };
  for (const auto& c : cases) {
    JsonValue e = baseEvent();
    e["requestContext"].erase("timeEpoch");
    if (c.epoch) e["requestContext"]["timeEpoch"] = *c.epoch;
    if (c.time) e["requestContext"]["time"] = *c.time;
    ASSERT_TRUE(map(e).ok()) << c.name;
    EXPECT_EQ(record.StartedAt, c.expected) << c.name;
  }
  testsupport::LogCapture cap(WarnLevel);
  JsonValue e = baseEvent();
  e["requestContext"].erase("timeEpoch");
  e["requestContext"]["time"] = "yesterday";
  ASSERT_TRUE(map(e).ok());
  EXPECT_EQ(record.StartedAt, static_cast<uint64_t>(normtest::kNowMs));
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST_F(ApiGatewayTest, QueryStringSpellings) {
  struct Case {
    std::optional<JsonValue> upper, lower;
    std::optional<std::string> expected;
  } cases[] = {
      {JsonValue("a=1&b=2"), std::nullopt, "a=1&b=2"},
      {std::nullopt, JsonValue("x=%3C1%3E&y"), "x=%3C1%3E&y"},
      {JsonValue("up=1"), JsonValue("low=1"), "up=1"},
      {JsonValue(""), JsonValue("low=1"), std::nullopt},  // present but empty: no entry
      {JsonValue(5.0), JsonValue("low=1"), "low=1"},      // wrong kind counts as absent
      {std::nullopt, JsonValue(""), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    JsonValue e = baseEvent();
    if (c.upper) e["RawQueryString"] = *c.upper;
    if (c.lower) e["rawQueryString"] = *c.lower;
    ASSERT_TRUE(map(e).ok());
    if (c.expected) {
      EXPECT_EQ(normtest::section(record.Request)["querystring"], *c.expected);
    } else {
      EXPECT_FALSE(normtest::section(record.Request).contains("querystring"))
          << normtest::section(record.Request).dump();
    }
  }
}

TEST_F(ApiGatewayTest, SkippedEventYieldsErrorAndNoRecord) {
  controllerConfig.SkipUris = {"/health"};
  JsonValue e = baseEvent();
  e["requestContext"]["http"]["method"] = "GET";
  e["requestContext"]["http"]["path"] = "/health";
  Result<std::string> v = map(e);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "skip api (GET /health)");
  EXPECT_TRUE(record.Request.empty());
  EXPECT_EQ(extensionStats.SkipUris.load(), 1u);

  e = baseEvent();
  e["headers"]["content-type"] = "text/plain";
  v = map(e);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "skip api (POST /orders)");
  EXPECT_EQ(extensionStats.SkipContentType.load(), 1u);
}

TEST_F(ApiGatewayTest, FilterDebugLinesInOrder) {
  testsupport::LogCapture cap(DebugLevel);
  JsonValue e = baseEvent();
  e["headers"]["content-type"] = "application/json";
  e["headers"]["content-length"] = "7";
  e["body"] = "{\"a\":1}";
  ASSERT_TRUE(map(e).ok());
  auto lines = cap.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[Tarnwick] method POST uri /orders contentType application/json");
  EXPECT_EQ(lines[1], "[Tarnwick] Pattern json|form|xml|graphql found in ContentType application/json");
  EXPECT_EQ(lines[2], "[Tarnwick] Body size 7 content length 7 Base64Encoded false");
}

TEST_F(ApiGatewayTest, ModesDecideHeadersAndBody) {
  JsonValue e = baseEvent();
  e["headers"]["content-length"] = "0042";
  e["body"] = "hello";
  e["rawQueryString"] = "q=1";
  struct Case {
    LoggingModeType mode;
    const char* section;
  } cases[] = {
      {MetadataMode, R"({"method":"POST","uri":"/orders","querystring":"q=1","headers":{
        "content-length":"42","x-amzn-trace-id":"trace-1","x-http-version":"1.1","x-tw-aws-request-id":"ctx-id",
        "x-request-id":"inv-id","x-tw-aws-route-key":"POST /orders","x-tw-aws-function-name":"orders-fn",
        "x-tw-extension-version":"2.4.1"}})"},
      {MinimumMode, R"({"method":"POST","uri":"/orders","querystring":"q=1"})"},
      {NoLoggingMode, R"({"method":"POST","uri":"/orders","querystring":"q=1"})"},
  };
  for (const auto& c : cases) {
    setMode(c.mode);
    clearStats();
    ASSERT_TRUE(map(e).ok());
    EXPECT_EQ(normtest::section(record.Request), parse(c.section)) << int(c.mode);
    EXPECT_EQ(extensionStats.RequestBodyEncoded.load() + extensionStats.RequestBodyTruncated.load(), 0u);
  }
}

}  // namespace

namespace {

// The mode a capture's settings were taken under decides its whole record, even when the
// controller switches the mode while it is being mapped.
TEST_F(ApiGatewayTest, OneCaptureIsWrittenUnderTheModeItsSettingsHold) {
  setMode(MinimumMode);
  const CaptureSettings taken = settings();
  setMode(DefaultMode);
  JsonValue e = parse(R"({"version":"2.0","headers":{},"requestContext":{},"body":"hello"})");
  ASSERT_TRUE(processRequestApiGateway(taken, normtest::node(e), record, false, "inv-id", 42).ok());
  EXPECT_FALSE(normtest::section(record.Request).contains("body64"));
  EXPECT_FALSE(normtest::section(record.Request).contains("headers"));
  EXPECT_EQ(record.StartedAt, static_cast<uint64_t>(normtest::kNowMs));  // no event time: the settings' clock
}

}  // namespace

namespace {

// Payload 2.0 moves the cookies out of the headers; the record carries them as the client
// sent them, as a load-balancer record of the same request does.
TEST_F(ApiGatewayTest, CookiesArrayBecomesOneCookieHeader) {
  struct Case {
    const char* cookies;
    const char* headerCookie;  // a cookie header the event has besides, or null
    std::optional<std::string> expected;
  } cases[] = {
      {R"(["session=8d2f","theme=dark"])", nullptr, "session=8d2f; theme=dark"},
      {R"(["a=1"])", nullptr, "a=1"},
      {R"(["a=1",7,"b=2"])", nullptr, "a=1; b=2"},
      {R"([])", nullptr, std::nullopt},
      {R"("a=1")", nullptr, std::nullopt},
      {R"(["a=1"])", "cookie", "from-header"},
      {R"(["a=1"])", "Cookie", "from-header"},
  };
  for (const Case& c : cases) {
    JsonValue e = baseEvent();
    e["cookies"] = parse(c.cookies);
    if (c.headerCookie) e["headers"][c.headerCookie] = "from-header";
    ASSERT_TRUE(map(e).ok());
    const JsonValue h = headers();
    if (c.expected) {
      EXPECT_EQ(h.value("cookie", JsonValue()), *c.expected) << c.cookies;
    } else {
      EXPECT_FALSE(h.contains("cookie")) << c.cookies;
    }
  }
  setMode(MinimumMode);
  JsonValue e = baseEvent();
  e["cookies"] = parse(R"(["a=1"])");
  ASSERT_TRUE(map(e).ok());
  EXPECT_FALSE(normtest::section(record.Request).contains("headers"));
}

}  // namespace
