#pragma once
// Reading JSON the way the agent's captures need it: generic values with every number a
// double, nesting bounded, invalid UTF-8 and lone surrogate escapes replaced by U+FFFD.
// Pure functions, safe from any thread.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "platform/error.h"

using JsonValue = nlohmann::json;

// Deepest nesting accepted; deeper input is a decoding failure.
inline constexpr int kMaxJsonDepth = 512;

// Parses exactly one JSON value with only JSON white space around it.
Result<JsonValue> parseJsonValue(std::string_view text);

// When `text` is exactly one JSON value with only JSON white space around it, the value's
// own text (without that white space); otherwise nullopt. Bytes inside strings are not
// checked for UTF-8 validity, as Go's json.Valid does not.
std::optional<std::string_view> exactlyOneJsonValue(std::string_view text);
