#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <string>

namespace {

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

const std::string kFffd = "\xEF\xBF\xBD";

// The text read into a document, given back as a tree: the document reader must agree with
// the tree reader on every value and every error.
Result<JsonValue> readDocument(std::string_view text) {
  JsonReader reader(text);
  JsonDoc doc;
  JsonDoc::Index at = JsonDoc::kNone;
  if (!reader.readValue(doc, at) || !reader.finish()) return reader.error();
  return doc.node(at).toJsonValue();
}

TEST(ParseJsonValue, DecodesValues) {
  struct Case {
    std::string text;
    JsonValue want;
  } cases[] = {
      {" {\"a\":[1,2.5e1,-0,true,false,null,\"x\"],\"b\":{}} ",
       JsonValue::parse(R"({"a":[1.0,25.0,-0.0,true,false,null,"x"],"b":{}})")},
      {"\t\r\n[]\n", JsonValue::array()},
      {"{}", JsonValue::object()},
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
    for (auto read : {parseJsonValue, readDocument}) {
      auto r = read(c.text);
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
      EXPECT_EQ(r.value(), c.want) << c.text;
    }
  }
}

TEST(ParseJsonValue, EveryNumberIsADouble) {
  auto r = parseJsonValue(R"({"statusCode":200,"list":[0,-3,12345678901234567890]})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value()["statusCode"].is_number_float());
  for (const auto& n : r.value()["list"]) EXPECT_TRUE(n.is_number_float()) << n;
  EXPECT_EQ(r.value()["list"][2].get<double>(), 12345678901234567890.0);
}

// Short numbers (integers of up to 19 digits, decimals of up to 15 without an exponent) take
// a shorter way than others: both must give the double the general conversion gives, bit for
// bit (the sign of -0 included), on either side of the bounds.
TEST(ParseJsonValue, NumbersAsTheGeneralConversionReadsThem) {
  const char* const texts[] = {"0",
                               "-0",
                               "7",
                               "-7",
                               "200",
                               "1735689600123",
                               "999999999999999",
                               "-999999999999999",
                               "9007199254740993",
                               "-9007199254740995",
                               "1234567890123456789",
                               "9999999999999999999",
                               "12345678901234567890",
                               "123456789012345678901234567890",
                               "37.8",
                               "0.5",
                               "-0.0",
                               "0.1",
                               "0.3",
                               "-12.75",
                               "2.675",
                               "123456.789012345",
                               "0.000000000000001",
                               "0.0000000000000001",
                               "1234567890.1234567",
                               "9007199254740.993",
                               "1e3",
                               "1E-3",
                               "2.5e+2",
                               "-0.5e-1"};
  for (const std::string text : texts) {
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    for (const Result<JsonValue>& r : {parseJsonValue("[" + text + "]"), readDocument("[" + text + "]")}) {
      ASSERT_TRUE(r.ok()) << text;
      const double got = r.value()[0].get<double>();
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text << ": " << got << " against " << want;
    }
  }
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
    auto d = readDocument(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message, r.error().message) << c.text;
  }
  EXPECT_TRUE(parseJsonValue(nested(kMaxJsonDepth)).ok());
  EXPECT_TRUE(readDocument(nested(kMaxJsonDepth)).ok());
}

TEST(JsonDoc, MembersInByteOrderLastRepeatWins) {
  // Enough members for the sort of large objects too, names out of order and repeated.
  std::string big = "{";
  for (int i = 40; i >= 0; --i) big += "\"k" + std::to_string(i % 37) + "\":" + std::to_string(i) + ",";
  big += "\"K\":{\"z\":1,\"a\":2,\"z\":3}}";
  for (const std::string& text : {std::string(R"({"b":1,"a":2,"B":3,"a":{"x":[4]},"":5})"), big}) {
    JsonReader reader(text);
    JsonDoc doc;
    JsonDoc::Index at = JsonDoc::kNone;
    ASSERT_TRUE(reader.readValue(doc, at) && reader.finish()) << text;
    const JsonNode root = doc.node(at);
    const JsonValue tree = JsonValue::parse(text);  // a map: sorted, the last repeat kept
    ASSERT_EQ(root.size(), tree.size()) << text;
    size_t i = 0;
    for (const auto& [name, value] : tree.items()) {
      EXPECT_EQ(root.keyAt(i), name) << text;
      EXPECT_EQ(root.valueAt(i).toJsonValue(), value) << text;
      EXPECT_EQ(root.find(name).toJsonValue(), value) << name;
      ++i;
    }
    EXPECT_FALSE(root.find("missing"));
  }
}

TEST(JsonDoc, NodesReadTheirKindOnly) {
  const std::string text = R"({"s":"t","n":-2.5,"t":true,"f":false,"z":null,"a":["x",1]})";
  JsonReader reader(text);
  JsonDoc doc;
  JsonDoc::Index at = JsonDoc::kNone;
  ASSERT_TRUE(reader.readValue(doc, at));
  const JsonNode root = doc.node(at);
  EXPECT_EQ(root.find("s").text(), "t");
  EXPECT_EQ(root.find("n").number(), -2.5);
  EXPECT_EQ(root.find("n").text(), "");
  EXPECT_EQ(root.find("s").number(), 0);
  EXPECT_TRUE(root.find("t").isBool() && root.find("t").boolean());
  EXPECT_TRUE(root.find("f").isBool() && !root.find("f").boolean());
  // A member holding null is present; a missing one is absent; both read as null.
  EXPECT_TRUE(root.find("z") && root.find("z").isNull());
  EXPECT_TRUE(!root.find("none") && root.find("none").isNull());
  const JsonNode list = root.find("a");
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0).text(), "x");
  EXPECT_EQ(list.at(1).number(), 1);
  EXPECT_FALSE(list.find("x"));
  EXPECT_EQ(root.find("s").size(), 0u);
  EXPECT_FALSE(JsonNode().find("s"));
}

// A document keeps its strings where they stand in its copy of the text, decoding escaped
// ones over their own bytes and writing one that grows (an invalid byte becomes three) after
// the copy: no string may spill into its neighbours, whatever sits next to what.
TEST(JsonDoc, StringsDecodedInPlaceLeaveTheirNeighboursAlone) {
  const std::string pieces[] = {"plain",
                                "",
                                "\\\"quoted\\\"",
                                "tab\\t\\u00e9\\u20ac",
                                "\\ud83d\\ude00 pair",
                                "bad\xff byte\xfe",
                                "caf\xc3\xa9",
                                "\\ud800 lone",
                                std::string(40, 'x') + "\\n" + std::string(20, 'y')};
  std::string text = "{";
  for (size_t i = 0; i < std::size(pieces); ++i) {
    for (size_t j = 0; j < std::size(pieces); ++j) {
      if (text.size() > 1) text += ',';
      // Names escaped too, and each pair in an array beside the member.
      text += "\"" + pieces[j] + std::to_string(i) + "\":[\"" + pieces[i] + "\",\"" + pieces[j] + "\"]";
    }
  }
  text += "}";
  auto tree = parseJsonValue(text);
  ASSERT_TRUE(tree.ok()) << tree.error().message;
  auto doc = readDocument(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_EQ(doc.value(), tree.value());
}

// Values read one after another by one reader share the document's one copy of the text; a
// document that already holds another text's values gets the new strings after them.
TEST(JsonDoc, ValuesFromOneReaderAndFromAnother) {
  const std::string first = R"({"request":{"a":"x\"y","b":"plain"},"response":{"c":"\u00e9z"}})";
  const std::string second = R"(["late\n","also"])";
  JsonDoc doc;
  JsonReader reader(first);
  JsonDoc::Index request = JsonDoc::kNone, response = JsonDoc::kNone, other = JsonDoc::kNone;
  std::string name;
  bool isFirst = true;
  ASSERT_TRUE(reader.beginObject());
  ASSERT_TRUE(reader.nextMember(isFirst, name) && reader.readValue(doc, request));
  ASSERT_TRUE(reader.nextMember(isFirst, name) && reader.readValue(doc, response));
  JsonReader again(second);
  ASSERT_TRUE(again.readValue(doc, other) && again.finish());
  EXPECT_EQ(doc.node(request).toJsonValue(), JsonValue::parse(R"({"a":"x\"y","b":"plain"})"));
  EXPECT_EQ(doc.node(response).toJsonValue(), JsonValue::parse(R"({"c":"\u00e9z"})"));
  EXPECT_EQ(doc.node(other).toJsonValue(), JsonValue::parse(second));
  // Emptied and filled from a longer text between two values of one reader: the second value
  // must not be looked for in the other text's copy.
  doc.clear();
  JsonReader later(first);
  isFirst = true;
  ASSERT_TRUE(later.beginObject() && later.nextMember(isFirst, name) && later.readValue(doc, request));
  doc.clear();
  const std::string longer = "[\"" + std::string(first.size(), 'q') + "\"]";
  JsonReader filler(longer);
  ASSERT_TRUE(filler.readValue(doc, other));
  ASSERT_TRUE(later.nextMember(isFirst, name) && later.readValue(doc, response));
  EXPECT_EQ(doc.node(response).toJsonValue(), JsonValue::parse(R"({"c":"\u00e9z"})"));
  EXPECT_EQ(doc.node(other).toJsonValue(), JsonValue::parse(longer));
}

// Every escape or special byte, at every position around the 16- and 8-byte fast paths,
// reads exactly as nlohmann's strict parser reads the same (valid) text.
TEST(ParseJsonValue, AgreesWithStrictParserAroundWideLoop) {
  const std::string specials[] = {"\\n",  "\\\"",          "\\u00e9", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                  "\\\\", "\\ud83d\\ude00"};
  for (const auto& s : specials) {
    for (size_t pos = 0; pos <= 40; ++pos) {
      std::string body = std::string(pos, 'a') + s + std::string(40 - pos, 'b');
      std::string text = "\"" + body + "\"";
      for (auto read : {parseJsonValue, readDocument}) {
        auto r = read(text);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(r.value(), JsonValue::parse(text)) << text;
      }
    }
  }
}

// A byte that starts no UTF-8 sequence reads as U+FFFD and a control byte fails, wherever
// either falls in the reader's wide steps.
TEST(ParseJsonValue, InvalidBytesAtEveryPositionOfTheWideSteps) {
  for (size_t pos = 0; pos <= 40; ++pos) {
    const std::string a(pos, 'a'), b(40 - pos, 'b');
    for (auto read : {parseJsonValue, readDocument}) {
      auto r = read("\"" + a + "\xff" + b + "\"");
      ASSERT_TRUE(r.ok()) << pos;
      EXPECT_EQ(r.value(), JsonValue(a + kFffd + b)) << pos;
      EXPECT_FALSE(read("\"" + a + "\n" + b + "\"").ok()) << pos;
      EXPECT_FALSE(read("\"" + a + b).ok()) << pos;
    }
  }
}

// The scanner's wide steps stop at the string's end, escapes and control bytes wherever they
// fall, and step over bytes from 0x80 on, which it does not check.
TEST(ExactlyOneJsonValue, StringBytesAtEveryPositionOfTheWideSteps) {
  struct Case {
    std::string inner;
    bool valid;
  } cases[] = {{"\\\"", true},  {"\\u00e9", true}, {"\xff\x80", true},
               {"\x7f", true},  {"\t", false},     {std::string(1, '\0'), false},
               {"\x1f", false}, {"\\x", false}};
  for (const Case& c : cases) {
    for (size_t pos = 0; pos <= 40; ++pos) {
      const std::string text = "[\"" + std::string(pos, 'a') + c.inner + std::string(40 - pos, 'b') + "\",1]";
      EXPECT_EQ(exactlyOneJsonValue(text).has_value(), c.valid) << pos << ": " << text;
      // One byte short of its closing quote, the string never ends.
      const std::string cut = "\"" + std::string(pos, 'a') + c.inner;
      EXPECT_FALSE(exactlyOneJsonValue(cut).has_value()) << pos;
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
