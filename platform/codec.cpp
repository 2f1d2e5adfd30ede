#include "platform/codec.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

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

// Two output symbols per 12 input bits, looked up at once.
struct SymbolPairs {
  uint16_t v[4096];
};
constexpr SymbolPairs makeSymbolPairs() {
  SymbolPairs p{};
  // Stored so that the first symbol comes first in memory.
  const int firstShift = std::endian::native == std::endian::little ? 0 : 8;
  for (int i = 0; i < 4096; ++i) {
    p.v[i] = static_cast<uint16_t>(static_cast<uint8_t>(kBase64Alphabet[i >> 6]) << firstShift |
                                   static_cast<uint8_t>(kBase64Alphabet[i & 0x3F]) << (8 - firstShift));
  }
  return p;
}
constexpr SymbolPairs kSymbolPairs = makeSymbolPairs();
// The pairs' table is 8 KiB, 128 cache lines, cold at a few captures a second: a body this
// small reads the alphabet's one line instead, a symbol at a time.
constexpr size_t kPairsFrom = 8192;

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
  if (in.size() >= kPairsFrom) {
    for (size_t i = 0; i < whole; i += 3) {
      const uint32_t v = group(src + i);
      const uint16_t pair[2] = {kSymbolPairs.v[v >> 12], kSymbolPairs.v[v & 0xFFF]};
      std::memcpy(dst, pair, 4);
      dst += 4;
    }
  } else {
    for (size_t i = 0; i < whole; i += 3) {
      const uint32_t v = group(src + i);
      dst[0] = kBase64Alphabet[v >> 18];
      dst[1] = kBase64Alphabet[v >> 12 & 0x3F];
      dst[2] = kBase64Alphabet[v >> 6 & 0x3F];
      dst[3] = kBase64Alphabet[v & 0x3F];
      dst += 4;
    }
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
