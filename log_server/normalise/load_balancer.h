#pragma once
// The request mapping of Application Load Balancer trigger events and the query text it
// rebuilds from "queryStringParameters". Pure but for counting and logging.

#include <cstdint>
#include <string>
#include <string_view>

#include "log_server/normalise/capture_settings.h"
#include "log_server/normalise/controller_record.h"
#include "platform/error.h"
#include "platform/json_reader.h"

// Fills the request side of `eventlog` (start time: now) and returns the HTTP version text,
// "1.1" unless the "x-forwarded-proto-version" header says otherwise. Errors: "request
// parsing error" when "headers" is not an object; "skip api (METHOD URI)" from the capture
// filters. On an error `eventlog` is untouched.
Result<std::string> processRequestALB(const CaptureSettings& settings, JsonNode request,
                                      ControllerEventLog& eventlog, bool requestBodyTruncated,
                                      std::string_view awsRequestId, int64_t latency);

// "k=v&..." from an object of names to texts: names in byte order, a value holding commas
// split into trimmed parts (one pair each), non-text values left out, both sides
// query-escaped. Empty for anything else or nothing to write.
std::string getRawQueryString(JsonNode queryParams);
