#pragma once
// The statistics report: every 60 s the counters go to the controller, then are reset.
// Runs on its own thread; sendStats is also called once by the shutdown path.

#include <chrono>
#include <optional>

#include "log_server/telemetry/report_sender.h"

inline constexpr std::chrono::seconds statsTimerInterval{60};
inline constexpr const char* kStatsPath = "/nginxstats?sensor=lambda_wrapper";

// Snapshots the counters and sends them; a failure is counted and logged. With `parent`,
// the send ends by that deadline.
void sendStats(const ReportSender& send, std::optional<Deadline> parent = std::nullopt);

// One period's work: the debug line, sendStats, then clearStats whatever the outcome.
void statsTick(const ReportSender& send);

// The statistics thread: statsTick every statsTimerInterval, the first one period after
// start. Never returns.
void statsTimerHandler(const ReportSender& send);
