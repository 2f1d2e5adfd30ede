#pragma once
// Event processing: one captured invocation becomes one controller record, through the
// request mapping of its trigger kind and the response mapping. Under the drain's lock only.

#include <cstdint>
#include <string>
#include <string_view>

#include "log_server/intake/event_log.h"
#include "log_server/normalise/capture_settings.h"
#include "log_server/normalise/controller_record.h"
#include "platform/error.h"
#include "platform/json_reader.h"

enum LambdaTriggerType : int8_t {
  UnsupportedType = 0,
  ApiGatewayV2 = 1,
  ApplicationLoadBalancer = 2,
  ApiGatewayV1 = 3,  // payload format 1.0: REST APIs
};

// "version" "2.0" is API Gateway (HTTP API); else a "requestContext" object with an "elb"
// object is a load balancer; else a "requestContext" object that is not a WebSocket API's
// (no "connectionId", no "eventType") with "version" "1.0", or without a "version" but with a
// text "httpMethod", is API Gateway payload 1.0; else unsupported: the event is logged at
// error level (credential headers and cookies masked) and UnsupportedEventType counted.
LambdaTriggerType detectTriggerType(JsonNode request);

// Dispatches to the request mapping of the trigger kind; "unsupported request format" for
// an unsupported one. Returns the HTTP version text.
Result<std::string> processRequest(const CaptureSettings& settings, JsonNode request,
                                   ControllerEventLog& eventlog, bool requestBodyTruncated,
                                   std::string_view awsRequestId, int64_t latency);

// Fills `out` (first reset to an empty record) from `event`. On an error the record holds
// what was mapped so far and must not be sent; the error is counted (ProcessRequestErrors or
// ProcessResponseErrors) and logged here. `out` never refers to `event` afterwards.
Status processEvent(const CaptureSettings& settings, const EventLog& event, ControllerEventLog& out);

// The latency as a whole number: cut toward zero, saturated at the int64 range, NaN as 0.
int64_t wholeLatency(double latency);
