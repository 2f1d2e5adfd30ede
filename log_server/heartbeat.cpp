#include "log_server/heartbeat.h"

#include "log_server/log_handler/delivery.h"
#include "log_server/logger.h"
#include "log_server/stats.h"
#include "log_server/telemetry_schedule.h"

void sendHeartbeat() {
  Status sent = sendToController(kHeartbeatMessage, "POST", kHeartbeatPath);
  if (!sent.ok()) {
    incrementStats(extensionStats.HeartbeatSendFailure);
    logger.Error("[Tarnwick] Failed to send heartbeat to controller: {}", sent.error().message);
  }
}

void heartbeatTimerHandler() {
  runPeriodic(
      sendHeartbeat,
      [] {
        logger.Debug("[Tarnwick] Sending heartbeat to controller");
        sendHeartbeat();
      },
      heartbeatTimeInterval);
}
