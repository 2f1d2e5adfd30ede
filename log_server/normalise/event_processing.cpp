#include "log_server/normalise/event_processing.h"

#include "log_server/normalise/api_gateway.h"
#include "log_server/normalise/json_access.h"
#include "log_server/normalise/load_balancer.h"
#include "log_server/normalise/response.h"
#include "log_server/normalise/rest_api.h"
#include "log_server/support/logger.h"
#include "log_server/support/masking.h"
#include "log_server/telemetry/stats.h"
#include "platform/json_writer.h"

namespace {

// The event for the error log: every credential-bearing member is masked, at any depth, since
// the line goes to the function's log at the default level.
JsonValue eventForLog(JsonNode event) {
  JsonValue copy = event.toJsonValue();
  maskCredentials(copy);
  return copy;
}

}  // namespace

LambdaTriggerType detectTriggerType(JsonNode request) {
  if (textOrEmpty(request, "version") == "2.0") return ApiGatewayV2;
  if (const JsonNode context = objectMember(request, "requestContext")) {
    if (objectMember(context, "elb")) return ApplicationLoadBalancer;
    // A WebSocket API's events look like payload 1.0 ones, some samples with "httpMethod".
    const bool webSocket = context.find("connectionId") || context.find("eventType");
    const JsonNode version = request.find("version");
    if (!webSocket &&
        (version.text() == "1.0" || (version.isNull() && request.find("httpMethod").isString()))) {
      return ApiGatewayV1;
    }
  }
  if (logger.enabled(ErrorLevel)) {
    Result<std::string> text = toJsonText(eventForLog(request));
    if (text.ok()) {
      logger.Error("[Tarnwick] Unsupported event: {}", text.value());
    } else {
      logger.Error("[Tarnwick] Failed to marshal unsupported event: {}", text.error().message);
    }
  }
  incrementStats(extensionStats.UnsupportedEventType);
  return UnsupportedType;
}

Result<std::string> processRequest(const CaptureSettings& settings, JsonNode request,
                                   ControllerEventLog& eventlog, bool requestBodyTruncated,
                                   std::string_view awsRequestId, int64_t latency) {
  switch (detectTriggerType(request)) {
    case ApiGatewayV2:
      return processRequestApiGateway(settings, request, eventlog, requestBodyTruncated, awsRequestId,
                                      latency);
    case ApplicationLoadBalancer:
      return processRequestALB(settings, request, eventlog, requestBodyTruncated, awsRequestId, latency);
    case ApiGatewayV1:
      return processRequestRestApi(settings, request, eventlog, requestBodyTruncated, awsRequestId, latency);
    default:
      return Error("unsupported request format");
  }
}

int64_t wholeLatency(double latency) {
  return saturatingInt64(latency);
}

Status processEvent(const CaptureSettings& settings, const EventLog& event, ControllerEventLog& out) {
  // Reset field by field: the texts keep their memory for the next record.
  out.Request.clear();
  out.Response.clear();
  out.ClientIp.clear();
  out.ClientPort = 0;
  out.StartedAt = 0;
  out.Tries.clear();
  // Latencies are left for the request side to set: their one node is reused.
  Result<std::string> httpVersion = processRequest(settings, event.Request(), out, event.RequestBodyTruncated,
                                                   event.RequestId, wholeLatency(event.Latency));
  if (!httpVersion.ok()) {
    incrementStats(extensionStats.ProcessRequestErrors);
    logger.Error("[Tarnwick] Error in processing request data: {}", httpVersion.error().message);
    return httpVersion.error();
  }
  Status response = processResponse(settings, event.Response(), out, httpVersion.value(),
                                    event.ResponseBodyTruncated, event.RequestId);
  if (!response.ok()) {
    incrementStats(extensionStats.ProcessResponseErrors);
    logger.Error("[Tarnwick] Error in processing response data: {}", response.error().message);
    return response;
  }
  return Status::Ok();
}
