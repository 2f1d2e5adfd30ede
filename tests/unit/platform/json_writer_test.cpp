#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "platform/codec.h"

namespace {

std::string text(const JsonValue& v) {
  Result<std::string> r = toJsonText(v);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? r.value() : std::string();
}

TEST(JsonWriter, StringsEscapeAsGoDoes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/'", "\"\x7f/'\""},                                              // DEL, slash, quote copied
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // valid UTF-8 copied
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is copied
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut-short sequence: per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(text(JsonValue(c.in)), c.out) << c.out;
}

// A plain, byte-at-a-time rendering of the escaping rules, to check the word-at-a-time scan.
std::string referenceString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = utf8SequenceLength(s.substr(i));
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        std::string_view seq = s.substr(i, len);
        out += seq == "\xe2\x80\xa8" ? "\\u2028" : seq == "\xe2\x80\xa9" ? "\\u2029" : std::string(seq);
        i += len;
      }
      continue;
    }
    static const char* kShort[] = {"\\\"", "\\\\", "\\b", "\\f", "\\n", "\\r", "\\t"};
    static const char kShortFor[] = {'"', '\\', '\b', '\f', '\n', '\r', '\t'};
    const char* shortForm = nullptr;
    for (int k = 0; k < 7; ++k)
      if (c == static_cast<unsigned char>(kShortFor[k])) shortForm = kShort[k];
    if (shortForm) {
      out += shortForm;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out + "\"";
}

TEST(JsonWriter, LongStringsMatchByteWiseRules) {
  const std::string pieces[] = {"a",
                                "Z",
                                "0",
                                " ",
                                "~",
                                "\x7f",
                                "\"",
                                "\\",
                                "<",
                                ">",
                                "&",
                                "\n",
                                "\x01",
                                "\x1f",
                                "\xc3\xa9",
                                "\xe2\x80\xa8",
                                "\xe2\x80\xa9",
                                "\xf0\x9f\x98\x80",
                                "\xff",
                                "\xe2\x82",
                                "\xc0",
                                "\x80"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 70);
    for (int k = 0; k < len; ++k) {
      // Mostly plain text, so that long plain runs and specials at every offset both occur.
      s +=
          rng() % 4 ? std::string(1, static_cast<char>('a' + rng() % 26)) : pieces[rng() % std::size(pieces)];
    }
    std::string out;
    appendJsonString(s, out);
    ASSERT_EQ(out, referenceString(s)) << s;
  }
}

// One byte that is not copied as it is, at every position of plain texts of every length up
// to a few words: the short texts' overlapping loads must see it wherever it falls.
TEST(JsonWriter, OneSpecialByteAtEveryPositionOfShortTexts) {
  for (const char special : {'"', '\\', '<', '>', '&', '\n', '\x01', '\x1f', '\x80', '\xff'}) {
    for (size_t n = 1; n <= 40; ++n) {
      for (size_t at = 0; at < n; ++at) {
        std::string s(n, 'm');
        s[at] = special;
        std::string out;
        appendJsonString(s, out);
        ASSERT_EQ(out, referenceString(s)) << n << " " << at << " " << static_cast<int>(special);
      }
    }
  }
  for (size_t n = 0; n <= 40; ++n) {  // and none at all: copied whole
    std::string out;
    appendJsonString(std::string(n, '~'), out);
    EXPECT_EQ(out, "\"" + std::string(n, '~') + "\"");
  }
}

TEST(JsonWriter, DoublesInGoForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {200.0, "200"},
      {-3.5, "-3.5"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {1707572701123.0, "1707572701123"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.2345e21, "1.2345e+21"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {-98765.4321, "-98765.4321"},
      {1.5e15, "1500000000000000"},
      {123.0e-9, "1.23e-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(JsonValue(c.in)), c.out) << c.out;
}

TEST(JsonWriter, DoublesRoundTrip) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    double d;
    if (i % 2 == 0) {
      uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
    } else {  // the plain-digit range
      d = std::pow(10.0, std::uniform_real_distribution<double>(-6.5, 21.5)(rng));
    }
    if (!std::isfinite(d)) continue;
    std::string out;
    ASSERT_TRUE(appendJsonNumber(d, out).ok());
    double back = std::strtod(out.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << out;
    ASSERT_EQ(out.find("e-0"), std::string::npos) << out;
  }
}

TEST(JsonWriter, IntegersPlain) {
  EXPECT_EQ(text(JsonValue(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(text(JsonValue(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(text(JsonValue(int64_t{0})), "0");
}

TEST(JsonWriter, CompactWithMembersInByteOrder) {
  JsonValue v = JsonValue::object();
  v["b"] = 1.0;
  v["a"] = JsonValue::array({1.5, "x", nullptr, true, false});
  v["B"] = JsonValue::object();
  v["<"] = JsonValue::array();
  v["\xc3\xa9"] = "e";
  v["a b"] = "s";
  EXPECT_EQ(text(v), R"({"\u003c":[],"B":{},"a":[1.5,"x",null,true,false],"a b":"s","b":1,)"
                     "\"\xc3\xa9\":\"e\"}");
}

TEST(JsonWriter, NonFiniteFailsAndRestoresBuffer) {
  struct Case {
    double in;
    const char* message;
  } cases[] = {{std::nan(""), "json: unsupported value: NaN"},
               {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
               {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    JsonValue v = {{"a", "x"}, {"b", JsonValue::array({1.0, c.in})}};
    std::string out = "kept";
    Status s = appendJsonValue(v, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_EQ(out, "kept");
  }
}

TEST(JsonWriter, AppendsToExistingBuffer) {
  std::string out = "[";
  ASSERT_TRUE(appendJsonValue(JsonValue("a"), out).ok());
  out += ',';
  ASSERT_TRUE(appendJsonValue(JsonValue(2.0), out).ok());
  EXPECT_EQ(out, R"(["a",2)");
}

TEST(JsonWriter, OutputParsesBack) {
  JsonValue v = {{"s", "a<\xff\xe2\x80\xa8\x01"}, {"n", JsonValue::array({1e-7, 1e21, -0.0})}};
  std::string out = text(v);
  JsonValue back = JsonValue::parse(out, nullptr, false);
  ASSERT_FALSE(back.is_discarded()) << out;
  EXPECT_EQ(back["s"], "a<\xef\xbf\xbd\xe2\x80\xa8\x01");
  EXPECT_EQ(back["n"][1].get<double>(), 1e21);
}

}  // namespace
