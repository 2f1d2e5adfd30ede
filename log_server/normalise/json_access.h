#pragma once
// Typed look-ups into captured JSON values for the mappings: a member of the wrong kind
// reads as absent. Pure inline helpers over immutable values, safe from any thread.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/json_doc.h"

// The member when it is an object, else absent.
inline JsonNode objectMember(JsonNode obj, std::string_view name) {
  JsonNode v = obj.find(name);
  return v.isObject() ? v : JsonNode();
}

// The member's text when it is a string, else nullopt.
inline std::optional<std::string_view> textMember(JsonNode obj, std::string_view name) {
  JsonNode v = obj.find(name);
  if (!v.isString()) return std::nullopt;
  return v.text();
}

// The member's text, or empty text when absent or not a string.
inline std::string_view textOrEmpty(JsonNode obj, std::string_view name) {
  return obj.find(name).text();
}

// The member when it is a boolean, else absent.
inline JsonNode boolMember(JsonNode obj, std::string_view name) {
  JsonNode v = obj.find(name);
  return v.isBool() ? v : JsonNode();
}

// The member when it is a number, else absent.
inline JsonNode numberMember(JsonNode obj, std::string_view name) {
  JsonNode v = obj.find(name);
  return v.isNumber() ? v : JsonNode();
}

// Truncation toward zero that saturates at the ends of the int64 range; NaN gives 0.
inline int64_t saturatingInt64(double f) {
  if (std::isnan(f)) return 0;
  // 2^63 is exactly representable; every double below it truncates into range.
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// A number as int64, cut toward zero and saturated.
inline int64_t numberToInt64(JsonNode v) {
  return saturatingInt64(v.number());
}
