#include "log_server/lifecycle/invoke_event.h"

#include <cmath>

std::optional<InvokeEvent> readInvokeEvent(const Event& event, std::chrono::system_clock::time_point now,
                                           std::chrono::steady_clock::time_point steadyNow) {
  auto type = event.find("eventType");
  if (type == event.end() || !type->is_string() || type->get_ref<const std::string&>() != "INVOKE")
    return std::nullopt;
  auto id = event.find("requestId");
  if (id == event.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  InvokeEvent out;
  out.requestId = id->get<std::string>();
  auto deadline = event.find("deadlineMs");
  if (deadline != event.end() && deadline->is_number()) {
    double ms = deadline->get<double>();
    double nowMs = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
    double left = ms - nowMs;
    // A deadline more than a day away is not one Lambda sets (15 minutes at most).
    if (std::isfinite(left) && left < 86'400'000.0)
      out.deadline = steadyNow + std::chrono::milliseconds(static_cast<int64_t>(std::max(left, 0.0)));
  }
  return out;
}
