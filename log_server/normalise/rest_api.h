#pragma once
// The request mapping of API Gateway payload format 1.0 trigger events: REST APIs, and HTTP
// APIs whose integration asks for payload 1.0. Pure but for counting and logging.

#include <cstdint>
#include <string>
#include <string_view>

#include "log_server/normalise/capture_settings.h"
#include "log_server/normalise/controller_record.h"
#include "platform/error.h"
#include "platform/json_reader.h"

// Fills the request side of `eventlog` as the HTTP API mapping does, from the payload 1.0
// members, and returns the HTTP version text. Errors: "request parsing error" when
// "requestContext" is not an object; "skip api (METHOD URI)" from the capture filters. On an
// error `eventlog` is untouched.
Result<std::string> processRequestRestApi(const CaptureSettings& settings, JsonNode request,
                                          ControllerEventLog& eventlog, bool requestBodyTruncated,
                                          std::string_view awsRequestId, int64_t latency);

// "METHOD resource", e.g. "POST /orders/{id}": the route key an HTTP API would give the same
// route. Empty without a resource. `out` holds the text.
std::string_view restApiRouteKey(std::string_view method, std::string_view resource, std::string& out);
