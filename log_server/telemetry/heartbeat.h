#pragma once
// The heartbeat: tells the controller the extension is alive, at start and every 10 s after.
// Runs on its own thread; sendHeartbeat is safe from any thread.

#include <chrono>
#include <string_view>

#include "log_server/telemetry/report_sender.h"

inline constexpr std::chrono::seconds heartbeatTimeInterval{10};
inline constexpr const char* kHeartbeatPath = "/tarnwick/heartbeat/v1?sensor=lambda_wrapper";
inline constexpr std::string_view kHeartbeatMessage = R"({"status":"healthy"})";

// Sends one heartbeat; a failure is counted (HeartbeatSendFailure) and logged.
void sendHeartbeat(const ReportSender& send);

// The heartbeat thread: one heartbeat at once through `first`, then one each
// heartbeatTimeInterval through `send`, counted from the end of the first. Never returns.
void heartbeatTimerHandler(const ReportSender& first, const ReportSender& send);
