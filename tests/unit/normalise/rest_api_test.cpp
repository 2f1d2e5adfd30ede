#include "log_server/normalise/rest_api.h"

#include <gtest/gtest.h>

#include "log_server/normalise/api_gateway.h"
#include "tests/unit/normalise/normalise_support.h"

namespace {

using normtest::b64;
using normtest::parse;

// A REST API event; the HTTP API twin below describes the same request.
JsonValue restEvent() {
  return parse(R"({"resource":"/orders/{id}","path":"/orders/7","httpMethod":"POST",
    "headers":{"Content-Type":"application/json","X-Forwarded-For":"192.0.2.1","Accept":"b"},
    "multiValueHeaders":{"Content-Type":["application/json"],"X-Forwarded-For":["192.0.2.1"],"Accept":["a","b"]},
    "queryStringParameters":{"tag":"y","q":"x z"},
    "multiValueQueryStringParameters":{"tag":["x","y"],"q":["x z"]},
    "requestContext":{"path":"/prod/orders/7","protocol":"HTTP/1.1","requestId":"ctx-id",
      "identity":{"sourceIp":"192.0.2.1"},"requestTimeEpoch":1707572701000,
      "requestTime":"10/Feb/2024:13:45:01 +0000","resourcePath":"/orders/{id}","httpMethod":"POST"},
    "body":"{\"n\":1}","isBase64Encoded":false})");
}

JsonValue httpApiTwin() {
  return parse(R"({"version":"2.0","routeKey":"POST /orders/{id}","rawPath":"/prod/orders/7",
    "rawQueryString":"q=x+z&tag=x&tag=y",
    "headers":{"content-type":"application/json","x-forwarded-for":"192.0.2.1","accept":"a,b"},
    "requestContext":{"http":{"method":"POST","path":"/prod/orders/7","protocol":"HTTP/1.1","sourceIp":"192.0.2.1"},
      "requestId":"ctx-id","routeKey":"POST /orders/{id}","timeEpoch":1707572701000},
    "body":"{\"n\":1}","isBase64Encoded":false})");
}

class RestApiTest : public normtest::NormaliseTest {
 protected:
  Result<std::string> map(const JsonValue& event, bool agentTruncated = false) {
    return processRequestRestApi(settings(), normtest::node(event), record, agentTruncated, "inv-id", 42);
  }
  JsonValue headers() { return normtest::section(record.Request)["headers"]; }
  ControllerEventLog record;
};

// Entry for entry the record an HTTP API gives for the same request, in every logging mode.
TEST_F(RestApiTest, SameRecordAsTheHttpApiTwin) {
  for (LoggingModeType mode : {DefaultMode, MetadataMode, MinimumMode}) {
    SCOPED_TRACE(loggingModeIntToStr(mode));
    setMode(mode);
    ControllerEventLog twin;
    Result<std::string> twinVersion =
        processRequestApiGateway(settings(), normtest::node(httpApiTwin()), twin, false, "inv-id", 42);
    Result<std::string> v = map(restEvent());
    ASSERT_TRUE(v.ok() && twinVersion.ok()) << v.error().message;
    EXPECT_EQ(v.value(), twinVersion.value());
    EXPECT_EQ(normtest::section(record.Request), normtest::section(twin.Request));
    EXPECT_EQ(record.ClientIp, twin.ClientIp);
    EXPECT_EQ(record.StartedAt, twin.StartedAt);
    EXPECT_EQ(record.Latencies, twin.Latencies);
  }
  EXPECT_EQ(normtest::section(record.Request), parse(R"({"method":"POST","querystring":"q=x+z&tag=x&tag=y",
    "uri":"/prod/orders/7"})"));
}

TEST_F(RestApiTest, DefaultModeRecord) {
  ASSERT_TRUE(map(restEvent()).ok());
  EXPECT_EQ(normtest::section(record.Request), parse(R"({"body64":")" + b64(R"({"n":1})") +
                                                     R"(","method":"POST","querystring":"q=x+z&tag=x&tag=y",
    "uri":"/prod/orders/7","headers":{"accept":"a,b","content-type":"application/json",
      "x-forwarded-for":"192.0.2.1","content-length":"7","x-http-version":"1.1","x-tw-aws-request-id":"ctx-id",
      "x-request-id":"inv-id","x-tw-aws-route-key":"POST /orders/{id}","x-tw-aws-function-name":"orders-fn",
      "x-tw-extension-version":"2.4.1"}})"));
  EXPECT_EQ(record.ClientIp, "192.0.2.1");
  EXPECT_EQ(record.StartedAt, 1707572701000u);
}

TEST_F(RestApiTest, RequestContextIsRequired) {
  for (const char* text :
       {R"({"httpMethod":"GET","headers":{}})", R"({"httpMethod":"GET","requestContext":"x"})"}) {
    testsupport::LogCapture cap(WarnLevel);
    Result<std::string> v = map(parse(text));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message, "request parsing error");
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"[Tarnwick] Error in parsing REST API request event"});
    EXPECT_TRUE(record.Request.empty());
  }
}

// The console's test invocations send null headers; such an event still maps.
TEST_F(RestApiTest, NullHeadersAndFallbacks) {
  Result<std::string> v =
      map(parse(R"({"path":"/pets","resource":null,"headers":null,"multiValueHeaders":null,
    "queryStringParameters":{"a":"1"},"multiValueQueryStringParameters":null,
    "requestContext":{"httpMethod":"GET","resourcePath":"/pets","requestTime":"10/Feb/2024:13:45:01 +0000"}})"));
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v.value(), "");
  const JsonValue request = normtest::section(record.Request);
  EXPECT_EQ(request["method"], "GET");       // from the request context
  EXPECT_EQ(request["uri"], "/pets");        // no context path: the top-level one
  EXPECT_EQ(request["querystring"], "a=1");  // no multi-value parameters: the single ones
  EXPECT_EQ(request["headers"]["x-tw-aws-route-key"], "GET /pets");
  EXPECT_EQ(record.ClientIp, "");
  EXPECT_EQ(record.StartedAt, 1707572701000u);
}

TEST_F(RestApiTest, RouteKeyOfMethodAndResource) {
  std::string out;
  EXPECT_EQ(restApiRouteKey("POST", "/orders/{id}", out), "POST /orders/{id}");
  EXPECT_EQ(restApiRouteKey("GET", "/{proxy+}", out), "GET /{proxy+}");
  EXPECT_EQ(restApiRouteKey("GET", "", out), "");
}

// Filters see the client's path and the content type whatever its letter case.
TEST_F(RestApiTest, FiltersSeeClientPathAndAnyCaseContentType) {
  controllerConfig.SkipUris = {"/prod/orders/7"};
  Result<std::string> v = map(restEvent());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "skip api (POST /prod/orders/7)");
  controllerConfig.SkipUris.clear();

  JsonValue e = restEvent();
  e["headers"]["Content-Type"] = "text/plain";
  e["multiValueHeaders"]["Content-Type"] = parse(R"(["text/plain"])");
  v = map(e);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(extensionStats.SkipContentType.load(), 1u);
}

TEST_F(RestApiTest, BodyRulesApply) {
  JsonValue e = restEvent();
  e["multiValueHeaders"]["Content-Length"] = parse(R"(["70000"])");
  e["body"] = std::string(70000, 'x');
  ASSERT_TRUE(map(e).ok());
  EXPECT_EQ(normtest::section(record.Request)["body64"], "");
  EXPECT_EQ(headers()["content-length"], "70000");
  EXPECT_EQ(headers()["x-tw-req-truncated-body"], "true");
  EXPECT_EQ(extensionStats.RequestBodyTruncated.load(), 1u);

  e = restEvent();
  e["body"] = b64("hello");
  e["isBase64Encoded"] = true;
  ASSERT_TRUE(map(e).ok());
  EXPECT_EQ(normtest::section(record.Request)["body64"], b64("hello"));
  EXPECT_EQ(headers()["content-length"], "5");
  EXPECT_EQ(extensionStats.RequestBodyEncoded.load(), 0u);
}

}  // namespace
