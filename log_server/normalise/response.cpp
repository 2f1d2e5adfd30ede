#include "log_server/normalise/response.h"

#include "log_server/normalise/capture_filters.h"
#include "log_server/normalise/json_access.h"
#include "log_server/normalise/request_common.h"
#include "log_server/telemetry/stats.h"
#include "platform/codec.h"
#include "platform/json_writer.h"

namespace {

struct ResponseBody {
  uint64_t contentLength = 0;
  std::string_view captured;
  std::string_view plain;  // what goes out base64-encoded (empty: nothing)
  bool truncated = false;
  bool prepared = false;
};

// Default mode, content type accepted: size limit, then base64 of the body (a JSON body
// without the white space around it).
void prepareResponseBody(const CaptureSettings& settings, ResponseBody& b) {
  b.prepared = true;
  const uint64_t limit = settings.maxBodySize;
  // A non-zero declared length within the limit is trusted, as for the request body.
  if ((b.contentLength == 0 && !b.captured.empty()) || b.contentLength > limit) {
    b.contentLength = b.captured.size();
    if (b.contentLength > limit) {
      b.captured = {};
      b.truncated = true;
      incrementStats(extensionStats.ResponseBodyTruncated);
    }
  }
  if (!b.captured.empty()) {
    b.plain = exactlyOneJsonValue(b.captured).value_or(b.captured);
    incrementStats(extensionStats.ResponseBodyEncoded);
  }
}

}  // namespace

Status processResponse(const CaptureSettings& settings, JsonNode response, ControllerEventLog& eventlog,
                       std::string_view httpVersion, bool responseBodyTruncated,
                       std::string_view awsRequestId) {
  const JsonNode headers = objectMember(response, "headers");
  int64_t statusCode = 0;
  if (const JsonNode status = numberMember(response, "statusCode")) statusCode = numberToInt64(status);

  ResponseBody body;
  if (headers) {
    if (std::optional<std::string_view> declared = textMember(headers, "Content-Length")) {
      body.contentLength = parseUnsignedDecimal(*declared).value_or(0);
    }
  }
  if (responseBodyTruncated) {
    body.contentLength = 0;
  } else {
    body.captured = textOrEmpty(response, "body");
  }
  const std::string_view contentType = textOrEmpty(headers, "Content-Type");
  body.truncated = responseBodyTruncated;

  if (settings.withBodies() && !skipContentType(settings, contentType)) prepareResponseBody(settings, body);

  static thread_local RecordHeaders recordHeaders;
  const bool withHeaders = settings.withHeaders();
  if (withHeaders) {
    recordHeaders.clear();
    recordHeaders.addCaptured(headers);
    if (body.contentLength != 0) recordHeaders.set("content-length", std::to_string(body.contentLength));
    if (body.truncated) recordHeaders.set("x-tw-resp-truncated-body", "true");
    recordHeaders.set("x-http-version", httpVersion);
    recordHeaders.set("x-request-id", awsRequestId);
    recordHeaders.set("X-Tw-Sensor-Hostname", settings.sensorHostname);
    recordHeaders.set("X-Tw-Sensor-Instance", settings.sensorInstanceName);
    recordHeaders.set("X-Tw-Plugin-Version", settings.sensorVersion);
  }
  // Every default-mode record carries "body64" as base64 text: empty when the body was not
  // prepared (content type rejected).
  const bool withBody = settings.withBodies();

  // Members in byte order of their names.
  std::string& out = eventlog.Response;
  out.clear();
  out.push_back('{');
  if (withBody) {
    out += "\"body64\":\"";  // base64 never needs escaping
    base64Encode(body.plain, out);
    out += "\",";
  }
  if (withHeaders) {
    out += "\"headers\":";
    recordHeaders.appendTo(out);
    out.push_back(',');
  }
  out += "\"status\":";
  appendJsonInteger(statusCode, out);
  out.push_back('}');
  return Status::Ok();
}
