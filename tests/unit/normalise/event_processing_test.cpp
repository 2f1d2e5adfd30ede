#include "log_server/normalise/event_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/unit/normalise/normalise_support.h"

namespace {

using normtest::parse;

class EventProcessingTest : public normtest::NormaliseTest {};

TEST_F(EventProcessingTest, DetectsTriggerKinds) {
  const std::pair<const char*, LambdaTriggerType> cases[] = {
      {R"({"version":"2.0","requestContext":{"http":{}}})", ApiGatewayV2},
      {R"({"version":"2.0","requestContext":{"elb":{}}})", ApiGatewayV2},
      {R"({"requestContext":{"elb":{"targetGroupArn":"arn"}}})", ApplicationLoadBalancer},
      {R"({"version":"1.0","requestContext":{"elb":{}}})", ApplicationLoadBalancer},
      {R"({"version":2.0})", UnsupportedType},
      {R"({"version":"2.0 "})", UnsupportedType},
      {R"({"requestContext":{"elb":"x"}})", UnsupportedType},
      {R"({"requestContext":[{"elb":{}}]})", UnsupportedType},
      {"null", UnsupportedType},
      // API Gateway payload 1.0 (REST APIs): "version" "1.0", or no version and an "httpMethod".
      {R"({"version":"1.0","requestContext":{}})", ApiGatewayV1},
      {R"({"httpMethod":"GET","requestContext":{"identity":{}}})", ApiGatewayV1},
      {R"({"version":null,"httpMethod":"GET","requestContext":{}})", ApiGatewayV1},
      {R"({"httpMethod":"GET","requestContext":{"elb":{}}})", ApplicationLoadBalancer},
      {R"({"version":"1.0"})", UnsupportedType},
      {R"({"version":"1.0","requestContext":null})", UnsupportedType},
      {R"({"httpMethod":"GET"})", UnsupportedType},
      {R"({"httpMethod":7,"requestContext":{}})", UnsupportedType},
      {R"({"version":1.0,"httpMethod":"GET","requestContext":{}})", UnsupportedType},
      {R"({"version":"1.1","httpMethod":"GET","requestContext":{}})", UnsupportedType},
      // WebSocket APIs, also when the event carries REST-like members.
      {R"({"httpMethod":"POST","requestContext":{"connectionId":"c=","eventType":"CONNECT"}})",
       UnsupportedType},
      {R"({"version":"1.0","requestContext":{"eventType":"MESSAGE"}})", UnsupportedType},
      {R"({"requestContext":{"routeKey":"$connect","connectionId":"c="}})", UnsupportedType},
      // CloudFront (Lambda@Edge) and other triggers.
      {R"({"Records":[{"cf":{"request":{"method":"GET","uri":"/"}}}]})", UnsupportedType},
      {R"({"Records":[{"eventSource":"aws:sqs"}]})", UnsupportedType},
  };
  for (const auto& [event, kind] : cases) {
    clearStats();
    EXPECT_EQ(detectTriggerType(normtest::node(parse(event))), kind) << event;
    EXPECT_EQ(extensionStats.UnsupportedEventType.load(), kind == UnsupportedType ? 1u : 0u);
  }
}

TEST_F(EventProcessingTest, UnsupportedEventIsLoggedAndCounted) {
  EventLog event;  // no "request": the event is null
  ControllerEventLog record;
  Status s = processEvent(settings(), event, record);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "unsupported request format");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[Tarnwick] Unsupported event: null",
                                      "[Tarnwick] Error in processing request data: unsupported request "
                                      "format"}));
  EXPECT_EQ(extensionStats.UnsupportedEventType.load(), 1u);
  EXPECT_EQ(extensionStats.ProcessRequestErrors.load(), 1u);
  EXPECT_TRUE(record.Request.empty());
}

TEST_F(EventProcessingTest, UnsupportedEventWrittenWithWireEscapes) {
  EventLog event;
  testkit::setRequest(event, parse(R"({"version":2.0,"b":"<x>"})"));
  ControllerEventLog record;
  ASSERT_FALSE(processEvent(settings(), event, record).ok());
  EXPECT_EQ(log.lines().at(0), R"([Tarnwick] Unsupported event: {"b":"\u003cx\u003e","version":2})");
}

TEST_F(EventProcessingTest, UnsupportedEventLogMasksCredentials) {
  EventLog event;
  testkit::setRequest(event, parse(R"({"version":"1.0","headers":{"Authorization":"Bearer secret","Host":"h"},
    "multiValueHeaders":{"Cookie":["a=1"],"Accept":["*/*"]},"cookies":["s=2"]})"));
  ControllerEventLog record;
  ASSERT_FALSE(processEvent(settings(), event, record).ok());
  EXPECT_EQ(log.lines().at(0),
            R"([Tarnwick] Unsupported event: {"cookies":"***","headers":{"Authorization":"***","Host":"h"},)"
            R"("multiValueHeaders":{"Accept":["*/*"],"Cookie":"***"},"version":"1.0"})");
  EXPECT_EQ(event.Request().find("headers").find("Authorization").text(),
            "Bearer secret");  // the capture itself is unchanged
}

TEST_F(EventProcessingTest, RequestErrorsAreCountedOnce) {
  controllerConfig.SkipUris = {"/health"};
  struct Case {
    const char* request;
    const char* error;
    const char* mappingLine;  // logged before the request-error line, at warn level or above
  } cases[] = {
      {R"({"version":"2.0","requestContext":{}})", "request parsing error",
       "[Tarnwick] Error in parsing request event"},
      {R"({"requestContext":{"elb":{}}})", "request parsing error",
       "[Tarnwick] Error in parsing ALB request event"},
      {R"({"version":"2.0","headers":{},"requestContext":{"http":{"method":"GET","path":"/health"}}})",
       "skip api (GET /health)", nullptr},
  };
  for (const auto& c : cases) {
    clearStats();
    testsupport::LogCapture cap(WarnLevel);
    EventLog event;
    testkit::setRequest(event, parse(c.request));
    ControllerEventLog record;
    Status s = processEvent(settings(), event, record);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.error);
    std::vector<std::string> expected;
    if (c.mappingLine) expected.push_back(c.mappingLine);
    expected.push_back(std::string("[Tarnwick] Error in processing request data: ") + c.error);
    EXPECT_EQ(cap.lines(), expected);
    EXPECT_EQ(extensionStats.ProcessRequestErrors.load(), 1u);
    EXPECT_EQ(extensionStats.ProcessResponseErrors.load(), 0u);
    EXPECT_EQ(extensionStats.UnsupportedEventType.load(), 0u);
  }
  EXPECT_EQ(extensionStats.SkipUris.load(), 1u);
}

TEST_F(EventProcessingTest, LatencyCutTowardZeroAndSaturated) {
  const std::pair<double, int64_t> cases[] = {
      {12.9, 12},
      {-3.7, -3},
      {0.999, 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {9223372036854775808.0, std::numeric_limits<int64_t>::max()},
      {std::nan(""), 0},
  };
  for (const auto& [latency, whole] : cases) {
    EventLog event;
    testkit::setRequest(event, parse(R"({"version":"2.0","headers":{},"requestContext":{}})"));
    event.Latency = latency;
    ControllerEventLog record;
    ASSERT_TRUE(processEvent(settings(), event, record).ok());
    EXPECT_EQ(record.Latencies.at("request"), whole) << latency;
  }
}

TEST_F(EventProcessingTest, JoinsRequestAndResponseAndResetsReusedRecord) {
  EventLog event;
  testkit::setRequest(
      event, parse(R"({"requestContext":{"elb":{}},"headers":{"x-forwarded-proto-version":"HTTP/2.0"},
    "httpMethod":"GET","path":"/a"})"));
  testkit::setResponse(event, parse(R"({"statusCode":200})"));
  event.RequestId = "rid";
  ControllerEventLog record;
  record.Tries.push_back("stale");
  record.ClientIp = "stale";
  record.Latencies["stale"] = 1;
  ASSERT_TRUE(processEvent(settings(), event, record).ok());
  EXPECT_TRUE(record.Tries.empty());
  EXPECT_EQ(record.Latencies, (std::map<std::string, int64_t>{{"request", 0}}));
  EXPECT_EQ(record.ClientIp, "");
  EXPECT_EQ(normtest::section(record.Response)["headers"]["x-http-version"], "2.0");
  EXPECT_EQ(normtest::section(record.Response)["headers"]["x-request-id"], "rid");
  EXPECT_EQ(normtest::section(record.Request)["headers"]["x-request-id"], "rid");

  // A failing event leaves no trace of the previous one.
  event.RequestAt = JsonDoc::kNone;
  ASSERT_FALSE(processEvent(settings(), event, record).ok());
  EXPECT_TRUE(record.Request.empty());
  EXPECT_TRUE(record.Response.empty());
}

}  // namespace
