#pragma once
// The drain: queued captures become controller records, batched, gzipped and posted.
// sendToController frames every request to the controller.

#include <chrono>
#include <stop_token>

// The drain thread's body; returns once the stop signal is seen.
void processQueue(std::stop_token ctx);

// On SHUTDOWN: deliver what is queued or retained, before the deadline.
void drainOnShutdown(std::chrono::steady_clock::time_point deadline);
