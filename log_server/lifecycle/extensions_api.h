#pragma once
// Client of the Lambda Extensions API: registration (SHUTDOWN, and INVOKE when asked) and the next-event
// long poll. Called only from main's thread.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/error.h"

inline constexpr const char* kExtensionName = "TarnwickLogServer";
inline constexpr const char* kExtensionUserAgent = "LambdaExtension/1.0";
inline constexpr const char* kExtensionIdHeader = "Lambda-Extension-Identifier";
inline constexpr const char* kExtensionNameHeader = "Lambda-Extension-Name";
inline constexpr long kRegisterTimeoutMs = 5000;

// One next-event answer: a JSON object (empty when the answer was null or a call failed).
using Event = nlohmann::json;

// Registers for SHUTDOWN events, and for INVOKE too with `invoke`; returns the extension
// identifier ("" when the header is absent).
Result<std::string> registerExtension(const std::string& runtimeAPIEndpoint, bool invoke = false);

// Waits, with no time limit, for the platform's next event.
Result<Event> getNextEvent(const std::string& runtimeAPIEndpoint, const std::string& extensionID);

// Decodes the first JSON value of a next-event body; anything after it is ignored.
// null gives an empty object; any other non-object is an error.
Result<Event> decodeEvent(std::string_view body);
