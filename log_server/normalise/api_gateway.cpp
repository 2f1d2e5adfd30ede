#include "log_server/normalise/api_gateway.h"

#include <fmt/format.h>

#include "log_server/normalise/json_access.h"
#include "log_server/normalise/request_common.h"
#include "log_server/support/logger.h"

namespace {
uint64_t nonNegative(int64_t ms) {
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}
}  // namespace

uint64_t apiGatewayStartTime(JsonNode requestContext, int64_t nowMs) {
  return startTimeOf(requestContext, "timeEpoch", "time", nowMs);
}

uint64_t startTimeOf(JsonNode requestContext, std::string_view epochMember, std::string_view timeMember,
                     int64_t nowMs) {
  if (JsonNode epoch = numberMember(requestContext, epochMember)) {
    // Negative, NaN and values from 2^64 up have no unsigned value: treated as absent.
    if (const double ms = epoch.number(); ms >= 0 && ms < 18446744073709551616.0) {
      return static_cast<uint64_t>(ms);
    }
  }
  if (std::optional<std::string_view> time = textMember(requestContext, timeMember)) {
    return nonNegative(convertTimeToTimestampMs(*time, nowMs));
  }
  return nonNegative(nowMs);
}

Result<std::string> processRequestApiGateway(const CaptureSettings& settings, JsonNode request,
                                             ControllerEventLog& eventlog, bool requestBodyTruncated,
                                             std::string_view awsRequestId, int64_t latency) {
  const JsonNode context = objectMember(request, "requestContext");
  const JsonNode headers = objectMember(request, "headers");
  if (!context || !headers) {
    logger.Error("[Tarnwick] Error in parsing request event");
    return Error("request parsing error");
  }

  RequestSide side;
  side.headers = headers;
  if (const JsonNode cookies = request.find("cookies"); cookies.isArray()) side.cookies = cookies;
  std::string_view protocol;
  if (const JsonNode http = objectMember(context, "http")) {
    side.method = textOrEmpty(http, "method");
    side.uri = textOrEmpty(http, "path");
    side.sourceIp = textOrEmpty(http, "sourceIp");
    protocol = textOrEmpty(http, "protocol");
  }
  side.requestId = textOrEmpty(context, "requestId");
  const std::string_view routeKey = textOrEmpty(context, "routeKey");
  side.routeKey = &routeKey;
  const std::string_view contentType = textOrEmpty(headers, "content-type");

  if (captureFiltersSkip(settings, side.method, side.uri, contentType)) {
    return Error(fmt::format("skip api ({} {})", side.method, side.uri));
  }

  side.startTime = apiGatewayStartTime(context, settings.nowMs);
  RequestBody body = readRequestBody(request, headers, requestBodyTruncated);
  if (settings.withBodies()) prepareRequestBody(settings, body);
  side.httpVersion = httpVersionOf(protocol);

  // The platform spells it "rawQueryString"; the capitalised name is read first.
  std::optional<std::string_view> query = textMember(request, "RawQueryString");
  if (!query) query = textMember(request, "rawQueryString");
  if (query) side.queryString = *query;

  side.awsRequestId = awsRequestId;
  side.latency = latency;
  writeRequestSide(settings, side, body, eventlog);
  return std::string(side.httpVersion);
}
