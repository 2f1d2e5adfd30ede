// Syntax checking without building values: the scanner behind skipValue and
// exactlyOneJsonValue, and the entry points that wrap a JsonReader.

#include <fmt/format.h>

#include <cstdint>
#include <exception>

#include "platform/json_lex.h"
#include "platform/json_reader.h"

using namespace json_lex;

bool JsonReader::scanNumber() {
  const char* q = p_;
  auto digits = [&] {
    while (q < end_ && isDigit(*q)) ++q;
  };
  if (*q == '-') {
    ++q;
    if (q == end_) return failEnd();
    if (!isDigit(*q)) return failAt(q, "in numeric literal");
  }
  if (*q == '0') {
    ++q;
  } else {
    digits();
  }
  if (q < end_ && *q == '.') {
    ++q;
    if (q == end_) return failEnd();
    if (!isDigit(*q)) return failAt(q, "after decimal point in numeric literal");
    digits();
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_) return failEnd();
    if (!isDigit(*q)) return failAt(q, "in exponent of numeric literal");
    digits();
  }
  p_ = q;
  return true;
}

// Like Go's scanner, the bytes of a string are not checked for UTF-8 here.
bool JsonReader::scanString() {
  ++p_;
  for (;;) {
    p_ = skipPlainStringBytes<false>(p_, end_);
    if (p_ >= end_) return failEnd();
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return failAt(p_, "in string literal");
    if (c != '\\') {
      ++p_;
      continue;
    }
    if (end_ - p_ < 2) return failEnd();
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        break;
      case 'u':
        p_ += 2;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ >= end_) return failEnd();
          if (hexDigit(*p_) < 0) return failAt(p_, "in \\u hexadecimal character escape");
        }
        break;
      default:
        return failAt(p_ + 1, "in string escape code");
    }
  }
}

bool JsonReader::scanLiteral(std::string_view word) {
  for (size_t i = 1; i < word.size(); ++i) {
    if (p_ + i >= end_) return failEnd();
    if (p_[i] != word[i]) return failAt(p_ + i, fmt::format("in literal {} (expecting '{}')", word, word[i]));
  }
  p_ += word.size();
  return true;
}

// Iterative, so the nesting limit is not bounded by the thread's stack.
bool JsonReader::scanValue(int maxDepth) {
  uint64_t isObject[kMaxJsonScanDepth / 64 + 1];  // one bit per open container
  int depth = 0;
  auto setKind = [&](bool object) {
    uint64_t bit = uint64_t{1} << (depth % 64);
    if (object) {
      isObject[depth / 64] |= bit;
    } else {
      isObject[depth / 64] &= ~bit;
    }
  };
  auto inObject = [&] { return (isObject[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1; };
  auto scanKey = [&] {
    if (*p_ != '"') return failAt(p_, "looking for beginning of object key string");
    if (!scanString()) return false;
    skipWhitespace();
    if (p_ == end_) return failEnd();
    if (*p_ != ':') return failAt(p_, "after object key");
    ++p_;
    return true;
  };

  for (;;) {
    // A value is expected here.
    skipWhitespace();
    if (p_ == end_) return failEnd();
    char c = *p_;
    bool valueDone = true;
    switch (c) {
      case '{':
      case '[': {
        if (depth >= maxDepth || depth >= kMaxJsonScanDepth) {
          return fail(fmt::format("exceeded max depth at offset {}", offset()));
        }
        setKind(c == '{');
        ++depth;
        ++p_;
        skipWhitespace();
        if (p_ == end_) return failEnd();
        if (*p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          --depth;
        } else {
          if (c == '{' && !scanKey()) return false;
          valueDone = false;
        }
        break;
      }
      case '"':
        if (!scanString()) return false;
        break;
      case 't':
        if (!scanLiteral("true")) return false;
        break;
      case 'f':
        if (!scanLiteral("false")) return false;
        break;
      case 'n':
        if (!scanLiteral("null")) return false;
        break;
      default:
        if (c != '-' && !isDigit(c)) return failAt(p_, "looking for beginning of value");
        if (!scanNumber()) return false;
    }
    if (!valueDone) continue;
    // After a value: close containers until one asks for its next element.
    for (;;) {
      if (depth == 0) return true;
      skipWhitespace();
      if (p_ == end_) return failEnd();
      bool object = inObject();
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        --depth;
        continue;
      }
      if (*p_ != ',') return failAt(p_, object ? "after object key:value pair" : "after array element");
      ++p_;
      if (object) {
        skipWhitespace();
        if (p_ == end_) return failEnd();
        if (!scanKey()) return false;
      }
      break;
    }
  }
}

std::optional<std::string_view> exactlyOneJsonValue(std::string_view text) {
  JsonReader reader(text);
  reader.skipWhitespace();
  const char* start = reader.p_;
  if (!reader.scanValue(kMaxJsonScanDepth)) return std::nullopt;
  const char* stop = reader.p_;
  if (!reader.finish()) return std::nullopt;
  return std::string_view(start, static_cast<size_t>(stop - start));
}

Result<JsonValue> parseJsonValue(std::string_view text) {
  try {
    JsonReader reader(text);
    JsonValue value;
    if (!reader.readValue(value) || !reader.finish()) return reader.error();
    return value;
  } catch (const std::exception& e) {  // only allocation failures can get here
    return Error(fmt::format("cannot decode JSON: {}", e.what()));
  }
}
