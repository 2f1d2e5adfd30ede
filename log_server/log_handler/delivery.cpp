#include "log_server/log_handler/delivery.h"

#include <algorithm>
#include <string>

#include "log_server/log_handler/controller_config.h"
#include "log_server/log_handler/drain.h"
#include "log_server/log_handler/logging_mode.h"
#include "log_server/logger.h"
#include "log_server/stats.h"
#include "log_server/stats_report.h"
#include "platform/gzip.h"

namespace {

// Time kept back at shutdown for the final statistics report.
constexpr std::chrono::milliseconds kFinalReportReserve{250};
// Compressed bodies above this are not kept between sends.
constexpr size_t kKeptGzipCapacity = size_t{1} << 20;

// The same headers go with every request: kept per sending thread, with only their values
// set afresh, so a send does not build them again.
const RequestHeaders& controllerHeaders() {
  static thread_local RequestHeaders headers = {
      {"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}, {"X-Tw-Sensor-Hostname", ""},
      {"X-Tw-Sensor-Instance", ""}, {"X-Tw-Plugin-Version", ""},          {"X-Tw-Sensor-Logging-Level", ""},
  };
  auto set = [](std::string_view name, std::string_view value) { headers.find(name)->second.assign(value); };
  set("X-Tw-Sensor-Hostname", controllerConfig.SensorHostname);
  set("X-Tw-Sensor-Instance", controllerConfig.SensorInstanceName);
  set("X-Tw-Plugin-Version", controllerConfig.SensorVersion);
  set("X-Tw-Sensor-Logging-Level", loggingModeIntToStr(controllerConfig.loggingMode()));
  return headers;
}

DrainSettings processDrainSettings() {
  DrainSettings s;
  s.client = controllerConfig.controllerDefined() ? clientController : nullptr;
  s.maxBatchSize = controllerConfig.MaxBatchSize;
  return s;
}

Drain& processDrain() {
  static Drain drain(processDrainSettings());
  return drain;
}

// One output buffer per sending thread, reused from send to send (gzip keeps one compressor
// per thread the same way).
thread_local std::string sendBuffer;

}  // namespace

void releaseSendBuffer() {
  std::string().swap(sendBuffer);
}

Status sendToController(ControllerClient& client, std::string_view payload, std::string_view method,
                        std::string_view path, std::optional<Deadline> parent, const RetryPolicy& retry) {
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
  const HttpResponse& response = reply.value();
  logger.Debug("[Tarnwick] status {}", response.status);
  if (response.status == 200) processControllerResponse(response.headers);
  if (response.bodyError) {
    return Error("error reading response body: " + response.bodyError->message, *response.bodyError);
  }
  return Status::Ok();
}

Status sendToController(std::string_view payload, std::string_view method, std::string_view path,
                        std::optional<Deadline> parent) {
  if (!clientController) return Error("no controller client");
  return sendToController(*clientController, payload, method, path, parent);
}

void processQueue(std::stop_token ctx) {
  processDrain().run(ctx);
}

void drainOnShutdown(Deadline deadline) {
  Drain& drain = processDrain();
  if (!controllerConfig.controllerDefined()) {
    (void)drain.finish(deadline);
    return;
  }
  // The final report gets the last slice of the time, so a long backlog cannot crowd it out.
  auto left = deadline - std::chrono::steady_clock::now();
  auto reserve = std::min<std::chrono::steady_clock::duration>(kFinalReportReserve, left / 4);
  (void)drain.finish(deadline - reserve);
  sendStats(deadline);
}
