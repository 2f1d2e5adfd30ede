#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The inline comparison must order exactly as string views do: bytes unsigned, a prefix
// first, differences inside, across and after the eight-byte words.
TEST(BytesBefore, OrdersAsStringViews) {
  const std::string names[] = {
      "",
      "a",
      "A",
      "ab",
      "x-forwarded-for",
      "x-forwarded-port",
      "x-forwarded-proto",
      "x-forwarde",
      "x-tw-aws-request-id",
      "x-tw-aws-route-key",
      "x-tw-aws",
      "x-tw-awt",
      "X-Tw-Sensor-Hostname",
      "content-length",
      "content-lengtH",
      std::string("abcdefgh\x80", 9),
      std::string("abcdefgh\x7f", 9),
      std::string("\xff", 1),
      std::string("a\0b", 3),
      std::string("a\0", 2),
      "abcdefghijklmnop",
      "abcdefghijklmnoq",
      "abcdefghijklmnopq",
  };
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      EXPECT_EQ(bytesBefore(a, b), std::string_view(a) < std::string_view(b)) << a << " vs " << b;
    }
  }
}

// Only ASCII letters fold: pairs one bit 5 apart that are not letters ('@' and '`', '[' and
// '{', bytes above 127) stay different.
TEST(EqualsIgnoreCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Cookie", "cookie", true},
      {"CONTENT-TYPE", "content-type", true},
      {"x-Tw-Id", "X-tW-iD", true},
      {"cookie", "cookies", false},
      {"cookie", "cookiE2", false},
      {"a@", "a`", false},
      {"[", "{", false},
      {"^", "~", false},
      {std::string("\xc0", 1), std::string("\xe0", 1), false},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
