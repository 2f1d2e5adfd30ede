#include "platform/json_reader.h"

// Placeholder until the capture decoder lands.
Result<JsonValue> parseJsonValue(std::string_view) { return Error("not implemented"); }
std::optional<std::string_view> exactlyOneJsonValue(std::string_view) { return std::nullopt; }
