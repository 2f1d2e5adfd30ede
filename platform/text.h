#pragma once
// Small ASCII text helpers shared by the HTTP, proxy and logging code. Pure functions.

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// True when `a` comes before `b` in byte order (as `a < b` on string views). Names on the hot
// paths are short and usually differ in their first bytes: eight bytes are compared at a time
// inline instead of calling memcmp for each comparison.
inline bool bytesBefore(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Without the spaces, tabs, carriage returns and line feeds at either end.
inline std::string_view trimAsciiSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// One byte with an ASCII letter's case changed, any other byte as it is; no locale lookup.
inline char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
inline char upperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Equal ignoring ASCII letter case (header names, schemes, host names). Inline rather than
// strncasecmp: one more C library function, and its locale's table, cold at each capture.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// ASCII letters lower-cased in place.
inline void toLowerAscii(std::string& s) {
  std::transform(s.begin(), s.end(), s.begin(), lowerAscii);
}

// The first letter lower-cased, as Go writes error texts ("connection refused").
inline void lowerFirstLetter(std::string& s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
}
