#pragma once
// The request mapping of Application Load Balancer trigger events and the query text it
// rebuilds from the query parameters of payload 1.0 events. Pure but for counting and logging.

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

// The same from an object of names to arrays of texts ("multiValueQueryStringParameters"):
// every text element is a value of its name, in array order, as a text member's value is.
std::string getMultiValueQueryString(JsonNode queryParams);

// The query text of a payload 1.0 event (load balancer or REST API), written into `out`: from
// "multiValueQueryStringParameters" when it is an object (it has every value), else from
// "queryStringParameters".
std::string_view payloadV1QueryString(JsonNode request, std::string& out);
