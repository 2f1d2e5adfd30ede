#include "log_server/intake/queueing.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"
#include "platform/hot_code.h"

namespace {
std::atomic<DirectIntake*> directIntake{nullptr};
}  // namespace

void setDirectIntake(DirectIntake* intake) {
  directIntake.store(intake, std::memory_order_release);
}

void TakenSend::run() {
  if (DirectIntake* by = std::exchange(by_, nullptr)) by->sendTaken(slot_);
}

bool decodeAndQueue(std::string_view data, StatCounter& unmarshalErrors, TakenSend* sendHere) {
  (void)warmHotCodeAfterIdle();
  std::unique_ptr<EventLog> log = SpentEventLogs.take();
  if (Status decoded = decodeEventLogInto(data, *log); !decoded.ok()) {
    SpentEventLogs.give(std::move(log));
    incrementStats(unmarshalErrors);
    logger.Error("Error unmarshalling data: {}\n", decoded.error().message);
    return true;
  }
  if (DirectIntake* direct = directIntake.load(std::memory_order_acquire);
      direct && direct->takeNow(log, sendHere)) {
    incrementStats(extensionStats.QueuedEvents);
    return true;
  }
  const size_t weight = recordBytes(*log);
  Status put = EventLogQueue.put(std::move(log), weight);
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
