#include "log_server/normalise/capture_filters.h"

#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"

bool skipEvent(const CaptureSettings& settings, std::string_view method, std::string_view uri) {
  for (const std::string& m : settings.skipMethods) {
    if (m == method) {
      logger.Debug("[Tarnwick] Method {} skipped (uri {})", method, uri);
      incrementStats(extensionStats.SkipMethods);
      return true;
    }
  }
  for (const std::string& u : settings.skipUris) {
    if (u == uri) {
      logger.Debug("[Tarnwick] URI {} skipped", uri);
      incrementStats(extensionStats.SkipUris);
      return true;
    }
  }
  return false;
}

bool skipContentType(const CaptureSettings& settings, std::string_view contentType) {
  if (contentType.empty()) return false;
  // Without a controller no pattern is compiled and nothing is sent; keep every event.
  const RE2* pattern = settings.contentType ? settings.contentType->get() : nullptr;
  if (pattern == nullptr) return false;
  if (RE2::PartialMatch(re2::StringPiece(contentType.data(), contentType.size()), *pattern)) {
    logger.Debug("[Tarnwick] Pattern {} found in ContentType {}", pattern->pattern(), contentType);
    return false;
  }
  logger.Debug("[Tarnwick] Pattern {} not found in ContentType {}", pattern->pattern(), contentType);
  incrementStats(extensionStats.SkipContentType);
  return true;
}
