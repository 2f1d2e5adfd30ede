#include "log_server/stats_report.h"

#include "log_server/log_handler/delivery.h"
#include "log_server/logger.h"
#include "log_server/stats.h"
#include "log_server/telemetry_schedule.h"

void sendStats(std::optional<Deadline> parent) {
  // Writing 46 integers cannot fail, so StatsJsonMarshalFailed has nothing to count.
  std::string report = statsToJson(snapshotStats());
  logger.Debug("[Tarnwick] STATS: {}", report);
  Status sent = sendToController(report, "POST", kStatsPath, parent);
  if (!sent.ok()) {
    incrementStats(extensionStats.StatsSendFailures);
    logger.Error("[Tarnwick] failed to send stats to controller: {}", sent.error().message);
  }
}

void statsTick() {
  logger.Debug("[Tarnwick] Sending stats to controller");
  sendStats();
  clearStats();
}

void statsTimerHandler() {
  runPeriodic(nullptr, statsTick, statsTimerInterval);
}
