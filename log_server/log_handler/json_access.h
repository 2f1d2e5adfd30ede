#pragma once
// Typed look-ups into captured JSON values for the mappings: a member of the wrong kind
// reads as absent. Pure inline helpers over immutable values, safe from any thread.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/json_reader.h"

// The member `name` of `obj`, or null when `obj` is not an object or lacks it.
inline const JsonValue* findMember(const JsonValue& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const JsonValue::object_t&>();
  auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

// The member when it is an object, else null.
inline const JsonValue* objectMember(const JsonValue& obj, std::string_view name) {
  const JsonValue* v = findMember(obj, name);
  return v && v->is_object() ? v : nullptr;
}

// The member's text when it is a string, else null.
inline const std::string* textMember(const JsonValue& obj, std::string_view name) {
  const JsonValue* v = findMember(obj, name);
  return v && v->is_string() ? &v->get_ref<const JsonValue::string_t&>() : nullptr;
}

// The member's text, or empty text when absent or not a string.
inline std::string_view textOrEmpty(const JsonValue& obj, std::string_view name) {
  const std::string* s = textMember(obj, name);
  return s ? std::string_view(*s) : std::string_view();
}

// The member when it is a boolean, else null.
inline const JsonValue* boolMember(const JsonValue& obj, std::string_view name) {
  const JsonValue* v = findMember(obj, name);
  return v && v->is_boolean() ? v : nullptr;
}

// A number member as a double, or null when absent or not a number.
inline const JsonValue* numberMember(const JsonValue& obj, std::string_view name) {
  const JsonValue* v = findMember(obj, name);
  return v && v->is_number() ? v : nullptr;
}

// Truncation toward zero that saturates at the ends of the int64 range; NaN gives 0.
inline int64_t saturatingInt64(double f) {
  if (std::isnan(f)) return 0;
  // 2^63 is exactly representable; every double below it truncates into range.
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// A number as int64, cut toward zero and saturated; integers kept exact.
inline int64_t numberToInt64(const JsonValue& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  return saturatingInt64(v.get<double>());
}
