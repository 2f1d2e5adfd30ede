#include "log_server/telemetry/heartbeat.h"

#include "log_server/support/logger.h"
#include "log_server/telemetry/schedule.h"
#include "log_server/telemetry/stats.h"

void sendHeartbeat(const ReportSender& send) {
  Status sent = send(kHeartbeatMessage, kHeartbeatPath, std::nullopt);
  if (!sent.ok()) {
    incrementStats(extensionStats.HeartbeatSendFailure);
    logger.Error("[Tarnwick] Failed to send heartbeat to controller: {}", sent.error().message);
  }
}

void heartbeatTimerHandler(const ReportSender& first, const ReportSender& send) {
  runPeriodic([&first] { sendHeartbeat(first); },
              [&send] {
                logger.Debug("[Tarnwick] Sending heartbeat to controller");
                sendHeartbeat(send);
              },
              heartbeatTimeInterval);
}
