#include "log_server/normalise/rest_api.h"

#include <fmt/format.h>

#include "log_server/normalise/api_gateway.h"
#include "log_server/normalise/captured_headers.h"
#include "log_server/normalise/json_access.h"
#include "log_server/normalise/load_balancer.h"
#include "log_server/normalise/request_common.h"
#include "log_server/support/logger.h"

std::string_view restApiRouteKey(std::string_view method, std::string_view resource, std::string& out) {
  out.clear();
  if (resource.empty()) return out;
  out.reserve(method.size() + 1 + resource.size());
  out.append(method);
  out.push_back(' ');
  out.append(resource);
  return out;
}

Result<std::string> processRequestRestApi(const CaptureSettings& settings, JsonNode request,
                                          ControllerEventLog& eventlog, bool requestBodyTruncated,
                                          std::string_view awsRequestId, int64_t latency) {
  const JsonNode context = objectMember(request, "requestContext");
  if (!context) {
    logger.Error("[Tarnwick] Error in parsing REST API request event");
    return Error("request parsing error");
  }
  // Both may be null (the console's test invocations send no headers).
  const JsonNode headers = objectMember(request, "headers");
  const JsonNode multi = objectMember(request, "multiValueHeaders");

  RequestSide side;
  side.headers = headers;
  side.multiValueHeaders = multi;
  side.method = textOrEmpty(request, "httpMethod");
  if (side.method.empty()) side.method = textOrEmpty(context, "httpMethod");
  // The path as the client requested it, stage or custom-domain base path included, as an
  // HTTP API's "rawPath" gives it; the top-level "path" has them cut off.
  side.uri = textOrEmpty(context, "path");
  if (side.uri.empty()) side.uri = textOrEmpty(request, "path");
  side.sourceIp = textOrEmpty(objectMember(context, "identity"), "sourceIp");
  side.requestId = textOrEmpty(context, "requestId");
  std::string_view resource = textOrEmpty(request, "resource");
  if (resource.empty()) resource = textOrEmpty(context, "resourcePath");
  static thread_local std::string routeKeyText;  // kept: no allocation per capture
  const std::string_view routeKey = restApiRouteKey(side.method, resource, routeKeyText);
  side.routeKey = &routeKey;

  // REST APIs pass header names as the client spelt them ("Content-Type").
  std::string contentTypeText, lengthText;
  constexpr HeaderNames anyCase = HeaderNames::kAnyCase;
  const std::string_view contentType = headerValue(headers, multi, "content-type", anyCase, contentTypeText);

  if (captureFiltersSkip(settings, side.method, side.uri, contentType)) {
    return Error(fmt::format("skip api ({} {})", side.method, side.uri));
  }

  side.startTime = startTimeOf(context, "requestTimeEpoch", "requestTime", settings.nowMs);
  RequestBody body = readRequestBody(
      request, headerValue(headers, multi, "content-length", anyCase, lengthText), requestBodyTruncated);
  if (settings.withBodies()) prepareRequestBody(settings, body);
  side.httpVersion = httpVersionOf(textOrEmpty(context, "protocol"));

  static thread_local std::string queryString;
  side.queryString = payloadV1QueryString(request, queryString);

  side.awsRequestId = awsRequestId;
  side.latency = latency;
  writeRequestSide(settings, side, body, eventlog);
  return std::string(side.httpVersion);
}
