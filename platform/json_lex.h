#pragma once
// Byte-level helpers shared by the JSON reader and the JSON scanner (internal to platform/).
// Pure inline functions, safe from any thread.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// From p, the first byte inside a string that needs a look of its own: '"', '\\', a byte below
// 0x20, or (with kStopAtHigh) a byte from 0x80 on; or the first of the last seven bytes
// before `end` when none comes earlier. Long strings (bodies) go sixteen bytes a step where
// SSE2 is there, eight otherwise.
template <bool kStopAtHigh>
inline const char* skipPlainStringBytes(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    if constexpr (kStopAtHigh) {
      // Signed: below 0x20 and from 0x80 on in one comparison.
      stop = _mm_or_si128(stop, _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
    } else {
      const __m128i control = _mm_set1_epi8(0x1F);
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));
    }
    if (const int mask = _mm_movemask_epi8(stop)) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    const uint64_t x = load8(p);
    uint64_t stops = stringStops(x);
    if constexpr (kStopAtHigh) stops |= x & kHighs;
    if (stops) return p + firstFlaggedByte(stops);
    p += 8;
  }
  return p;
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
