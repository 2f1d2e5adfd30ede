#include "platform/periodic_timer.h"

PeriodicTimer::PeriodicTimer(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

bool PeriodicTimer::waitTick() {
  std::unique_lock<std::mutex> lock(mu_);
  if (cv_.wait_until(lock, next_, [this] { return stopped_; })) return false;
  // Due: this tick is consumed; the ticks that fell due meanwhile are dropped, and the
  // rhythm continues from the first tick still in the future.
  Clock::duration late = Clock::now() - next_;
  next_ += period_ * (late / period_ + 1);
  return true;
}

void PeriodicTimer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}
