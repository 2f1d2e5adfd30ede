#pragma once
// The request mapping of API Gateway HTTP API (payload format 2.0) trigger events, which also
// covers Lambda function URL events. Pure but for counting and logging.

#include <cstdint>
#include <string>
#include <string_view>

#include "log_server/normalise/capture_settings.h"
#include "log_server/normalise/controller_record.h"
#include "platform/error.h"
#include "platform/json_reader.h"

// Fills the request side of `eventlog` from the trigger event and returns the HTTP version
// text ("1.1" for HTTP/1.1). Errors: "request parsing error" when "requestContext" or
// "headers" is not an object; "skip api (METHOD URI)" when a capture filter skips the event.
// On an error `eventlog` is untouched.
Result<std::string> processRequestApiGateway(const CaptureSettings& settings, JsonNode request,
                                             ControllerEventLog& eventlog, bool requestBodyTruncated,
                                             std::string_view awsRequestId, int64_t latency);

// The start time of an API Gateway event: "timeEpoch" when it is a number in [0, 2^64),
// cut toward zero; else "time" through convertTimeToTimestampMs; else `nowMs`. Times
// before 1970 give 0.
uint64_t apiGatewayStartTime(JsonNode requestContext, int64_t nowMs);

// The same rule with other member names (payload 1.0: "requestTimeEpoch", "requestTime").
uint64_t startTimeOf(JsonNode requestContext, std::string_view epochMember, std::string_view timeMember,
                     int64_t nowMs);
