#include "platform/codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::string encode(std::string_view in) {
  std::string out;
  base64Encode(in, out);
  return out;
}

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(encode(in), out) << out;
  std::string prefix = "x";
  base64Encode("foo", prefix);
  EXPECT_EQ(prefix, "xZm9v");
}

// Long runs of groups are encoded many at a time, the rest one by one: every length up to past
// a few wide steps, and some long ones, give the symbols of a plain encoder.
TEST(Base64, EncodesEveryLengthAsAPlainEncoderDoes) {
  auto plain = [](std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : in) {
      bits = bits << 8 | c;
      held += 8;
      while (held >= 6) out += kAlphabet[(bits >> (held -= 6)) & 0x3F];
    }
    if (held > 0) out += kAlphabet[(bits << (6 - held)) & 0x3F];
    while (out.size() % 4 != 0) out += '=';
    return out;
  };
  std::string in;
  uint32_t x = 12345;
  for (int i = 0; i < 9000; ++i) {
    x = x * 1103515245 + 12345;
    in.push_back(static_cast<char>(x >> 23));
  }
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {size_t{1023}, size_t{4096}, size_t{8191}, size_t{9000}}) lengths.push_back(n);
  for (size_t n : lengths) {
    for (size_t at : {size_t{0}, size_t{1}}) {  // and from an address off the usual alignment
      if (at + n > in.size()) continue;
      const std::string_view part = std::string_view(in).substr(at, n);
      EXPECT_EQ(encode(part), plain(part)) << n << " from " << at;
    }
  }
}

TEST(Base64, DecodesLikeGoStdEncoding) {
  struct Case {
    std::string in;
    std::string out;    // when ok
    std::string error;  // else
  } cases[] = {
      {"", "", ""},
      {"\r\n", "", ""},
      {"Zm9vYmFy", "foobar", ""},
      {"Zm9v\r\nYmFy\n", "foobar", ""},
      {"Zm9vYg==", "foob", ""},
      {"Zm9vYmE=\n", "fooba", ""},
      {"Zm9vYg=\n=", "foob", ""},
      {"Zh==", "f", ""},  // unused bits are ignored
      {"Zm9vYg", "", "illegal base64 data at input byte 4"},
      {"Zm9vYg=", "", "illegal base64 data at input byte 7"},
      {"Zm9vYg==x", "", "illegal base64 data at input byte 8"},
      {"Zm9vYmE=\nx", "", "illegal base64 data at input byte 9"},
      {"Zm9v=Yg", "", "illegal base64 data at input byte 4"},
      {"Zm9vY===", "", "illegal base64 data at input byte 5"},
      {"Zm 9v", "", "illegal base64 data at input byte 2"},
      {"not base64!", "", "illegal base64 data at input byte 3"},
      {"Zm9v-_", "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    std::string out;
    Result<size_t> r = base64Decode(c.in, &out);
    Result<size_t> lengthOnly = base64Decode(c.in);
    ASSERT_EQ(r.ok(), lengthOnly.ok()) << c.in;
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message;
      EXPECT_EQ(out, c.out) << c.in;
      EXPECT_EQ(r.value(), c.out.size());
      EXPECT_EQ(lengthOnly.value(), c.out.size());
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message, c.error) << c.in;
      EXPECT_EQ(lengthOnly.error().message, c.error) << c.in;
    }
  }
}

TEST(Base64, RoundTripsAllByteValues) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string out;
    ASSERT_TRUE(base64Decode(encode(all.substr(0, n)), &out).ok());
    EXPECT_EQ(out, all.substr(0, n));
  }
}

TEST(QueryEscape, EscapesAsQueryComponent) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"azAZ09-_.~", "azAZ09-_.~"},
                                                       {"a b", "a+b"},
                                                       {"a&b=c", "a%26b%3Dc"},
                                                       {"\xc3\xa9", "%C3%A9"},
                                                       {"*", "%2A"},
                                                       {"/", "%2F"},
                                                       {"+%", "%2B%25"},
                                                       {"\x01\x7f", "%01%7F"}};
  for (const auto& [in, out] : cases) {
    std::string got;
    queryEscape(in, got);
    EXPECT_EQ(got, out) << in;
  }
}

TEST(TrimUnicodeSpace, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {" v ", "v"},
      {"\t\n\v\f\r x y \r", "x y"},
      {"\u00a0x\u3000", "x"},
      {"\u0085x\u2028\u2029", "x"},
      {"\u1680\u2000\u200a\u202f\u205fy", "y"},
      {"x\u200b", "x\u200b"},      // zero-width space is not white space
      {"\xa0x\xc2", "\xa0x\xc2"},  // stray bytes are not white space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimUnicodeSpace(in), out) << in;
}

// ASCII text is lowered a word at a time: every byte next to the letters' ranges, at every
// position of texts up to a few words long, and a non-ASCII letter wherever the ASCII run ends.
TEST(LowerCase, AsciiWordsLowerOnlyLettersAtEveryPosition) {
  for (const char c : {'A', 'Z', '@', '[', '`', '{', 'a', 'z', '-', '\x7f', '\0'}) {
    for (size_t n = 1; n <= 40; ++n) {
      for (size_t at = 0; at < n; ++at) {
        std::string in(n, 'Q');
        in[at] = c;
        std::string want = in;
        for (char& w : want) w = (w >= 'A' && w <= 'Z') ? static_cast<char>(w + 32) : w;
        std::string got = "kept";
        appendLowerCase(in, got);
        ASSERT_EQ(got, "kept" + want) << n << " " << at << " " << static_cast<int>(c);
        in.replace(at, 1, "\xc3\x89");  // É
        want.replace(at, 1, "\xc3\xa9");
        got.clear();
        appendLowerCase(in, got);
        ASSERT_EQ(got, want) << n << " " << at;
      }
    }
  }
}

TEST(LowerCase, UnicodeSimpleMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Type", "content-type"},
      {"x-already", "x-already"},
      {"X-\xc3\x89T\xc3\x89", "x-\xc3\xa9t\xc3\xa9"},  // É -> é
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},        // ΣΑ -> σα
      {"\xe2\x84\xaa", "k"},                           // Kelvin sign
      {"\xc4\xb0", "i"},                               // dotted capital I
      {"\xff"
       "A",
       "\xef\xbf\xbd"
       "a"},  // stray byte becomes U+FFFD
  };
  for (const auto& [in, out] : cases) {
    std::string got;
    appendLowerCase(in, got);
    EXPECT_EQ(got, out) << in;
  }
}

}  // namespace
