#pragma once
// Reading JSON the way the agent's captures need it: generic values with every number a
// double, nesting bounded, invalid UTF-8 and lone surrogate escapes replaced by U+FFFD.
// Pure functions, safe from any thread; a JsonReader belongs to one thread at a time.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json_doc.h"
#include "platform/json_lex.h"

// Deepest nesting accepted; deeper input is a decoding failure.
inline constexpr int kMaxJsonDepth = 512;

// Deepest nesting exactlyOneJsonValue accepts (it builds nothing, so it can afford Go's limit).
inline constexpr int kMaxJsonScanDepth = 10000;

// Parses exactly one JSON value with only JSON white space around it.
Result<JsonValue> parseJsonValue(std::string_view text);

// When `text` is exactly one JSON value with only JSON white space around it, the value's
// own text (without that white space); otherwise nullopt. Bytes inside strings are not
// checked for UTF-8 validity, as Go's json.Valid does not.
std::optional<std::string_view> exactlyOneJsonValue(std::string_view text);

// A forward-only cursor over one JSON text, for decoders that map members straight into
// their own records instead of building a whole tree. Every read skips the white space
// before it. After the first failure every call returns false and error() names it.
class JsonReader {
 public:
  enum class Kind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull, kEnd, kInvalid };

  explicit JsonReader(std::string_view text);

  // The kind of the next value, judged by its first byte; consumes nothing but white space.
  Kind peek();
  // Reads one value into `out` (replacing what it held), nesting bounded by kMaxJsonDepth.
  bool readValue(JsonValue& out);
  // Reads one value into `doc` (nesting bounded by kMaxJsonDepth); `out` is its index there.
  bool readValue(JsonDoc& doc, JsonDoc::Index& out);
  // Checks one value's syntax and steps over it without building anything.
  bool skipValue();
  // Reads one string value.
  bool readString(std::string& out);
  // Reads one number; a number a double cannot hold (1e400) fails.
  bool readNumber(double& out);
  // Consumes the '{' of an object. Then call nextMember with `first` set to true until it
  // returns false: either the object ended (ok() stays true) or the text is malformed.
  bool beginObject();
  // Reads the next member's name and the ':' after it; the caller then reads its value.
  bool nextMember(bool& first, std::string& name);
  // True when only white space remains.
  bool finish();
  // Reading into a JsonDoc fails once the document would hold more than this many values:
  // each costs tens of bytes however short its text, so a small text can take a lot of memory.
  void limitValues(size_t maxValues) { maxValues_ = maxValues; }

  bool ok() const { return error_.empty(); }
  Error error() const { return Error(error_); }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

 private:
  friend std::optional<std::string_view> exactlyOneJsonValue(std::string_view text);

  void skipWhitespace() {
    while (p_ < end_ && json_lex::isSpace(*p_)) ++p_;
  }
  bool openMember(bool& first);
  bool enterNesting();
  bool memberColon();
  bool afterElement(bool& more);
  // Failures are rare: kept out of line, so that the helpers around them are inlined.
  [[gnu::cold]] bool fail(std::string message);
  [[gnu::cold]] bool failAt(const char* at, std::string_view context);
  [[gnu::cold]] bool failEnd();
  bool parseValue(JsonValue& out);
  bool parseObject(JsonValue& out);
  bool parseArray(JsonValue& out);
  bool parseString(std::string& out);
  struct InPlaceText;
  // Decodes the string at p_ into `out`; the bytes before `plainUntil`, when given, are known
  // to need no decoding.
  template <class Out>
  bool decodeString(Out& out, const char* plainUntil = nullptr);
  // Reads a string value or member name into `doc`: its offset and size in the document's text.
  bool readDocString(JsonDoc& doc, uint32_t& begin, uint32_t& size);
  bool readDocStringSlow(JsonDoc& doc, const char* plainUntil, uint32_t& begin, uint32_t& size);
  bool parseNode(JsonDoc& doc, JsonDoc::Index& out);
  bool parseObjectNode(JsonDoc& doc, JsonDoc::Index& out);
  bool parseArrayNode(JsonDoc& doc, JsonDoc::Index& out);
  bool parseNumber(double& out);
  bool scanNumber();
  bool scanString();
  bool scanLiteral(std::string_view word);
  bool scanValue(int maxDepth);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  size_t maxValues_ = SIZE_MAX;
  uint64_t id_ = 0;  // given at the first read into a document: which copies are this input's
  std::string error_;
};
