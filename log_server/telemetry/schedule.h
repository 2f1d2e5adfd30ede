#pragma once
// The schedules of the two periodic tasks (heartbeat and statistics report), with their work
// and period given so tests can run them quickly. Each runs on the calling thread.

#include <chrono>
#include <functional>
#include <stop_token>

// `first` at once, then `tick` every `period` counted from the end of `first`; ticks missed
// while one runs collapse into one. Returns once `stop` is requested (never, without one).
void runPeriodic(const std::function<void()>& first, const std::function<void()>& tick,
                 std::chrono::nanoseconds period, std::stop_token stop = {});
