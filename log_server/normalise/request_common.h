#pragma once
// What the API Gateway and load-balancer request mappings share: the capture filters step,
// the request body rule and the writing of the request side of a record. Under the drain's lock only.

#include <cstdint>
#include <string>
#include <string_view>

#include "log_server/normalise/capture_settings.h"
#include "log_server/normalise/controller_record.h"
#include "platform/json_reader.h"

// Logs the method, URI and content type at debug level and applies skipEvent, then
// skipContentType; true when the event is skipped.
bool captureFiltersSkip(const CaptureSettings& settings, std::string_view method, std::string_view uri,
                        std::string_view contentType);

// The request body as the body rule works on it. `captured` points into the trigger event.
struct RequestBody {
  uint64_t contentLength = 0;
  std::string_view captured;  // the event's "body" text, empty once dropped
  std::string_view plain;     // what goes out base64-encoded, when the rule encodes the body
  bool isEncoded = false;     // `plain` is sent base64-encoded
  bool isBase64Encoded = false;
  bool truncated = false;  // the agent or the size limit shortened the body
  bool prepared = false;   // the default-mode steps (size limit, encoding) ran
};

// Reads the declared length, the body and its base64 flag ("IsBase64Encoded", else the
// platform's own "isBase64Encoded") and logs them at debug level. Every logging mode.
RequestBody readRequestBody(JsonNode request, JsonNode headers, bool requestBodyTruncated);
// The same with the declared length already looked up (empty when there is none).
RequestBody readRequestBody(JsonNode request, std::string_view declaredLength, bool requestBodyTruncated);

// Default mode only: measures the body when its declared length is missing or above
// the size limit, drops a measured body above it, and base64-encodes a text body.
void prepareRequestBody(const CaptureSettings& settings, RequestBody& body);

// The values of the request side that differ between the trigger kinds.
struct RequestSide {
  JsonNode headers;            // the captured headers (an object, or absent)
  JsonNode multiValueHeaders;  // payload 1.0: every value of each header (an object, or absent)
  JsonNode cookies;            // payload 2.0: the "cookies" array, or absent
  std::string_view method, uri, sourceIp, requestId, httpVersion, queryString;
  const std::string_view* routeKey = nullptr;  // API Gateway only
  std::string_view awsRequestId;
  uint64_t startTime = 0;
  int64_t latency = 0;
};

// Replaces the record's request section and sets ClientIp, ClientPort, StartedAt, Tries and
// Latencies, with headers and "body64" as the settings' logging mode allows.
void writeRequestSide(const CaptureSettings& settings, const RequestSide& side, RequestBody& body,
                      ControllerEventLog& eventlog);

// "HTTP/1.1" gives "1.1": the protocol without its first five bytes, empty when not longer.
inline std::string_view httpVersionOf(std::string_view protocol) {
  return protocol.size() > 5 ? protocol.substr(5) : std::string_view();
}
