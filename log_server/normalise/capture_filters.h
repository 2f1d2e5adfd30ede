#pragma once
// The capture filters: methods, URIs and content types whose captures are not forwarded.
// Pure but for counting and debug lines; safe from any thread.

#include <string_view>

#include "log_server/normalise/capture_settings.h"

// True when the method or the URI is listed in skipMethods / skipUris (exact byte match);
// logs at debug level and counts SkipMethods or SkipUris.
bool skipEvent(const CaptureSettings& settings, std::string_view method, std::string_view uri);

// True when a non-empty content type does not match the configured pattern (unanchored
// search); logs at debug level and counts SkipContentType. An empty content type, or no
// compiled pattern (no controller configured), never skips.
bool skipContentType(const CaptureSettings& settings, std::string_view contentType);
