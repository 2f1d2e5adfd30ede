#include "log_server/log_handler/response.h"

#include "log_server/log_handler/controller_config.h"
#include "log_server/log_handler/json_access.h"
#include "log_server/log_handler/request_common.h"
#include "log_server/stats.h"
#include "platform/codec.h"

namespace {

struct ResponseBody {
  uint64_t contentLength = 0;
  std::string_view captured;
  std::string encoded;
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
    const std::string_view text = exactlyOneJsonValue(b.captured).value_or(b.captured);
    b.encoded.reserve(base64EncodedLength(text.size()));
    base64Encode(text, b.encoded);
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

  eventlog.Response = JsonValue::object();
  auto& section = eventlog.Response.get_ref<JsonValue::object_t&>();

  const LoggingModeType headersMode = controllerConfig.loggingMode();
  if (headersMode == DefaultMode || headersMode == MetadataMode) {
    JsonValue out = JsonValue::object();
    auto& h = out.get_ref<JsonValue::object_t&>();
    copyHeadersLowerCased(headers, h);
    if (body.contentLength != 0) h.insert_or_assign("content-length", std::to_string(body.contentLength));
    if (body.truncated) h.insert_or_assign("x-tw-resp-truncated-body", "true");
    h.insert_or_assign("x-http-version", std::string(httpVersion));
    h.insert_or_assign("x-request-id", std::string(awsRequestId));
    h.insert_or_assign("X-Tw-Sensor-Hostname", controllerConfig.SensorHostname);
    h.insert_or_assign("X-Tw-Sensor-Instance", controllerConfig.SensorInstanceName);
    h.insert_or_assign("X-Tw-Plugin-Version", controllerConfig.SensorVersion);
    section.emplace("headers", std::move(out));
  }

  // Every default-mode record carries "body64" as base64 text: empty when the body was not
  // prepared (content type rejected, or the mode changed meanwhile).
  if (controllerConfig.loggingMode() == DefaultMode) section.emplace("body64", std::move(body.encoded));

  section.emplace("status", statusCode);
  return Status::Ok();
}
