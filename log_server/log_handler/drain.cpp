#include "log_server/log_handler/drain.h"

#include <algorithm>
#include <vector>

#include "log_server/log_handler/delivery.h"
#include "log_server/log_handler/event_processing.h"
#include "log_server/logger.h"
#include "log_server/stats.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int64_t kFetchAll = std::numeric_limits<int64_t>::max();
constexpr int64_t kShutdownSlice = 256;
}  // namespace

Drain::Drain(DrainSettings settings) : s_(std::move(settings)) {}

void Drain::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::unique_lock<std::timed_mutex> lock(mu_);
    if (finished_) return;
    postEventsToController(stop);
  }
}

size_t Drain::retainedRecords() {
  std::unique_lock<std::timed_mutex> lock(mu_);
  return batch_.size();
}

int64_t Drain::postEventsToController(std::stop_token stop) {
  EventQueue& queue = *s_.queue;
  Result<std::vector<std::unique_ptr<EventLog>>> got = std::vector<std::unique_ptr<EventLog>>();
  if (int64_t queued = queue.length(); queued > 0) {
    got = queue.getFor(queued, std::chrono::nanoseconds(0));
  } else if (batch_.empty()) {
    got = queue.get(kFetchAll, stop);
  } else {
    got = queue.getFor(kFetchAll, s_.pollStep);
  }
  if (!got.ok()) return 0;
  std::vector<std::unique_ptr<EventLog>>& items = got.value();
  if (items.empty()) {
    // Quiet, with records still undelivered: try them again now and then.
    if (!batch_.empty() && s_.client && Clock::now() - lastAttempt_ >= s_.retainedRetry) {
      sendBatch(Place::kEndOfPass);
      reportDropped();
    }
    return 0;
  }
  logger.Debug("[Tarnwick] Count of events to post to controller: {}", items.size());
  for (auto& item : items) accept(std::move(item));
  if (!batch_.empty()) sendBatch(Place::kEndOfPass);
  reportDropped();
  return static_cast<int64_t>(items.size());
}

void Drain::accept(std::unique_ptr<EventLog> item) {
  incrementStats(extensionStats.DequeuedEvents);
  if (!item) {
    incrementStats(extensionStats.QueuedEventTypeMismatch);
    logger.Warn("[Tarnwick] Queued event type mismatch");
    return;
  }
  if (!s_.client) {
    logger.Debug("[Tarnwick] No controller configured, queued event discarded");
    return;
  }
  if (controllerConfig.loggingMode() == NoLoggingMode) {
    logger.Debug("[Tarnwick] No logging mode, queued event discarded");
    incrementStats(extensionStats.EventSkippedNoLoggingMode);
    return;
  }
  if (Status s = processEvent(std::move(*item), record_); !s.ok()) {
    incrementStats(extensionStats.EventProcessingErrors);
    logger.Warn("[Tarnwick] Error in processing event: {}", s.error().message);
    return;
  }
  item.reset();
  // Each record is written on its own: one that cannot be written costs only itself.
  if (Status s = batch_.add(record_); !s.ok()) {
    logger.Error("[Tarnwick] JSON marshal failed for controller logs: {}", s.error().message);
    incrementStats(extensionStats.LogJsonMarshalFailed);
    return;
  }
  if (logger.enabled(DebugLevel)) (void)masked_.add(maskedForLog(record_));
  ++sinceAttempt_;
  if (batch_.exceeds(s_.retain)) {
    if (failing_) {
      // The controller is away: make room by dropping the oldest rather than sending again.
      size_t n = batch_.trimToLimits(s_.retain);
      masked_.dropOldest(n);
      dropped_ += n;
      return;
    }
    sendBatch(Place::kDuringPass);
  } else if (sinceAttempt_ >= std::max<uint64_t>(s_.maxBatchSize, 1)) {
    sendBatch(Place::kDuringPass);
  }
}

bool Drain::sendBatch(Place place) {
  // After the shutdown deadline nothing more can go out; keep the counters quiet.
  if (parent_ && Clock::now() >= *parent_) return false;
  std::string_view json = batch_.arrayText();
  if (logger.enabled(DebugLevel)) {
    std::string_view shown =
        masked_.size() == batch_.size() ? masked_.arrayText() : "[masked text unavailable]";
    if (place == Place::kDuringPass) {
      logger.Debug("[Tarnwick] Event for controller: {}", shown);
    } else {
      logger.Debug("[Tarnwick] Sending remaining events to controller: {}", shown);
    }
  }
  Status sent = sendToController(*s_.client, json, "POST", kEventsPath, parent_, s_.retry);
  sinceAttempt_ = 0;
  lastAttempt_ = Clock::now();
  if (sent.ok()) {
    batch_.clear();
    masked_.clear();
    failing_ = false;
    return true;
  }
  logger.Error("[Tarnwick] failed to send event to controller: {}", sent.error().message);
  logger.Debug("[Tarnwick] Current batch size: {}", batch_.size());
  failing_ = true;
  size_t n = batch_.trimToLimits(s_.retain);
  masked_.dropOldest(n);
  dropped_ += n;
  return false;
}

void Drain::reportDropped() {
  if (dropped_ == 0) return;
  logger.Warn("[Tarnwick] Controller unreachable: dropped {} oldest undelivered events, {} kept", dropped_,
              batch_.size());
  dropped_ = 0;
}

bool Drain::finish(Deadline deadline) {
  std::unique_lock<std::timed_mutex> lock(mu_, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return false;
  finished_ = true;
  parent_ = deadline;
  failing_ = false;  // from here on, one failed send (the deadline, a dead controller) ends it
  EventQueue& queue = *s_.queue;
  while (Clock::now() < deadline && !(failing_ && s_.client)) {
    int64_t queued = queue.length();
    if (queued <= 0) break;
    // In slices, so a long backlog cannot run past the deadline.
    auto got = queue.getFor(std::min<int64_t>(queued, kShutdownSlice), std::chrono::nanoseconds(0));
    if (!got.ok()) break;
    for (auto& item : got.value()) accept(std::move(item));
  }
  if (!batch_.empty() && s_.client) sendBatch(Place::kEndOfPass);
  reportDropped();
  return true;
}
