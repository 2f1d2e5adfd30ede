#include "log_server/telemetry/schedule.h"

#include "platform/periodic_timer.h"

void runPeriodic(const std::function<void()>& first, const std::function<void()>& tick,
                 std::chrono::nanoseconds period, std::stop_token stop) {
  if (first) first();
  PeriodicTimer timer(std::chrono::duration_cast<PeriodicTimer::Clock::duration>(period));
  std::stop_callback wake(stop, [&timer] { timer.stop(); });
  while (timer.waitTick()) tick();
}
