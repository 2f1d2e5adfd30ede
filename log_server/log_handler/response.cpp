#include "log_server/log_handler/response.h"

#include "log_server/log_handler/controller_config.h"
#include "log_server/log_handler/json_access.h"
#include "log_server/log_handler/request_common.h"
#include "log_server/stats.h"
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
void prepareResponseBody(ResponseBody& b) {
  b.prepared = true;
  const uint64_t limit = maxBodySize();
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

Status processResponse(JsonNode response, ControllerEventLog& eventlog, std::string_view httpVersion,
                       bool responseBodyTruncated, std::string_view awsRequestId) {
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

  if (controllerConfig.loggingMode() == DefaultMode && !skipContentType(contentType))
    prepareResponseBody(body);

  static thread_local RecordHeaders recordHeaders;
  const LoggingModeType headersMode = controllerConfig.loggingMode();
  const bool withHeaders = headersMode == DefaultMode || headersMode == MetadataMode;
  if (withHeaders) {
    recordHeaders.clear();
    recordHeaders.addCaptured(headers);
    if (body.contentLength != 0) recordHeaders.set("content-length", std::to_string(body.contentLength));
    if (body.truncated) recordHeaders.set("x-tw-resp-truncated-body", "true");
    recordHeaders.set("x-http-version", httpVersion);
    recordHeaders.set("x-request-id", awsRequestId);
    recordHeaders.set("X-Tw-Sensor-Hostname", controllerConfig.SensorHostname);
    recordHeaders.set("X-Tw-Sensor-Instance", controllerConfig.SensorInstanceName);
    recordHeaders.set("X-Tw-Plugin-Version", controllerConfig.SensorVersion);
  }
  // Every default-mode record carries "body64" as base64 text: empty when the body was not
  // prepared (content type rejected, or the mode changed meanwhile).
  const bool withBody = controllerConfig.loggingMode() == DefaultMode;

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
