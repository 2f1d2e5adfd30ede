#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

const std::string kFffd = "\xEF\xBF\xBD";

TEST(ParseJsonValue, DecodesValues) {
  struct Case {
    std::string text;
    JsonValue want;
  } cases[] = {
      {" {\"a\":[1,2.5e1,-0,true,false,null,\"x\"],\"b\":{}} ",
       JsonValue::parse(R"({"a":[1.0,25.0,-0.0,true,false,null,"x"],"b":{}})")},
      {"\t\r\n[]\n", JsonValue::array()},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u20ac\"", "\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      // Lone surrogates become U+FFFD; an escape after an unpaired one is read on its own.
      {R"("\ud800")", kFffd},
      {R"("\udc00x")", kFffd + "x"},
      {R"("\ud800\u0041")", kFffd + "A"},
      {R"("\ud800\ud800\udc00")", kFffd + "\xF0\x90\x80\x80"},
      // Each byte that starts no well-formed UTF-8 sequence becomes U+FFFD.
      {"\"a\xff"
       "b\"",
       "a" + kFffd + "b"},
      {"\"\xe2\x82\"", kFffd + kFffd},
      {"\"\xed\xa0\x80\"", kFffd + kFffd + kFffd},  // an encoded surrogate
      {"\"\xc0\xaf\"", kFffd + kFffd},              // an overlong form
      {"\"\xf4\x90\x80\x80\"", kFffd + kFffd + kFffd + kFffd},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80 long enough for the wide loop\"",
       "caf\xc3\xa9 \xf0\x9f\x98\x80 long enough for the wide loop"},
      {R"({"a":1,"a":{"b":2}})", JsonValue::parse(R"({"a":{"b":2}})")},
      {"1e-400", 0.0},
      {"4e-320", 4e-320},
      {"-12.5E+2", -1250.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    auto r = parseJsonValue(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.want) << c.text;
  }
}

TEST(ParseJsonValue, EveryNumberIsADouble) {
  auto r = parseJsonValue(R"({"statusCode":200,"list":[0,-3,12345678901234567890]})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value()["statusCode"].is_number_float());
  for (const auto& n : r.value()["list"]) EXPECT_TRUE(n.is_number_float()) << n;
  EXPECT_EQ(r.value()["list"][2].get<double>(), 12345678901234567890.0);
}

TEST(ParseJsonValue, RejectsMalformedText) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair at offset 7"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string at offset 7"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"[1] [2]", "invalid character '[' after top-level value at offset 4"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal at offset 1"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal at offset 2"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"nul", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e') at offset 3"},
      {"\"a\tb\"", "invalid character '\\t' in string literal at offset 2"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code at offset 2"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"\\", "unexpected end of JSON input"},
      {"1e400", "number 1e400 does not fit a 64-bit float"},
      {"[-1e400]", "number -1e400 does not fit a 64-bit float"},
      {"\f1", "invalid character '\\x0c' looking for beginning of value"},
      {nested(kMaxJsonDepth + 1), "exceeded max depth at offset 512"},
      {"{\"a\":" + nested(kMaxJsonDepth), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto r = parseJsonValue(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << " gave: " << r.error().message;
  }
  EXPECT_TRUE(parseJsonValue(nested(kMaxJsonDepth)).ok());
}

// Every escape or special byte, at every position around the 8-byte fast path, reads
// exactly as nlohmann's strict parser reads the same (valid) text.
TEST(ParseJsonValue, AgreesWithStrictParserAroundWideLoop) {
  const std::string specials[] = {"\\n",  "\\\"",          "\\u00e9", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                  "\\\\", "\\ud83d\\ude00"};
  for (const auto& s : specials) {
    for (size_t pos = 0; pos <= 17; ++pos) {
      std::string body = std::string(pos, 'a') + s + std::string(17 - pos, 'b');
      std::string text = "\"" + body + "\"";
      auto r = parseJsonValue(text);
      ASSERT_TRUE(r.ok()) << text;
      EXPECT_EQ(r.value(), JsonValue::parse(text)) << text;
    }
  }
}

TEST(ExactlyOneJsonValue, ReturnsTheValueWithoutSurroundingWhiteSpace) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {" {\"a\": [1, 2]}\r\n", "{\"a\": [1, 2]}"},
      {"\t\"x\" ", "\"x\""},
      {"-0.5e-3", "-0.5e-3"},
      {"null", "null"},
      {"\"\xff\xfe\"", "\"\xff\xfe\""},  // UTF-8 inside strings is not checked
      {R"("\ud800")", R"("\ud800")"},
      {"1e400", "1e400"},  // syntax only
      {nested(kMaxJsonScanDepth), nested(kMaxJsonScanDepth)},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"1 2", std::nullopt},
      {"{\"a\":1}{}", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"[1,]", std::nullopt},
      {"\"a\tb\"", std::nullopt},
      {"\"\\x\"", std::nullopt},
      {"\f1", std::nullopt},
      {"{\"a\":tru}", std::nullopt},
      {"[", std::nullopt},
      {nested(kMaxJsonScanDepth + 1), std::nullopt},
      {"{\"k\":{\"k\":[{},[]]}}", "{\"k\":{\"k\":[{},[]]}}"},
      {"{\"k\":{\"k\":[{},[]]]}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = exactlyOneJsonValue(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text.substr(0, 80);
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want);
    }
  }
}

}  // namespace
