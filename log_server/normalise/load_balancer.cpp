#include "log_server/normalise/load_balancer.h"

#include <fmt/format.h>

#include <algorithm>

#include "log_server/normalise/json_access.h"
#include "log_server/normalise/request_common.h"
#include "log_server/support/logger.h"
#include "platform/codec.h"

namespace {
void appendPair(std::string_view escapedKey, std::string_view value, std::string& out) {
  if (!out.empty()) out.push_back('&');
  out.append(escapedKey);
  out.push_back('=');
  queryEscape(value, out);
}
}  // namespace

std::string getRawQueryString(JsonNode queryParams) {
  std::string out;
  std::string key;
  // The object keeps its members in byte order of their names, the order the text needs.
  for (size_t i = 0; i < queryParams.size() && queryParams.isObject(); ++i) {
    const JsonNode value = queryParams.valueAt(i);
    if (!value.isString()) continue;
    const std::string_view text = value.text();
    key.clear();
    queryEscape(queryParams.keyAt(i), key);
    if (text.find(',') == std::string_view::npos) {
      appendPair(key, text, out);
      continue;
    }
    std::string_view rest = text;
    while (true) {
      const size_t comma = rest.find(',');
      appendPair(key, trimUnicodeSpace(rest.substr(0, comma)), out);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

Result<std::string> processRequestALB(const CaptureSettings& settings, JsonNode request,
                                      ControllerEventLog& eventlog, bool requestBodyTruncated,
                                      std::string_view awsRequestId, int64_t latency) {
  RequestSide side;
  side.startTime = static_cast<uint64_t>(std::max<int64_t>(settings.nowMs, 0));
  side.method = textOrEmpty(request, "httpMethod");
  side.uri = textOrEmpty(request, "path");

  const JsonNode headers = objectMember(request, "headers");
  if (!headers) {
    logger.Error("[Tarnwick] Error in parsing ALB request event");
    return Error("request parsing error");
  }
  side.headers = headers;
  side.sourceIp = textOrEmpty(headers, "x-forwarded-for");
  side.requestId = textOrEmpty(headers, "x-amzn-trace-id");
  const std::string_view contentType = textOrEmpty(headers, "content-type");

  if (captureFiltersSkip(settings, side.method, side.uri, contentType)) {
    return Error(fmt::format("skip api ({} {})", side.method, side.uri));
  }

  std::string queryString;
  if (const JsonNode params = objectMember(request, "queryStringParameters")) {
    queryString = getRawQueryString(params);
  }
  side.queryString = queryString;

  RequestBody body = readRequestBody(request, headers, requestBodyTruncated);
  if (settings.withBodies()) prepareRequestBody(settings, body);

  std::string_view protocol = textOrEmpty(headers, "x-forwarded-proto-version");
  if (protocol.empty()) protocol = "HTTP/1.1";
  side.httpVersion = httpVersionOf(protocol);

  side.awsRequestId = awsRequestId;
  side.latency = latency;
  writeRequestSide(settings, side, body, eventlog);
  return std::string(side.httpVersion);
}
