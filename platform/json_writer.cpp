#include "platform/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/codec.h"

namespace {

// How each byte is written inside a string: 0 copied, 1 escaped, 2 starts a multi-byte
// sequence (or is not valid UTF-8 where it stands).
constexpr std::array<uint8_t, 256> makeByteClass() {
  std::array<uint8_t, 256> k{};
  for (int c = 0; c < 0x20; ++c) k[c] = 1;
  k['"'] = k['\\'] = k['<'] = k['>'] = k['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) k[c] = 2;
  return k;
}
constexpr std::array<uint8_t, 256> kByteClass = makeByteClass();
constexpr char kHex[] = "0123456789abcdef";

// True when none of the eight bytes needs attention: no byte below 0x20 or above 0x7F and
// none of " \\ < > &. Borrows between lanes can only report a plain word as not plain.
bool plainWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  uint64_t special = w & kHighs;
  special |= (w - 0x20 * kOnes) & ~w & kHighs;
  special |= hasZero(w ^ ('"' * kOnes)) | hasZero(w ^ ('\\' * kOnes)) | hasZero(w ^ ('<' * kOnes)) |
             hasZero(w ^ ('>' * kOnes)) | hasZero(w ^ ('&' * kOnes));
  return special == 0;
}

// The index of the first byte from `i` on that is not copied as it is, or s.size().
size_t skipPlain(std::string_view s, size_t i) {
  const size_t n = s.size();
  while (true) {
    uint64_t w;
    while (i + 8 <= n && (std::memcpy(&w, s.data() + i, 8), plainWord(w))) i += 8;
    const size_t stop = std::min(n, i + 8);
    while (i < stop && kByteClass[static_cast<unsigned char>(s[i])] == 0) ++i;
    if (i == n || kByteClass[static_cast<unsigned char>(s[i])] != 0) return i;
  }
}

#if defined(__SSE2__)
// Bit i is set where byte i of x is not copied as it is (below 0x20, from 0x80 on, " \\ < > &).
[[gnu::always_inline]] inline int specialBytes(__m128i x) {
  // Spelled out: GCC keeps a loop over the five bytes as a loop, building each vector afresh.
  const auto is = [x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  const __m128i low = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));  // signed: below 0x20 and from 0x80 on
  const __m128i m = _mm_or_si128(_mm_or_si128(_mm_or_si128(low, is('"')), _mm_or_si128(is('\\'), is('<'))),
                                 _mm_or_si128(is('>'), is('&')));
  return _mm_movemask_epi8(m);
}

// True when every byte of `s` (four bytes or more; shorter ones are skipPlain's) is copied as
// it is, as nearly every name and value is. Short texts are read in two overlapping loads
// rather than byte by byte. Without SSE2, skipPlain's word steps do this job.
bool allPlain(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  auto load16 = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  auto loadLow8 = [](const char* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); };
  if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16)
      if (specialBytes(load16(p + i))) return false;
    return specialBytes(load16(p + n - 16)) == 0;
  }
  if (n >= 8) return specialBytes(_mm_unpacklo_epi64(loadLow8(p), loadLow8(p + n - 8))) == 0;
  uint32_t a, b;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, p + n - 4, 4);
  const __m128i x =
      _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b)));
  return (specialBytes(x) & 0xFF) == 0;  // the upper eight lanes hold zeros
}
#endif

void appendEscapedAscii(unsigned char c, std::string& out) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

Error unsupportedFloat(double f) {
  const char* text = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
  return Error(std::string("json: unsupported value: ") + text);
}

// Writes `v`; on failure sets `err` and stops. The caller restores the buffer.
bool writeValue(const JsonValue& v, std::string& out, Error& err) {
  using T = JsonValue::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      return true;
    case T::boolean:
      out += v.get_ref<const JsonValue::boolean_t&>() ? "true" : "false";
      return true;
    case T::string:
      appendJsonString(v.get_ref<const JsonValue::string_t&>(), out);
      return true;
    case T::number_integer:
      appendJsonInteger(v.get<int64_t>(), out);
      return true;
    case T::number_unsigned:
      appendJsonUnsigned(v.get<uint64_t>(), out);
      return true;
    case T::number_float: {
      Status s = appendJsonNumber(v.get<double>(), out);
      if (!s.ok()) err = s.error();
      return s.ok();
    }
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : v.get_ref<const JsonValue::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!writeValue(item, out, err)) return false;
      }
      out.push_back(']');
      return true;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      // The object is a std::map: iteration is already in byte order of the names.
      for (const auto& [name, item] : v.get_ref<const JsonValue::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(name, out);
        out.push_back(':');
        if (!writeValue(item, out, err)) return false;
      }
      out.push_back('}');
      return true;
    }
    case T::binary: {  // bytes are written as base64 text
      const auto& bytes = v.get_binary();
      out.push_back('"');
      base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
      out.push_back('"');
      return true;
    }
    case T::discarded:
    default:
      err = Error("json: unsupported value: discarded");
      return false;
  }
}

}  // namespace

void appendJsonString(std::string_view s, std::string& out) {
  const size_t n = s.size();
#if defined(__SSE2__)
  size_t i = n >= 4 && allPlain(s) ? n : skipPlain(s, 0);
#else
  size_t i = skipPlain(s, 0);
#endif
  if (i == n) {  // the usual text, nothing to escape: quotes and bytes in one piece
    const size_t at = out.size();
    out.append(n + 2, '"');
    if (n > 0) std::memcpy(out.data() + at + 1, s.data(), n);
    return;
  }
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t runStart = 0;
  for (; i != n; i = skipPlain(s, i)) {
    const auto c = static_cast<unsigned char>(s[i]);
    const uint8_t kind = kByteClass[c];
    if (kind == 2) {
      const size_t len = utf8SequenceLength(s.substr(i));
      // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript; everything else valid is copied.
      if (len > 0 &&
          !(len == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'))) {
        i += len;
        continue;
      }
      out.append(s.data() + runStart, i - runStart);
      if (len == 0) {
        out += "\\ufffd";
        i += 1;
      } else {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      }
      runStart = i;
      continue;
    }
    out.append(s.data() + runStart, i - runStart);
    appendEscapedAscii(c, out);
    runStart = ++i;
  }
  out.append(s.data() + runStart, s.size() - runStart);
  out.push_back('"');
}

Status appendJsonNumber(double f, std::string& out) {
  if (!std::isfinite(f)) return unsupportedFloat(f);
  if (f == 0) {
    out += std::signbit(f) ? "-0" : "0";
    return Status::Ok();
  }
  // The shortest digits that read back as f, in exponent form: [-]d[.ddd]e(+|-)XX.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  if (ec != std::errc()) return Error("json: unsupported value: out of buffer");
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const double a = std::fabs(f);
  if (a < 1e-6 || a >= 1e21) {
    // e-07 becomes e-7; positive exponents here always have two or three digits.
    const size_t e = sci.find('e');
    out.append(sci.substr(0, e + 2));
    std::string_view exp = sci.substr(e + 2);
    if (sci[e + 1] == '-' && exp.size() == 2 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return Status::Ok();
  }
  // Plain form from the same digits, padded with zeros: 1.2345e+20 is 123450000000000000000
  // (not the exact binary value's digits).
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  char digits[24];
  size_t n = 0;
  for (char c : mantissa)
    if (c != '.') digits[n++] = c;
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(exponent) + 1 >= n) {
    out.append(digits, n);
    out.append(static_cast<size_t>(exponent) + 1 - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(exponent) + 1);
    out.push_back('.');
    out.append(digits + exponent + 1, n - static_cast<size_t>(exponent) - 1);
  }
  return Status::Ok();
}

void appendJsonInteger(int64_t v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<size_t>(end - buf));
}

void appendJsonUnsigned(uint64_t v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<size_t>(end - buf));
}

Status appendJsonValue(const JsonValue& value, std::string& out) {
  const size_t start = out.size();
  Error err;
  if (writeValue(value, out, err)) return Status::Ok();
  out.resize(start);
  return err;
}

void appendJsonNode(JsonNode v, std::string& out) {
  using Kind = JsonNode::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kFalse:
      out += "false";
      return;
    case Kind::kTrue:
      out += "true";
      return;
    case Kind::kNumber:
      (void)appendJsonNumber(v.number(), out);  // finite: the reader refuses anything else
      return;
    case Kind::kString:
      appendJsonString(v.text(), out);
      return;
    case Kind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendJsonNode(v.at(i), out);
      }
      out.push_back(']');
      return;
    case Kind::kObject:
      out.push_back('{');
      for (size_t i = 0; i < v.size(); ++i) {  // members are kept in byte order of their names
        if (i > 0) out.push_back(',');
        appendJsonString(v.keyAt(i), out);
        out.push_back(':');
        appendJsonNode(v.valueAt(i), out);
      }
      out.push_back('}');
      return;
  }
}

Result<std::string> toJsonText(const JsonValue& value) {
  std::string out;
  Status s = appendJsonValue(value, out);
  if (!s.ok()) return s.error();
  return out;
}
