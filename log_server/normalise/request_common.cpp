#include "log_server/normalise/request_common.h"

#include "log_server/normalise/capture_filters.h"
#include "log_server/normalise/captured_headers.h"
#include "log_server/normalise/json_access.h"
#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"
#include "platform/codec.h"
#include "platform/json_writer.h"

bool captureFiltersSkip(const CaptureSettings& settings, std::string_view method, std::string_view uri,
                        std::string_view contentType) {
  logger.Debug("[Tarnwick] method {} uri {} contentType {}", method, uri, contentType);
  return skipEvent(settings, method, uri) || skipContentType(settings, contentType);
}

RequestBody readRequestBody(JsonNode request, JsonNode headers, bool requestBodyTruncated) {
  return readRequestBody(request, textOrEmpty(headers, "content-length"), requestBodyTruncated);
}

RequestBody readRequestBody(JsonNode request, std::string_view declaredLength, bool requestBodyTruncated) {
  RequestBody b;
  b.contentLength = parseUnsignedDecimal(declaredLength).value_or(0);
  b.truncated = requestBodyTruncated;
  if (requestBodyTruncated) {
    b.contentLength = 0;
  } else {
    b.captured = textOrEmpty(request, "body");
  }
  // The platform spells the flag "isBase64Encoded"; the capitalised name is read first.
  JsonNode flag = boolMember(request, "IsBase64Encoded");
  if (!flag) flag = boolMember(request, "isBase64Encoded");
  b.isBase64Encoded = flag.boolean();
  logger.Debug("[Tarnwick] Body size {} content length {} Base64Encoded {}", b.captured.size(),
               b.contentLength, b.isBase64Encoded);
  return b;
}

void prepareRequestBody(const CaptureSettings& settings, RequestBody& b) {
  b.prepared = true;
  const uint64_t limit = settings.maxBodySize;
  // A non-zero declared length within the limit is trusted: the body is neither measured
  // nor dropped, and the record carries the declared length.
  const bool measure = (b.contentLength == 0 && !b.captured.empty()) || b.contentLength > limit;
  if (measure) {
    bool measured = true;
    if (b.isBase64Encoded) {
      Result<size_t> decoded = base64Decode(b.captured);
      if (decoded.ok()) {
        b.contentLength = decoded.value();
      } else {
        measured = false;
        incrementStats(extensionStats.RequestBodyBase64DecodeFailures);
        logger.Warn("[Tarnwick] Failed to decode body: {}", decoded.error().message);
      }
    } else {
      b.contentLength = b.captured.size();
    }
    if (measured && b.contentLength > limit) {
      incrementStats(extensionStats.RequestBodyTruncated);
      b.captured = {};
      b.isBase64Encoded = false;
      b.truncated = true;
    }
  }
  if (!b.captured.empty() && !b.isBase64Encoded) {
    // A JSON body is sent as its value's own text, without the white space around it.
    b.plain = exactlyOneJsonValue(b.captured).value_or(b.captured);
    b.isEncoded = true;
    incrementStats(extensionStats.RequestBodyEncoded);
  }
}

void writeRequestSide(const CaptureSettings& settings, const RequestSide& side, RequestBody& body,
                      ControllerEventLog& eventlog) {
  static thread_local RecordHeaders headers;
  const bool withHeaders = settings.withHeaders();
  if (withHeaders) {
    headers.clear();
    addCapturedHeaders(headers, side.headers, side.multiValueHeaders);
    // Payload 2.0 moves the request's cookies out of its headers; they go back as the one
    // Cookie header the client sent, unless a cookie header is there already.
    if (side.cookies && !hasHeader(side.headers, side.multiValueHeaders, "cookie")) {
      headers.addJoined("cookie", side.cookies, headerJoinSeparator("cookie"));
    }
    if (body.contentLength != 0) headers.set("content-length", std::to_string(body.contentLength));
    headers.set("x-http-version", side.httpVersion);
    headers.set("x-tw-aws-request-id", side.requestId);
    headers.set("x-request-id", side.awsRequestId);
    if (side.routeKey != nullptr) headers.set("x-tw-aws-route-key", *side.routeKey);
    headers.set("x-tw-aws-function-name", settings.functionName);
    headers.set("x-tw-extension-version", settings.sensorVersion);
    if (body.truncated) headers.set("x-tw-req-truncated-body", "true");
  }
  const bool withBody = settings.withBodies();

  // Members in byte order of their names.
  std::string& out = eventlog.Request;
  out.clear();
  out.push_back('{');
  if (withBody) {
    // Only a body that went through the size limit and encoding is sent.
    out += "\"body64\":";
    if (body.prepared && body.isEncoded) {
      // Encoded straight into the text: base64 never needs escaping.
      out.push_back('"');
      base64Encode(body.plain, out);
      out += "\",";
    } else {
      appendJsonString(body.prepared ? body.captured : std::string_view(), out);
      out.push_back(',');
    }
  }
  if (withHeaders) {
    out += "\"headers\":";
    headers.appendTo(out);
    out.push_back(',');
  }
  out += "\"method\":";
  appendJsonString(side.method, out);
  if (!side.queryString.empty()) {
    out += ",\"querystring\":";
    appendJsonString(side.queryString, out);
  }
  out += ",\"uri\":";
  appendJsonString(side.uri, out);
  out.push_back('}');

  eventlog.ClientIp.assign(side.sourceIp);
  eventlog.ClientPort = 0;
  eventlog.StartedAt = side.startTime;
  eventlog.Tries.clear();
  // The one entry's node is kept from record to record rather than allocated again.
  std::erase_if(eventlog.Latencies, [](const auto& entry) { return entry.first != "request"; });
  eventlog.Latencies["request"] = side.latency;
}
