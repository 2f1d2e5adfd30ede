#pragma once
// Byte-level helpers shared by the JSON reader and the JSON scanner (internal to platform/).
// Pure inline functions, safe from any thread.

#include <bit>
#include <cstdint>
#include <cstring>

namespace json_lex {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bit 7 of each byte of the result is set where x holds '"', '\\' or a byte below 0x20
// (exact as a "any such byte" test; borrows only ever spill above a true hit).
inline uint64_t stringStops(uint64_t x) {
  uint64_t q = x ^ (kOnes * '"');
  uint64_t b = x ^ (kOnes * '\\');
  return (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((x - kOnes * 0x20) & ~x)) & kHighs;
}

// The index of the first byte in memory order whose bit 7 is set in a non-zero mask; in a
// stringStops mask that first byte is always a true hit.
static_assert(std::endian::native == std::endian::little, "the eight-byte scans assume little-endian loads");
inline int firstFlaggedByte(uint64_t mask) {
  return std::countr_zero(mask) / 8;
}

inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p as a code unit, or -1.
inline int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexDigit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace json_lex
