#include "platform/codec.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "platform/json_lex.h"
#include "platform/text.h"

std::optional<uint64_t> parseUnsignedDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 < 0xF0) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = makeDecodeMap();

Error corruptBase64(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

// Whole groups of three bytes, several at a time where the processor has the instructions for
// it: a capture's body is encoded at every capture, and a symbol at a time it was the mapping's
// largest single cost. The lookups work on registers, so no table of its own goes cold.
namespace {
#if defined(__x86_64__)
// Twelve bytes make sixteen symbols. The shuffle puts each group's bytes in a 32-bit lane, the
// multiplications move its four 6-bit fields to a byte each, and the symbol is the field plus
// an offset chosen by its range ('A'.., 'a'.., '0'.., '+', '/').
__attribute__((target("ssse3"))) size_t base64EncodeWide(const unsigned char* src, size_t n, char* dst) {
  const __m128i order = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; n - i >= 16; i += 12, dst += 16) {  // sixteen bytes read, twelve used
    const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), order);
    const __m128i hi =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i lo =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i fields = _mm_or_si128(hi, lo);
    // 0..51 -> 0 and 52..63 -> 1..12, then 0..25 -> 13: the index of the field's offset.
    __m128i range = _mm_subs_epu8(fields, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), fields), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_add_epi8(_mm_shuffle_epi8(offsets, range), fields));
  }
  return i;
}
bool haveWideBase64() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#elif defined(__aarch64__)
// Forty-eight bytes make sixty-four symbols: the loads split the groups' bytes into three
// registers, and one table lookup over the 64-symbol alphabet gives each field's symbol.
size_t base64EncodeWide(const unsigned char* src, size_t n, char* dst) {
  const uint8x16x4_t alphabet = vld1q_u8_x4(reinterpret_cast<const uint8_t*>(kBase64Alphabet));
  const uint8x16_t six = vdupq_n_u8(0x3F);
  size_t i = 0;
  for (; n - i >= 48; i += 48, dst += 64) {
    const uint8x16x3_t in = vld3q_u8(src + i);
    uint8x16x4_t out;
    out.val[0] = vqtbl4q_u8(alphabet, vshrq_n_u8(in.val[0], 2));
    out.val[1] =
        vqtbl4q_u8(alphabet, vandq_u8(vorrq_u8(vshrq_n_u8(in.val[1], 4), vshlq_n_u8(in.val[0], 4)), six));
    out.val[2] =
        vqtbl4q_u8(alphabet, vandq_u8(vorrq_u8(vshrq_n_u8(in.val[2], 6), vshlq_n_u8(in.val[1], 2)), six));
    out.val[3] = vqtbl4q_u8(alphabet, vandq_u8(in.val[2], six));
    vst4q_u8(reinterpret_cast<uint8_t*>(dst), out);
  }
  return i;
}
bool haveWideBase64() {
  return true;
}
#else
size_t base64EncodeWide(const unsigned char*, size_t, char*) {
  return 0;
}
bool haveWideBase64() {
  return false;
}
#endif
}  // namespace

// Three input bytes as the 24 bits four symbols encode.
inline uint32_t group(const unsigned char* p) {
  return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

void base64Encode(std::string_view in, std::string& out) {
  const size_t start = out.size();
  out.resize(start + base64EncodedLength(in.size()));
  char* __restrict dst = out.data() + start;
  const auto* __restrict src = reinterpret_cast<const unsigned char*>(in.data());
  const size_t whole = in.size() / 3 * 3;
  size_t i = haveWideBase64() ? base64EncodeWide(src, whole, dst) : 0;
  dst += i / 3 * 4;
  for (; i < whole; i += 3) {
    const uint32_t v = group(src + i);
    dst[0] = kBase64Alphabet[v >> 18];
    dst[1] = kBase64Alphabet[v >> 12 & 0x3F];
    dst[2] = kBase64Alphabet[v >> 6 & 0x3F];
    dst[3] = kBase64Alphabet[v & 0x3F];
    dst += 4;
  }
  const size_t rest = in.size() - whole;
  if (rest == 0) return;
  const uint32_t v = uint32_t{src[whole]} << 16 | (rest == 2 ? uint32_t{src[whole + 1]} << 8 : 0);
  dst[0] = kBase64Alphabet[v >> 18 & 0x3F];
  dst[1] = kBase64Alphabet[v >> 12 & 0x3F];
  dst[2] = rest == 2 ? kBase64Alphabet[v >> 6 & 0x3F] : '=';
  dst[3] = '=';
}

// Works quantum by quantum (four symbols, line breaks skipped) so that the reported offset of
// a fault is the one Go's decoder reports for the same input.
Result<size_t> base64Decode(std::string_view src, std::string* out) {
  size_t si = 0, n = 0;
  if (out) out->reserve(out->size() + src.size() / 4 * 3);
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool trailingGarbage = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return n;
        return corruptBase64(si - static_cast<size_t>(j));
      }
      const char in = src[si++];
      const uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (isLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=' || j < 2) return corruptBase64(si - 1);
      if (j == 2) {  // a second "=" must follow, line breaks aside
        while (si < src.size() && isLineBreak(src[si])) ++si;
        if (si == src.size()) return corruptBase64(src.size());
        if (src[si] != '=') return corruptBase64(si - 1);
        ++si;
      }
      while (si < src.size() && isLineBreak(src[si])) ++si;
      trailingGarbage = si < src.size();
      dlen = j;
      break;
    }
    if (trailingGarbage) return corruptBase64(si);
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
    const size_t produced = static_cast<size_t>(dlen - 1);
    if (out) out->append(bytes, produced);
    n += produced;
  }
  return n;
}

void queryEscape(std::string_view in, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

namespace {

bool isAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The non-ASCII white space characters, UTF-8 encoded.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Length of the white-space character that `s` starts (front) or ends (back) with, else 0.
// A complete encoding at either end is exactly the character a UTF-8 decoder reads there.
size_t spaceAt(std::string_view s, bool front) {
  if (s.empty()) return 0;
  const char edge = front ? s.front() : s.back();
  if (static_cast<unsigned char>(edge) < 0x80) return isAsciiSpace(edge) ? 1 : 0;
  for (std::string_view w : kWideSpaces) {
    if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
  }
  return 0;
}

locale_t unicodeCtype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

void appendUtf8(char32_t r, std::string& out) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | r >> 6));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | r >> 12));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | r >> 18));
    out.push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

char32_t decodeUtf8(std::string_view s, size_t len) {
  const auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  while (size_t n = spaceAt(s, true)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, false)) s.remove_suffix(n);
  return s;
}

namespace {

using json_lex::kHighs;
using json_lex::kOnes;
using json_lex::load8;

// Eight ASCII bytes with their letters lower-cased: 0x20 added where a byte is in 'A'..'Z'
// (no byte is above 0x7F, so no sum carries into the next byte).
uint64_t lowerAsciiWord(uint64_t w) {
  const uint64_t fromA = w + kOnes * (0x80 - 'A');
  const uint64_t pastZ = w + kOnes * (0x80 - 'Z' - 1);
  return w | (((fromA ^ pastZ) & kHighs) >> 2);
}

// The length of the ASCII prefix of `s`: a word at a time, the last word overlapping the one
// before, since names are short; byte by byte from the word that holds the first other byte.
size_t asciiPrefix(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  if (n >= 8) {
    while (i + 8 < n && (load8(s.data() + i) & kHighs) == 0) i += 8;
    if (i + 8 >= n && (load8(s.data() + n - 8) & kHighs) == 0) return n;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

void appendLowerCase(std::string_view in, std::string& out) {
  // The ASCII prefix (usually all of it) is appended in one piece and lowered in place, a word
  // at a time (lowering twice changes nothing, so the last word may overlap the one before).
  size_t i = asciiPrefix(in);
  const size_t at = out.size();
  out.append(in.data(), i);
  char* lower = out.data() + at;
  if (i >= 8) {
    for (size_t k = 0;; k += 8) {
      const size_t from = std::min(k, i - 8);
      const uint64_t w = lowerAsciiWord(load8(lower + from));
      std::memcpy(lower + from, &w, 8);
      if (from == i - 8) break;
    }
  } else {
    std::transform(lower, lower + i, lower, lowerAscii);
  }
  if (i == in.size()) return;
  const locale_t loc = unicodeCtype();
  while (i < in.size()) {
    const std::string_view rest = in.substr(i);
    const size_t len = utf8SequenceLength(rest);
    if (len == 0) {
      appendUtf8(U'\uFFFD', out);
      ++i;
      continue;
    }
    const char32_t r = decodeUtf8(rest, len);
    const char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
    if (lower == r) {
      out.append(rest.substr(0, len));
    } else {
      appendUtf8(lower, out);
    }
    i += len;
  }
}
