#pragma once
// A ticker on a fixed rhythm (start + k * period) that keeps at most one pending tick:
// ticks missed while the owner was busy collapse into one. One thread waits; stop() from any.

#include <chrono>
#include <condition_variable>
#include <mutex>

class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick is one period from now.
  explicit PeriodicTimer(Clock::duration period);
  ~PeriodicTimer() { stop(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Blocks until the next tick and consumes it; returns at once when a tick is already
  // pending. Returns false once the timer is stopped (also when stopped while waiting).
  bool waitTick();

  // Stops the timer and wakes a waiting thread. Safe to call from any thread, repeatedly.
  void stop();

 private:
  const Clock::duration period_;
  Clock::time_point next_;  // the earliest tick not yet consumed
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};
