#include "log_server/deliver/controller_send.h"

#include <algorithm>
#include <string>

#include "log_server/control/controller_config.h"
#include "log_server/control/sensor_version.h"
#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"
#include "platform/gzip.h"

namespace {

// Compressed bodies above this are not kept between sends.
constexpr size_t kKeptGzipCapacity = size_t{1} << 20;

// The same headers go with every request: kept per sending thread, with only their values
// set afresh, so a send does not build them again.
const RequestHeaders& controllerHeaders() {
  static thread_local RequestHeaders headers = {
      {"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}, {"X-Tw-Sensor-Hostname", ""},
      {"X-Tw-Sensor-Instance", ""}, {"X-Tw-Plugin-Version", ""},          {"X-Tw-Sensor-Logging-Level", ""},
  };
  // Where the four values live, looked up once per thread.
  static thread_local std::string* const hostname = &headers.find("X-Tw-Sensor-Hostname")->second;
  static thread_local std::string* const instance = &headers.find("X-Tw-Sensor-Instance")->second;
  static thread_local std::string* const version = &headers.find("X-Tw-Plugin-Version")->second;
  static thread_local std::string* const level = &headers.find("X-Tw-Sensor-Logging-Level")->second;
  hostname->assign(controllerConfig.SensorHostname);
  instance->assign(controllerConfig.SensorInstanceName);
  version->assign(sensorVersion());
  level->assign(loggingModeIntToStr(controllerConfig.loggingMode()));
  return headers;
}

// One output buffer per sending thread, reused from send to send (gzip keeps one compressor
// per thread the same way).
thread_local std::string sendBuffer;

}  // namespace

void releaseSendBuffer() {
  std::string().swap(sendBuffer);
}

Result<HttpResponse> sendToController(ControllerClient& client, std::string_view payload,
                                      std::string_view method, std::string_view path,
                                      std::optional<Deadline> parent, const RetryPolicy& retry) {
  std::string& body = sendBuffer;
  if (Status s = gzipCompress(payload, body); !s.ok()) {
    incrementStats(extensionStats.ControllerLogCompressionFailure);
    logger.Error("[Tarnwick] Failed to compress data: {}", s.error().message);
    return Error("gzip write failed: " + s.error().message);
  }
  Deadline deadline = std::chrono::steady_clock::now() + kControllerSendTimeout;
  if (parent) deadline = std::min(deadline, *parent);
  auto reply = client.SendRequestWithRetry(deadline, method, path, body, controllerHeaders(), retry);
  if (body.capacity() > kKeptGzipCapacity) std::string().swap(body);
  if (!reply.ok()) {
    logger.Error("[Tarnwick] Failed to send the log to controller");
    incrementStats(extensionStats.ControllerTransmitFailures);
    return reply.error();
  }
  logger.Debug("[Tarnwick] status {}", reply.value().status);
  return reply;
}

Status ControllerSender::send(std::string_view payload, std::string_view path, std::optional<Deadline> parent,
                              const RetryPolicy& retry) {
  Result<HttpResponse> reply = sendToController(client_, payload, "POST", path, parent, retry);
  if (!reply.ok()) return reply.error();
  const HttpResponse& response = reply.value();
  if (response.status == 200 && onReply_) onReply_(response.headers);
  // The status and headers arrived, and they are all that is used: the request was delivered,
  // and sending it again would only repeat it.
  if (response.bodyError) {
    logger.Warn("[Tarnwick] Reply body from controller not read to its end: {}", response.bodyError->message);
  }
  return Status::Ok();
}
