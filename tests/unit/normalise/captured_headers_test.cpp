#include "log_server/normalise/captured_headers.h"

#include <gtest/gtest.h>

#include "tests/unit/normalise/normalise_support.h"

namespace {

using normtest::node;
using normtest::parse;

// The "headers" object a record gets from the two members.
JsonValue recordHeaders(const char* headers, const char* multiValueHeaders) {
  RecordHeaders out;
  addCapturedHeaders(out, node(parse(headers)), node(parse(multiValueHeaders)));
  std::string text;
  out.appendTo(text);
  return parse(text);
}

TEST(CapturedHeaders, MultiValueEntriesJoinedAsApiGatewayJoinsThem) {
  struct Case {
    const char* headers;
    const char* multi;
    const char* record;
  } cases[] = {
      // One value each: the record of the single-value form.
      {R"({"Accept":"*/*"})", R"({"Accept":["*/*"]})", R"({"accept":"*/*"})"},
      {"null", R"({"accept":["*/*"],"host":["h"]})", R"({"accept":"*/*","host":"h"})"},
      // Several values: joined with commas, the single value (the last one) replaced.
      {R"({"X-Tag":"b"})", R"({"X-Tag":["a","b"]})", R"({"x-tag":"a,b"})"},
      {"null", R"({"x-tag":["a, b","c"]})", R"({"x-tag":"a, b,c"})"},
      // Cookies are joined as one Cookie header carries them.
      {R"({"Cookie":"b=2"})", R"({"Cookie":["a=1","b=2"]})", R"({"cookie":"a=1; b=2"})"},
      // Values that are not text are left out; none at all leaves the single value.
      {R"({"x":"s"})", R"({"x":[1,"a",null,"b"]})", R"({"x":"a,b"})"},
      {R"({"x":"s"})", R"({"x":[]})", R"({"x":"s"})"},
      {R"({"x":"s"})", R"({"x":"t"})", R"({"x":"s"})"},
      {R"({"x":"s"})", R"({"x":[1]})", R"({"x":"s"})"},
      // A name only in "headers" stays; one only in "multiValueHeaders" is added.
      {R"({"a":"1"})", R"({"b":["2"]})", R"({"a":"1","b":"2"})"},
      // Names equal once lower-cased: the last in byte order wins, as among single values.
      {R"({"Header1":"Value1","header1":"lower"})", R"({"Header1":["value1"]})", R"({"header1":"lower"})"},
      {R"({"header1":"lower"})", R"({"Header1":["Upper"],"header1":["a","b"]})", R"({"header1":"a,b"})"},
      {"null", "null", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recordHeaders(c.headers, c.multi), parse(c.record)) << c.headers << " " << c.multi;
  }
}

TEST(CapturedHeaders, LookupPrefersEveryValueAndMatchesCaseOnlyWhenAsked) {
  struct Case {
    const char* headers;
    const char* multi;
    HeaderNames names;
    const char* value;
  } cases[] = {
      {R"({"content-type":"a"})", "null", HeaderNames::kLowerCase, "a"},
      {R"({"Content-Type":"a"})", "null", HeaderNames::kLowerCase, ""},
      {R"({"Content-Type":"a"})", "null", HeaderNames::kAnyCase, "a"},
      {R"({"CONTENT-TYPE":"a","content-type":"b"})", "null", HeaderNames::kAnyCase, "b"},
      {R"({"content-type":"b"})", R"({"content-type":["a","b"]})", HeaderNames::kLowerCase, "a,b"},
      {R"({"Content-Type":"b"})", R"({"Content-Type":["b"]})", HeaderNames::kAnyCase, "b"},
      {R"({"content-type":"b"})", R"({"content-type":[]})", HeaderNames::kLowerCase, "b"},
      {"null", R"({"content-type":[7,"x"]})", HeaderNames::kLowerCase, "x"},
      {"null", R"({"content-type":"x"})", HeaderNames::kLowerCase, ""},
      {R"({"content-type":5})", "null", HeaderNames::kLowerCase, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    EXPECT_EQ(headerValue(node(parse(c.headers)), node(parse(c.multi)), "content-type", c.names, joined),
              c.value)
        << c.headers << " " << c.multi;
  }
}

TEST(CapturedHeaders, HasHeaderInAnyCaseInEitherMember) {
  EXPECT_TRUE(hasHeader(node(parse(R"({"Cookie":"a=1"})")), JsonNode(), "cookie"));
  EXPECT_TRUE(hasHeader(JsonNode(), node(parse(R"({"COOKIE":["a=1"]})")), "cookie"));
  EXPECT_FALSE(hasHeader(node(parse(R"({"cookies":"a=1"})")), JsonNode(), "cookie"));
}

}  // namespace
