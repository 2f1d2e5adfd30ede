#include "log_server/intake.h"

#include <memory>
#include <thread>

#include "log_server/logger.h"
#include "log_server/stats.h"

bool queueEvent(EventLog&& log, size_t receivedBytes) {
  Status put = EventLogQueue.put(std::make_unique<EventLog>(std::move(log)), receivedBytes);
  if (!put.ok()) {
    logger.Warn("[Tarnwick] Failed to queue event: {}", put.error().message);
    incrementStats(extensionStats.EventEnqueueFailures);
    return false;
  }
  incrementStats(extensionStats.QueuedEvents);
  return true;
}

void FailurePacer::failed() {
  if (lastFailed_) std::this_thread::sleep_for(kRepeatedFailurePause);
  lastFailed_ = true;
}
