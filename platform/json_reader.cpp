#include "platform/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <type_traits>

#include "platform/json_lex.h"
#include "platform/small_sort.h"
#include "platform/text.h"

using namespace json_lex;

namespace {

// Length of the well-formed UTF-8 sequence starting at p (2 to 4), or 0 when the byte
// there starts none (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short).
int utf8SequenceLength(const char* p, const char* end) {
  auto at = [p](int i) { return static_cast<unsigned char>(p[i]); };
  auto cont = [&](int i, unsigned lo, unsigned hi) { return at(i) >= lo && at(i) <= hi; };
  unsigned c = at(0);
  ptrdiff_t left = end - p;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c < 0xF0) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return left >= 3 && cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c < 0xF5) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

template <class Out>
void appendUtf8(Out& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// The offending byte as syntax errors show it.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// Tells readers apart for the documents they copy their text into (0: none).
std::atomic<uint64_t> lastReaderId{0};

}  // namespace

// A document's string written over its own text in the document's copy of the input: what an
// escape stands for is never longer than the escape, so the writing never overtakes the
// reading, and a string without escapes is already in place. Only a byte that starts no valid
// UTF-8 sequence grows (to U+FFFD's three bytes); such a string is written at the text's end.
struct JsonReader::InPlaceText {
  char* at;              // where the next decoded byte goes
  std::ptrdiff_t shift;  // from a byte of the input to its place in the copy
  bool grew = false;     // gave up: the string needs more room than its text

  void append(const char* s, size_t n) {
    if (at != s + shift) std::memcpy(at, s, n);
    at += n;
  }
  void push_back(char c) { *at++ = c; }
};

JsonReader::JsonReader(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

bool JsonReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return false;
}

bool JsonReader::failAt(const char* at, std::string_view context) {
  return fail(fmt::format("invalid character {} {} at offset {}", quoteChar(static_cast<unsigned char>(*at)),
                          context, at - begin_));
}

bool JsonReader::failEnd() {
  return fail("unexpected end of JSON input");
}

JsonReader::Kind JsonReader::peek() {
  if (!ok()) return Kind::kInvalid;
  skipWhitespace();
  if (p_ == end_) return Kind::kEnd;
  switch (*p_) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
      return Kind::kTrue;
    case 'f':
      return Kind::kFalse;
    case 'n':
      return Kind::kNull;
    default:
      return *p_ == '-' || isDigit(*p_) ? Kind::kNumber : Kind::kInvalid;
  }
}

bool JsonReader::readValue(JsonValue& out) {
  if (!ok()) return false;
  return parseValue(out);
}

bool JsonReader::skipValue() {
  if (!ok()) return false;
  return scanValue(kMaxJsonDepth - depth_);
}

bool JsonReader::readString(std::string& out) {
  if (!ok()) return false;
  skipWhitespace();
  if (p_ == end_) return failEnd();
  if (*p_ != '"') return failAt(p_, "looking for beginning of string");
  return parseString(out);
}

bool JsonReader::readNumber(double& out) {
  if (!ok()) return false;
  skipWhitespace();
  if (p_ == end_) return failEnd();
  if (*p_ != '-' && !isDigit(*p_)) return failAt(p_, "looking for beginning of number");
  return parseNumber(out);
}

bool JsonReader::beginObject() {
  if (!ok()) return false;
  skipWhitespace();
  if (p_ == end_) return failEnd();
  if (*p_ != '{') return failAt(p_, "looking for beginning of object");
  return enterNesting();
}

// Steps to the next member's name: false when the object closed (ok() stays true) or on error.
inline bool JsonReader::openMember(bool& first) {
  if (!ok()) return false;
  skipWhitespace();
  if (p_ == end_) return failEnd();
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
  } else {
    if (*p_ != ',') return failAt(p_, "after object key:value pair");
    ++p_;
    skipWhitespace();
    if (p_ == end_) return failEnd();
  }
  if (*p_ != '"') return failAt(p_, "looking for beginning of object key string");
  return true;
}

// Steps into an object or array (p_ at its opening bracket), nesting bounded by kMaxJsonDepth.
inline bool JsonReader::enterNesting() {
  if (++depth_ > kMaxJsonDepth) return fail(fmt::format("exceeded max depth at offset {}", offset()));
  ++p_;
  return true;
}

inline bool JsonReader::memberColon() {
  skipWhitespace();
  if (p_ == end_) return failEnd();
  if (*p_ != ':') return failAt(p_, "after object key");
  ++p_;
  return true;
}

bool JsonReader::nextMember(bool& first, std::string& name) {
  return openMember(first) && parseString(name) && memberColon();
}

bool JsonReader::finish() {
  if (!ok()) return false;
  skipWhitespace();
  if (p_ != end_) return failAt(p_, "after top-level value");
  return true;
}

bool JsonReader::parseValue(JsonValue& out) {
  skipWhitespace();
  if (p_ == end_) return failEnd();
  switch (*p_) {
    case '{':
      return parseObject(out);
    case '[':
      return parseArray(out);
    case '"':
      out = JsonValue::string_t();
      return parseString(*out.get_ptr<JsonValue::string_t*>());
    case 't':
      out = true;
      return scanLiteral("true");
    case 'f':
      out = false;
      return scanLiteral("false");
    case 'n':
      out = nullptr;
      return scanLiteral("null");
    default: {
      if (*p_ != '-' && !isDigit(*p_)) return failAt(p_, "looking for beginning of value");
      double d = 0;
      if (!parseNumber(d)) return false;
      out = d;
      return true;
    }
  }
}

bool JsonReader::parseObject(JsonValue& out) {
  if (!enterNesting()) return false;
  out = JsonValue::object();
  auto& members = *out.get_ptr<JsonValue::object_t*>();
  bool first = true;
  std::string name;
  while (nextMember(first, name)) {
    // A repeated name keeps the last value: the slot is overwritten.
    if (!parseValue(members[std::move(name)])) return false;
  }
  return ok();  // nextMember closed the object and restored the depth
}

namespace {

// Members and elements of the objects and arrays being read into a document, innermost last:
// one pair of stacks per thread, so reading a capture does not allocate them afresh.
thread_local std::vector<JsonDoc::Member> memberStack;
thread_local std::vector<JsonDoc::Index> elementStack;
// What a thread keeps of them between reads (a capture with a huge object may grow them).
constexpr size_t kKeptStackBytes = 64 * 1024;

}  // namespace

bool JsonReader::readValue(JsonDoc& doc, JsonDoc::Index& out) {
  if (!ok()) return false;
  // Offsets in a document are 32-bit; nothing this size reaches a reader (the listeners
  // bound their input far below it).
  if (end_ - begin_ > (std::ptrdiff_t{1} << 30)) return fail("JSON text too large");
  // The first read into an empty document copies the whole input into its text, once, and
  // its strings are kept where they stand there (decoded in place when they hold escapes).
  if (id_ == 0) id_ = lastReaderId.fetch_add(1, std::memory_order_relaxed) + 1;
  if (doc.copyOf_ != id_ && doc.text_.empty()) {
    doc.text_.assign(begin_, static_cast<size_t>(end_ - begin_));
    doc.copyOf_ = id_;
  }
  const size_t members = memberStack.size(), elements = elementStack.size();
  const bool read = parseNode(doc, out);
  // A failed read leaves its entries behind: drop them.
  memberStack.resize(members);
  elementStack.resize(elements);
  if (memberStack.empty() && memberStack.capacity() * sizeof(JsonDoc::Member) > kKeptStackBytes) {
    memberStack.shrink_to_fit();
  }
  if (elementStack.empty() && elementStack.capacity() * sizeof(JsonDoc::Index) > kKeptStackBytes) {
    elementStack.shrink_to_fit();
  }
  return read;
}

// Most strings hold no escape and no byte above 0x7F: in a document that copied the input,
// such a string is found where it stands, with nothing written.
inline bool JsonReader::readDocString(JsonDoc& doc, uint32_t& begin, uint32_t& size) {
  const char* const start = p_ + 1;
  const char* const stop = skipPlainStringBytes<true>(start, end_);
  if (doc.copyOf_ == id_ && stop < end_ && *stop == '"') {
    begin = static_cast<uint32_t>(start - begin_);
    size = static_cast<uint32_t>(stop - start);
    p_ = stop + 1;
    return true;
  }
  return readDocStringSlow(doc, stop, begin, size);
}

bool JsonReader::parseNode(JsonDoc& doc, JsonDoc::Index& out) {
  if (doc.nodes_.size() >= maxValues_) return fail(fmt::format("more than {} values", maxValues_));
  skipWhitespace();
  if (p_ == end_) return failEnd();
  using Kind = JsonDoc::Kind;
  switch (*p_) {
    case '{':
      return parseObjectNode(doc, out);
    case '[':
      return parseArrayNode(doc, out);
    default:
      break;
  }
  JsonDoc::Node node;
  switch (*p_) {
    case '"': {
      node.kind = Kind::kString;
      if (!readDocString(doc, node.begin, node.size)) return false;
      break;
    }
    case 't':
      node.kind = Kind::kTrue;
      if (!scanLiteral("true")) return false;
      break;
    case 'f':
      node.kind = Kind::kFalse;
      if (!scanLiteral("false")) return false;
      break;
    case 'n':
      node.kind = Kind::kNull;
      if (!scanLiteral("null")) return false;
      break;
    default:
      if (*p_ != '-' && !isDigit(*p_)) return failAt(p_, "looking for beginning of value");
      node.kind = Kind::kNumber;
      if (!parseNumber(node.number)) return false;
      break;
  }
  out = static_cast<JsonDoc::Index>(doc.nodes_.size());
  doc.nodes_.push_back(node);
  return true;
}

namespace {

// Members sorted by name, stable so that of a repeated name the last comes last.
void sortMembers(const std::string& text, JsonDoc::Member* first, JsonDoc::Member* last) {
  stableSortSmall(first, last, [&text](const JsonDoc::Member& a, const JsonDoc::Member& b) {
    return bytesBefore(std::string_view(text.data() + a.keyBegin, a.keySize),
                       std::string_view(text.data() + b.keyBegin, b.keySize));
  });
}

}  // namespace

bool JsonReader::parseObjectNode(JsonDoc& doc, JsonDoc::Index& out) {
  if (!enterNesting()) return false;
  const JsonDoc::Index self = static_cast<JsonDoc::Index>(doc.nodes_.size());
  doc.nodes_.push_back({JsonDoc::Kind::kObject, 0, 0, 0});
  const size_t base = memberStack.size();
  bool first = true;
  while (openMember(first)) {
    JsonDoc::Member m;
    if (!readDocString(doc, m.keyBegin, m.keySize)) return false;
    if (!memberColon() || !parseNode(doc, m.value)) return false;
    memberStack.push_back(m);
  }
  if (!ok()) return false;
  JsonDoc::Member* begin = memberStack.data() + base;
  JsonDoc::Member* end = memberStack.data() + memberStack.size();
  sortMembers(doc.text_, begin, end);
  JsonDoc::Node& node = doc.nodes_[self];
  node.begin = static_cast<uint32_t>(doc.members_.size());
  for (JsonDoc::Member* m = begin; m < end; ++m) {
    // A repeated name keeps its last value: only the last of equal names is kept.
    if (m + 1 < end && doc.textAt(m->keyBegin, m->keySize) == doc.textAt(m[1].keyBegin, m[1].keySize))
      continue;
    doc.members_.push_back(*m);
  }
  node.size = static_cast<uint32_t>(doc.members_.size() - node.begin);
  memberStack.resize(base);
  out = self;
  return true;
}

bool JsonReader::parseArrayNode(JsonDoc& doc, JsonDoc::Index& out) {
  if (!enterNesting()) return false;
  const JsonDoc::Index self = static_cast<JsonDoc::Index>(doc.nodes_.size());
  doc.nodes_.push_back({JsonDoc::Kind::kArray, 0, 0, 0});
  const size_t base = elementStack.size();
  skipWhitespace();
  if (p_ == end_) return failEnd();
  if (*p_ != ']') {
    for (bool more = true; more;) {
      JsonDoc::Index item = JsonDoc::kNone;
      if (!parseNode(doc, item)) return false;
      elementStack.push_back(item);
      if (!afterElement(more)) return false;
    }
  } else {
    ++p_;
    --depth_;
  }
  JsonDoc::Node& node = doc.nodes_[self];
  node.begin = static_cast<uint32_t>(doc.elements_.size());
  node.size = static_cast<uint32_t>(elementStack.size() - base);
  doc.elements_.insert(doc.elements_.end(), elementStack.begin() + static_cast<std::ptrdiff_t>(base),
                       elementStack.end());
  elementStack.resize(base);
  out = self;
  return true;
}

bool JsonReader::parseArray(JsonValue& out) {
  if (!enterNesting()) return false;
  out = JsonValue::array();
  auto& items = *out.get_ptr<JsonValue::array_t*>();
  skipWhitespace();
  if (p_ == end_) return failEnd();
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return true;
  }
  for (bool more = true; more;) {
    if (!parseValue(items.emplace_back())) return false;
    if (!afterElement(more)) return false;
  }
  return true;
}

// After an array element: a ',' (another follows) or the closing ']' (the array ends).
bool JsonReader::afterElement(bool& more) {
  skipWhitespace();
  if (p_ == end_) return failEnd();
  if (*p_ == ',') {
    ++p_;
    return true;
  }
  if (*p_ != ']') return failAt(p_, "after array element");
  ++p_;
  --depth_;
  more = false;
  return true;
}

bool JsonReader::parseString(std::string& out) {
  out.clear();
  return decodeString(out);
}

bool JsonReader::readDocStringSlow(JsonDoc& doc, const char* plainUntil, uint32_t& begin, uint32_t& size) {
  if (doc.copyOf_ == id_) {
    const char* const quote = p_;
    char* const text = doc.text_.data();
    InPlaceText out{text + (quote + 1 - begin_), text - begin_};
    if (decodeString(out, plainUntil)) {
      begin = static_cast<uint32_t>(quote + 1 - begin_);
      size = static_cast<uint32_t>(out.at - (text + begin));
      return true;
    }
    if (!out.grew) return false;
    p_ = quote;
  }
  begin = static_cast<uint32_t>(doc.text_.size());
  if (!decodeString(doc.text_, plainUntil)) return false;
  size = static_cast<uint32_t>(doc.text_.size() - begin);
  return true;
}

template <class Out>
bool JsonReader::decodeString(Out& out, const char* plainUntil) {
  const char* run = ++p_;  // first byte not yet copied into out
  if (plainUntil != nullptr) p_ = plainUntil;
  for (;;) {
    p_ = skipPlainStringBytes<true>(p_, end_);  // plain ASCII in wide steps, then byte by byte
    if (p_ >= end_) return failEnd();
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(run, static_cast<size_t>(p_ - run));
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      if (int n = utf8SequenceLength(p_, end_)) {
        p_ += n;
      } else {  // each byte that starts no valid sequence stands for one U+FFFD
        if constexpr (std::is_same_v<Out, InPlaceText>) {
          out.grew = true;
          return false;
        }
        out.append(run, static_cast<size_t>(p_ - run));
        out.append(kReplacement, 3);
        run = ++p_;
      }
      continue;
    }
    if (c < 0x20) return failAt(p_, "in string literal");
    if (c != '\\') {
      ++p_;
      continue;
    }
    out.append(run, static_cast<size_t>(p_ - run));
    if (end_ - p_ < 2) return failEnd();
    char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        for (int i = 0; i < 4; ++i) {
          if (p_ + i >= end_) return failEnd();
          if (hexDigit(p_[i]) < 0) return failAt(p_ + i, "in \\u hexadecimal character escape");
        }
        uint32_t cp = static_cast<uint32_t>(hex4(p_));
        p_ += 4;
        if (cp >= 0xD800 && cp < 0xE000) {
          // Only a high surrogate followed by a low one makes a code point; anything else
          // is U+FFFD and a following escape is read on its own.
          int low = -1;
          if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = hex4(p_ + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            p_ += 6;
          } else {
            cp = 0xFFFD;
          }
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        return failAt(p_ - 1, "in string escape code");
    }
    run = p_;
  }
}

namespace {

// Most numbers in a capture are short: a status code, an epoch in ms, a latency such as 37.8.
// Without an exponent, an integer of up to 19 digits converts to the nearest double in one
// rounding, and up to 15 digits with a fraction make m / 10^k with m and 10^k exact doubles,
// one correctly rounded division (Clinger's fast path): the value the general conversion
// gives, without its code and tables in a lone capture's path. `text` is a valid JSON number.
bool shortDecimal(const char* text, const char* end, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = *text == '-';
  const char* p = text + negative;
  uint64_t m = 0;
  size_t digits = 0, fraction = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p, ++digits) m = m * 10 + static_cast<uint64_t>(*p - '0');
  if (p != end && *p == '.') {
    for (++p; p != end && *p >= '0' && *p <= '9'; ++p, ++digits, ++fraction)
      m = m * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (p != end || digits > (fraction == 0 ? 19 : 15)) return false;
  const double v = static_cast<double>(m) / kPow10[fraction];
  out = negative ? -v : v;
  return true;
}

}  // namespace

bool JsonReader::parseNumber(double& out) {
  const char* start = p_;
  if (!scanNumber()) return false;
  if (shortDecimal(start, p_, out)) return true;
  auto [ptr, ec] = std::from_chars(start, p_, out);
  if (ec == std::errc()) return true;
  // Out of range: an overflow fails; an underflow rounds to zero or a subnormal.
  std::string text(start, p_);
  double v = std::strtod(text.c_str(), nullptr);
  if (std::isinf(v))
    return fail(fmt::format("number {} does not fit a 64-bit float at offset {}", text, start - begin_));
  out = v;
  return true;
}
