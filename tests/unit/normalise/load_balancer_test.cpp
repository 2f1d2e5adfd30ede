#include "log_server/normalise/load_balancer.h"

#include <gtest/gtest.h>

#include "tests/unit/normalise/normalise_support.h"

namespace {

using normtest::parse;

JsonValue baseEvent() {
  return parse(
      R"({"requestContext":{"elb":{"targetGroupArn":"arn"},"timeEpoch":1.0,"time":"10/Feb/2024:13:45:01 +0000"},"httpMethod":"PUT","path":"/profile/7",
    "headers":{"x-forwarded-for":"198.51.100.23, 10.0.0.5","x-amzn-trace-id":"Root=1-abc"}})");
}

class LoadBalancerTest : public normtest::NormaliseTest {
 protected:
  Result<std::string> map(const JsonValue& event) {
    return processRequestALB(settings(), normtest::node(event), record, false, "inv-id", 7);
  }
  ControllerEventLog record;
};

TEST_F(LoadBalancerTest, MapsRequestSide) {
  JsonValue e = baseEvent();
  e["queryStringParameters"] = parse(R"({"v":"2","fields":"name, email"})");
  Result<std::string> v = map(e);
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v.value(), "1.1");
  EXPECT_EQ(normtest::section(record.Request), parse(R"({"body64":"","method":"PUT","uri":"/profile/7",
    "querystring":"fields=name&fields=email&v=2","headers":{"x-forwarded-for":"198.51.100.23, 10.0.0.5",
    "x-amzn-trace-id":"Root=1-abc","x-http-version":"1.1","x-tw-aws-request-id":"Root=1-abc",
    "x-request-id":"inv-id","x-tw-aws-function-name":"orders-fn","x-tw-extension-version":"2.4.1"}})"));
  EXPECT_EQ(record.ClientIp, "198.51.100.23, 10.0.0.5");
  EXPECT_EQ(record.StartedAt, static_cast<uint64_t>(normtest::kNowMs));  // the event's own times are ignored
  EXPECT_EQ(record.Latencies.at("request"), 7);
}

TEST_F(LoadBalancerTest, MissingHeadersFail) {
  for (const char* text : {R"({"requestContext":{"elb":{}},"httpMethod":"GET"})",
                           R"({"requestContext":{"elb":{}},"headers":["a"]})"}) {
    testsupport::LogCapture cap(WarnLevel);
    Result<std::string> v = map(parse(text));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message, "request parsing error");
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"[Tarnwick] Error in parsing ALB request event"});
    EXPECT_TRUE(record.Request.empty());
  }
}

TEST_F(LoadBalancerTest, HttpVersionFromForwardedHeader) {
  const std::pair<std::optional<JsonValue>, const char*> cases[] = {
      {std::nullopt, "1.1"},   {JsonValue(""), "1.1"},  {JsonValue("HTTP/2.0"), "2.0"},
      {JsonValue("HTTP"), ""}, {JsonValue(2.0), "1.1"},
  };
  for (const auto& [header, version] : cases) {
    JsonValue e = baseEvent();
    if (header) e["headers"]["x-forwarded-proto-version"] = *header;
    Result<std::string> v = map(e);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value(), version);
    EXPECT_EQ(normtest::section(record.Request)["headers"]["x-http-version"], version);
  }
}

TEST_F(LoadBalancerTest, SkipUsesTopLevelMethodAndPath) {
  JsonValue e = baseEvent();
  e["httpMethod"] = "OPTIONS";
  Result<std::string> v = map(e);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "skip api (OPTIONS /profile/7)");
  EXPECT_EQ(extensionStats.SkipMethods.load(), 1u);
}

TEST(GetRawQueryString, RebuildsSortedEscapedPairs) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":"x y","a":"1, 2","n":5})", "a=1&a=2&b=x+y"},
      {R"({"q":"a&b=c"})", "q=a%26b%3Dc"},
      {R"({"k":" v "})", "k=+v+"},
      {R"({"k":","})", "k=&k="},
      {R"({"k":"a,,b"})", "k=a&k=&k=b"},
      {R"({"k":""})", "k="},
      {R"({"k":"\u00a0a\u3000,\tb"})", "k=a&k=b"},
      {R"({"\u00e9":"\u00e9"})", "%C3%A9=%C3%A9"},
      {R"({"t":"~*/"})", "t=~%2A%2F"},
      {R"({"B":"1","a":"2","_":"3"})", "B=1&_=3&a=2"},
      {R"({})", ""},
      {R"({"n":1,"m":null,"l":["a"]})", ""},
      {R"(null)", ""},
      {R"("a=1")", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(getRawQueryString(normtest::node(parse(in))), out) << in;
}

TEST_F(LoadBalancerTest, NoQueryEntryWhenNothingToWrite) {
  for (const char* params : {R"({})", R"({"n":5})", R"(["a"])"}) {
    JsonValue e = baseEvent();
    e["queryStringParameters"] = parse(params);
    ASSERT_TRUE(map(e).ok());
    EXPECT_FALSE(normtest::section(record.Request).contains("querystring")) << params;
  }
}

}  // namespace

namespace {

// The single-value form of a multi-value event: the last value of each name, as a load
// balancer sends it with multi-value headers turned off.
JsonValue singleValueForm(JsonValue e) {
  for (const auto& [multi, single] :
       {std::pair{"multiValueHeaders", "headers"},
        std::pair{"multiValueQueryStringParameters", "queryStringParameters"}}) {
    if (!e.contains(multi)) continue;
    JsonValue& out = e[single] = JsonValue::object();
    for (const auto& [name, values] : e[multi].items()) out[name] = values.back();
    e.erase(multi);
  }
  return e;
}

TEST_F(LoadBalancerTest, MultiValueEventGivesTheRecordOfItsSingleValueForm) {
  const JsonValue multi = parse(R"({"requestContext":{"elb":{}},"httpMethod":"POST","path":"/search",
    "multiValueQueryStringParameters":{"tag":["a b"],"q":["1, 2"]},
    "multiValueHeaders":{"x-forwarded-for":["198.51.100.23"],"x-amzn-trace-id":["Root=1-abc"],
      "content-type":["application/json"],"content-length":["2"],"x-forwarded-proto-version":["HTTP/2.0"]},
    "body":"{}"})");
  for (LoggingModeType mode : {DefaultMode, MetadataMode, MinimumMode}) {
    SCOPED_TRACE(loggingModeIntToStr(mode));
    setMode(mode);
    ControllerEventLog single;
    Result<std::string> singleVersion =
        processRequestALB(settings(), normtest::node(singleValueForm(multi)), single, false, "inv-id", 7);
    Result<std::string> v = map(multi);
    ASSERT_TRUE(v.ok() && singleVersion.ok()) << v.error().message;
    EXPECT_EQ(v.value(), "2.0");
    EXPECT_EQ(v.value(), singleVersion.value());
    EXPECT_EQ(record.Request, single.Request);
    EXPECT_EQ(record.ClientIp, "198.51.100.23");
  }
  EXPECT_EQ(normtest::section(record.Request)["querystring"], "q=1&q=2&tag=a+b");
}

TEST_F(LoadBalancerTest, RepeatedValuesAreAllKept) {
  ASSERT_TRUE(map(parse(R"({"requestContext":{"elb":{}},"httpMethod":"GET","path":"/",
    "multiValueQueryStringParameters":{"k":["b","a"],"j":[1,"x"]},
    "multiValueHeaders":{"x-forwarded-for":["198.51.100.1","10.0.0.1"],"accept":["a/b","c/d"]}})"))
                  .ok());
  const JsonValue request = normtest::section(record.Request);
  EXPECT_EQ(request["querystring"], "j=x&k=b&k=a");
  EXPECT_EQ(request["headers"]["accept"], "a/b,c/d");
  EXPECT_EQ(record.ClientIp, "198.51.100.1,10.0.0.1");
}

TEST(GetMultiValueQueryString, EveryTextValueInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":["2","1"],"a":["x y"]})", "a=x+y&b=2&b=1"},
      {R"({"k":["a,b"," c "]})", "k=a&k=b&k=+c+"},
      {R"({"k":[],"n":[5],"s":"text"})", ""},
      {R"({"q":["a&b=c"]})", "q=a%26b%3Dc"},
      {"[]", ""},
  };
  for (const auto& [params, text] : cases) {
    EXPECT_EQ(getMultiValueQueryString(normtest::node(parse(params))), text) << params;
  }
}

}  // namespace
