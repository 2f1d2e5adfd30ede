#pragma once
// The wire JSON writer: compact text exactly as the controller's Go reader side expects it
// (HTML-safe escapes, invalid UTF-8 as U+FFFD, Go's float form). Pure functions, any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json_reader.h"

// Appends the compact text of `value` to `out`: object members in byte order of their names,
// strings as appendJsonString, floats as appendJsonNumber, integers in plain decimal.
// Fails with "json: unsupported value: NaN" (or +Inf, -Inf) for a float that JSON cannot
// hold; `out` is then restored to the size it had on entry.
Status appendJsonValue(const JsonValue& value, std::string& out);

// Appends the compact text of a document value, as appendJsonValue would for the same tree.
// Never fails: a document holds no NaN or infinity.
void appendJsonNode(JsonNode value, std::string& out);

// Appends `s` as a quoted JSON string: \" \\ \b \f \n \r \t short; other bytes below 0x20
// and < > & as \u00xx (lower-case hex); U+2028/U+2029 escaped; every byte that is not part
// of valid UTF-8 as \ufffd.
void appendJsonString(std::string_view s, std::string& out);

// Appends a double in its shortest round-trip form: plain digits when 1e-6 <= |f| < 1e21
// (and for 0 and -0), else exponent form without a leading exponent zero (1e-7, 1e+21).
// NaN and infinities fail as appendJsonValue does and append nothing.
Status appendJsonNumber(double f, std::string& out);

void appendJsonInteger(int64_t v, std::string& out);
void appendJsonUnsigned(uint64_t v, std::string& out);

// Convenience: the compact text of `value`, or the error of appendJsonValue.
Result<std::string> toJsonText(const JsonValue& value);
