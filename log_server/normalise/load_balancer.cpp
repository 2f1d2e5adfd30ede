#include "log_server/normalise/load_balancer.h"

#include <fmt/format.h>

#include <algorithm>

#include "log_server/normalise/captured_headers.h"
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

// The pairs of one parameter value: a value holding commas gives one pair per trimmed part.
void appendValue(std::string_view escapedKey, std::string_view text, std::string& out) {
  if (text.find(',') == std::string_view::npos) {
    appendPair(escapedKey, text, out);
    return;
  }
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    appendPair(escapedKey, trimUnicodeSpace(rest.substr(0, comma)), out);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

void appendRawQueryString(JsonNode queryParams, std::string& out) {
  // Reused: escaping a key into it does not allocate once it has grown.
  static thread_local std::string key;
  // The object keeps its members in byte order of their names, the order the text needs.
  for (size_t i = 0; i < queryParams.size() && queryParams.isObject(); ++i) {
    const JsonNode value = queryParams.valueAt(i);
    if (!value.isString()) continue;
    key.clear();
    queryEscape(queryParams.keyAt(i), key);
    appendValue(key, value.text(), out);
  }
}

void appendMultiValueQueryString(JsonNode queryParams, std::string& out) {
  static thread_local std::string key;
  for (size_t i = 0; i < queryParams.size() && queryParams.isObject(); ++i) {
    const JsonNode values = queryParams.valueAt(i);
    key.clear();
    queryEscape(queryParams.keyAt(i), key);
    for (size_t j = 0; j < values.size() && values.isArray(); ++j) {
      if (const JsonNode value = values.at(j); value.isString()) appendValue(key, value.text(), out);
    }
  }
}
}  // namespace

std::string getRawQueryString(JsonNode queryParams) {
  std::string out;
  appendRawQueryString(queryParams, out);
  return out;
}

std::string getMultiValueQueryString(JsonNode queryParams) {
  std::string out;
  appendMultiValueQueryString(queryParams, out);
  return out;
}

std::string_view payloadV1QueryString(JsonNode request, std::string& out) {
  out.clear();
  if (const JsonNode multi = objectMember(request, "multiValueQueryStringParameters")) {
    appendMultiValueQueryString(multi, out);
  } else {
    appendRawQueryString(objectMember(request, "queryStringParameters"), out);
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

  // With multi-value headers turned on for the target group the event has
  // "multiValueHeaders" instead of "headers".
  const JsonNode headers = objectMember(request, "headers");
  const JsonNode multi = objectMember(request, "multiValueHeaders");
  if (!headers && !multi) {
    logger.Error("[Tarnwick] Error in parsing ALB request event");
    return Error("request parsing error");
  }
  side.headers = headers;
  side.multiValueHeaders = multi;
  // Hold the joined text of headers sent more than once (rare: usually left empty).
  std::string sourceIpText, requestIdText, contentTypeText, lengthText, protocolText;
  constexpr HeaderNames lower = HeaderNames::kLowerCase;
  side.sourceIp = headerValue(headers, multi, "x-forwarded-for", lower, sourceIpText);
  side.requestId = headerValue(headers, multi, "x-amzn-trace-id", lower, requestIdText);
  const std::string_view contentType = headerValue(headers, multi, "content-type", lower, contentTypeText);

  if (captureFiltersSkip(settings, side.method, side.uri, contentType)) {
    return Error(fmt::format("skip api ({} {})", side.method, side.uri));
  }

  static thread_local std::string queryString;
  side.queryString = payloadV1QueryString(request, queryString);

  RequestBody body = readRequestBody(
      request, headerValue(headers, multi, "content-length", lower, lengthText), requestBodyTruncated);
  if (settings.withBodies()) prepareRequestBody(settings, body);

  std::string_view protocol = headerValue(headers, multi, "x-forwarded-proto-version", lower, protocolText);
  if (protocol.empty()) protocol = "HTTP/1.1";
  side.httpVersion = httpVersionOf(protocol);

  side.awsRequestId = awsRequestId;
  side.latency = latency;
  writeRequestSide(settings, side, body, eventlog);
  return std::string(side.httpVersion);
}
