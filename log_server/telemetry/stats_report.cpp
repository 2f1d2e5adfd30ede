#include "log_server/telemetry/stats_report.h"

#include "log_server/support/logger.h"
#include "log_server/telemetry/schedule.h"
#include "log_server/telemetry/stats.h"

void sendStats(const ReportSender& send, std::optional<Deadline> parent) {
  // Writing 46 integers cannot fail, so StatsJsonMarshalFailed has nothing to count.
  std::string report = statsToJson(snapshotStats());
  logger.Debug("[Tarnwick] STATS: {}", report);
  Status sent = send(report, kStatsPath, parent);
  if (!sent.ok()) {
    incrementStats(extensionStats.StatsSendFailures);
    logger.Error("[Tarnwick] failed to send stats to controller: {}", sent.error().message);
  }
}

void statsTick(const ReportSender& send) {
  logger.Debug("[Tarnwick] Sending stats to controller");
  sendStats(send);
  clearStats();
}

void statsTimerHandler(const ReportSender& send) {
  runPeriodic(
      nullptr, [&send] { statsTick(send); }, statsTimerInterval);
}
