#include "log_server/log_handler/api_gateway.h"

#include <fmt/format.h>

#include "log_server/log_handler/controller_config.h"
#include "log_server/log_handler/json_access.h"
#include "log_server/log_handler/request_common.h"
#include "log_server/logger.h"

namespace {
uint64_t nonNegative(int64_t ms) {
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}
}  // namespace

uint64_t apiGatewayStartTime(const JsonValue& requestContext) {
  if (const JsonValue* epoch = numberMember(requestContext, "timeEpoch")) {
    // Negative, NaN and values from 2^64 up have no unsigned value: treated as absent.
    if (epoch->is_number_unsigned()) return epoch->get<uint64_t>();
    if (epoch->is_number_integer()) {
      if (epoch->get<int64_t>() >= 0) return static_cast<uint64_t>(epoch->get<int64_t>());
    } else if (const double ms = epoch->get<double>(); ms >= 0 && ms < 18446744073709551616.0) {
      return static_cast<uint64_t>(ms);
    }
  }
  if (const std::string* time = textMember(requestContext, "time")) {
    return nonNegative(convertTimeToTimestampMs(*time));
  }
  return nonNegative(nowMs());
}

Result<std::string> processRequestApiGateway(const JsonValue& request, ControllerEventLog& eventlog,
                                             bool requestBodyTruncated, std::string_view awsRequestId,
                                             int64_t latency, HeaderValues headerValues) {
  const JsonValue* context = objectMember(request, "requestContext");
  const JsonValue* headers = objectMember(request, "headers");
  if (context == nullptr || headers == nullptr) {
    logger.Error("[Tarnwick] Error in parsing request event");
    return Error("request parsing error");
  }

  RequestSide side;
  side.headers = headers;
  side.headerValues = headerValues;
  std::string_view protocol;
  if (const JsonValue* http = objectMember(*context, "http")) {
    side.method = textOrEmpty(*http, "method");
    side.uri = textOrEmpty(*http, "path");
    side.sourceIp = textOrEmpty(*http, "sourceIp");
    protocol = textOrEmpty(*http, "protocol");
  }
  side.requestId = textOrEmpty(*context, "requestId");
  const std::string_view routeKey = textOrEmpty(*context, "routeKey");
  side.routeKey = &routeKey;
  const std::string_view contentType = textOrEmpty(*headers, "content-type");

  if (captureFiltersSkip(side.method, side.uri, contentType)) {
    return Error(fmt::format("skip api ({} {})", side.method, side.uri));
  }

  side.startTime = apiGatewayStartTime(*context);
  RequestBody body = readRequestBody(request, *headers, requestBodyTruncated);
  if (controllerConfig.loggingMode() == DefaultMode) prepareRequestBody(body);
  side.httpVersion = httpVersionOf(protocol);

  // The platform spells it "rawQueryString"; the capitalised name is read first.
  const std::string* query = textMember(request, "RawQueryString");
  if (query == nullptr) query = textMember(request, "rawQueryString");
  if (query != nullptr) side.queryString = *query;

  side.awsRequestId = awsRequestId;
  side.latency = latency;
  writeRequestSide(side, body, eventlog);
  return std::string(side.httpVersion);
}
