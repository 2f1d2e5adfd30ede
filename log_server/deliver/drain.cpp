#include "log_server/deliver/drain.h"

#include <malloc.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "log_server/deliver/controller_send.h"
#include "log_server/normalise/event_processing.h"
#include "log_server/support/logger.h"
#include "log_server/telemetry/stats.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int64_t kFetchAll = std::numeric_limits<int64_t>::max();
constexpr int64_t kShutdownSlice = 256;
// Memory is handed back after this many captures, once none came for kQuietBeforeTrim.
constexpr size_t kTrimAfterRecords = 1000;
constexpr std::chrono::milliseconds kQuietBeforeTrim{1000};
}  // namespace

Drain::Drain(DrainSettings settings) : s_(std::move(settings)) {
  if (s_.sendThreads > 0 && s_.sender) {
    sends_ = std::make_unique<InFlightSends>(
        s_.sendThreads,
        [this](std::string_view json, const InFlightSends::Ids& ids) {
          Status sent = s_.sender->send(json, kEventsPath, std::nullopt, s_.retry);
          if (!sent.ok()) {
            logger.Error("[Tarnwick] failed to send event to controller: {}", sent.error().message);
          } else {
            for (const auto& id : ids) settle(id);
          }
          return sent;
        },
        // The drain does not watch sends that succeed; one that failed wakes it, so that its
        // records are taken back and tried again.
        [this](bool delivered) {
          if (!delivered) s_.queue->nudge();
        });
  }
}

void Drain::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::unique_lock<std::mutex> lock(mu_);
    if (finished_) return;
    pass(stop, &lock);
  }
}

bool Drain::takeNow(std::unique_ptr<EventLog>& log, TakenSend* sendHere) {
  // Without sending threads the send would hold up the listener for a round trip.
  if (s_.sender && !sends_) return false;
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || finished_) return false;
  // Whatever is queued was received earlier and goes first; the drain thread has it.
  if (s_.queue->length() > 0) return false;
  collectSends();
  // With a request out, the listener would map a burst's captures itself and fall behind the
  // socket: those go through the queue, where the drain batches them. Not when the one request
  // out has its reply already in (a thaw: it came during the freeze): that ends within moments,
  // and the queue, the drain thread and a sending thread would cost wake-ups the function's last
  // milliseconds do not have. The caller then sends on that request's connection.
  if (!batch_.empty() || failing_) return false;
  if (sends_ && !sends_->idle() &&
      !(sendHere && sends_->busy() == 1 && !sends_->hasFailed() && s_.sender->client().replyComingIn()))
    return false;
  lastTaken_ = Clock::now();
  sendHere_ = sendHere;
  accept(std::move(log));
  if (!batch_.empty() && mayAttempt()) sendBatch(Place::kEndOfPass);
  sendHere_ = nullptr;
  // Time to hand memory back once things are quiet: the drain thread watches for that.
  if (sinceTrim_ == kTrimAfterRecords) s_.queue->nudge();
  return true;
}

void Drain::sendTaken(size_t slot) {
  // Without the drain's lock: the slot is the caller's, and a pass may run meanwhile.
  sends_->sendReserved(slot);
}

size_t Drain::undelivered() const {
  int64_t queued = s_.queue->length();
  // Records in requests still out at the deadline count too: no reply came for them.
  size_t out = sends_ ? sends_->records() : 0;
  return static_cast<size_t>(std::max<int64_t>(queued, 0)) + batchRecords_.load(std::memory_order_relaxed) +
         out;
}

size_t Drain::retainedRecords() {
  std::unique_lock<std::mutex> lock(mu_);
  return batch_.size();
}

int64_t Drain::postEventsToController(std::stop_token stop) {
  return pass(stop, nullptr);
}

int64_t Drain::pass(std::stop_token stop, std::unique_lock<std::mutex>* held) {
  EventQueue& queue = *s_.queue;
  collectSends();
  Status got = Status::Ok();
  if (int64_t queued = queue.length(); queued > 0) {
    got = queue.getFor(queued, std::chrono::nanoseconds(0), taken_);
  } else if (held) {
    // Sends in flight need no watching while they succeed: a failed one nudges the queue.
    // With nothing to retry, the drain wakes only when memory may be handed back.
    std::chrono::nanoseconds wait = std::chrono::nanoseconds::max();
    if (!batch_.empty() || (sends_ && sends_->hasFailed())) {
      wait = s_.pollStep;
    } else if (sinceTrim_ >= kTrimAfterRecords) {
      wait = std::max<std::chrono::nanoseconds>(lastTaken_ + kQuietBeforeTrim - Clock::now(),
                                                std::chrono::milliseconds(1));
    }
    held->unlock();
    queue.waitForItems(stop, wait);
    held->lock();
    if (finished_) return 0;
    collectSends();
    // Taken under the lock: takeNow, which also takes it, never overtakes what is queued.
    got = queue.getFor(kFetchAll, std::chrono::nanoseconds(0), taken_);
  } else if (batch_.empty() && sinceTrim_ < kTrimAfterRecords && (!sends_ || sends_->idle())) {
    got = queue.get(kFetchAll, stop, taken_);
  } else {
    got = queue.getFor(kFetchAll, s_.pollStep, taken_);
  }
  if (!got.ok()) return 0;
  if (taken_.empty()) {
    collectSends();
    // Quiet, with records still undelivered: try them again now and then.
    if (!batch_.empty() && s_.sender && Clock::now() - lastAttempt_ >= s_.retainedRetry && mayAttempt()) {
      sendBatch(Place::kEndOfPass);
    } else if (batch_.empty() && Clock::now() - lastTaken_ >= kQuietBeforeTrim) {
      releaseMemoryAfterLoad();
    }
    return 0;
  }
  lastTaken_ = Clock::now();
  logger.Debug("[Tarnwick] Count of events to post to controller: {}", taken_.size());
  for (auto& item : taken_) accept(std::move(item));
  if (!batch_.empty() && mayAttempt()) sendBatch(Place::kEndOfPass);
  return static_cast<int64_t>(taken_.size());
}

void Drain::releaseMemoryAfterLoad() {
  // The captures' memory was taken by the listener's thread and freed by this one, so after a
  // burst or an outage it sits free in the allocator's arenas: once things are quiet, hand it
  // back, so the function's memory returns to where it was. Never under load: the walk over
  // the arenas holds them, and a listener waiting for its arena lets datagrams overflow.
  sinceTrim_ = 0;
  std::vector<std::unique_ptr<EventLog>>().swap(taken_);
  batch_.release();
  masked_.release();
  releaseSendBuffer();
  SpentEventLogs.release();
  ::malloc_trim(0);
}

bool Drain::mayAttempt() const {
  // While the controller is away, a send per batch would cost more than the captures arrive
  // (every failed send retries): keep taking them, try the controller now and then.
  return !failing_ || (Clock::now() - lastAttempt_ >= s_.retainedRetry && !(sends_ && sends_->busy() > 0));
}

void Drain::collectSends() {
  if (!sends_) return;
  InFlightSends::Outcome o = sends_->collect(batch_, masked_, ids_);
  if (o.delivered + o.failed == 0) return;
  failing_ = o.lastFailed;
  if (o.failed > 0) logger.Debug("[Tarnwick] Current batch size: {}", batch_.size());
  if (failing_) dropOldest(batch_.trimToLimits(s_.retain));
  reportDropped();
}

void Drain::accept(std::unique_ptr<EventLog> item) {
  incrementStats(extensionStats.DequeuedEvents);
  ++sinceTrim_;
  if (!item) {
    incrementStats(extensionStats.QueuedEventTypeMismatch);
    logger.Warn("[Tarnwick] Queued event type mismatch");
    return;
  }
  if (s_.onTaken) s_.onTaken(item->RequestId);
  if (!s_.sender) {
    logger.Debug("[Tarnwick] No controller configured, queued event discarded");
    settle(item->RequestId);
    return;
  }
  // One mode, one size limit and one clock reading for the whole record.
  const CaptureSettings settings = currentCaptureSettings();
  if (settings.mode == NoLoggingMode) {
    logger.Debug("[Tarnwick] No logging mode, queued event discarded");
    incrementStats(extensionStats.EventSkippedNoLoggingMode);
    settle(item->RequestId);
    return;
  }
  if (Status s = processEvent(settings, *item, record_); !s.ok()) {
    incrementStats(extensionStats.EventProcessingErrors);
    logger.Warn("[Tarnwick] Error in processing event: {}", s.error().message);
    settle(item->RequestId);
    return;
  }
  // Each record is written on its own: one that cannot be written costs only itself.
  if (Status s = batch_.add(record_); !s.ok()) {
    logger.Error("[Tarnwick] JSON marshal failed for controller logs: {}", s.error().message);
    incrementStats(extensionStats.LogJsonMarshalFailed);
    settle(item->RequestId);
    SpentEventLogs.give(std::move(item));
    return;
  }
  if (s_.onSettled) ids_.push_back(item->RequestId);
  SpentEventLogs.give(std::move(item));
  if (logger.enabled(DebugLevel)) (void)masked_.add(maskedForLog(record_));
  batchRecords_.store(batch_.size(), std::memory_order_relaxed);
  ++sinceAttempt_;
  if (batch_.exceeds(s_.retain)) {
    if (failing_) {
      // The controller is away: make room by dropping the oldest rather than sending again.
      dropOldest(batch_.trimToLimits(s_.retain));
      batchRecords_.store(batch_.size(), std::memory_order_relaxed);
      return;
    }
    sendBatch(Place::kDuringPass);
  } else if (sinceAttempt_ >= std::max<uint64_t>(s_.maxBatchSize, 1) && mayAttempt()) {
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
  if (sends_ && !finished_) {
    // A send left to the listener that took the capture; it runs once the drain's lock is free.
    std::optional<size_t> reserved;
    if (sendHere_) reserved = sends_->reserve(batch_, masked_, ids_);
    if (reserved) {
      *sendHere_ = TakenSend(*this, *reserved);
    } else if (!sends_->start(batch_, masked_, ids_, Clock::time_point::max())) {
      // Waited for a free slot while n requests were out: the queue holds what comes meanwhile.
      return false;
    }
    batchRecords_.store(batch_.size(), std::memory_order_relaxed);
    sinceAttempt_ = 0;
    lastAttempt_ = Clock::now();
    return true;
  }
  Status sent = s_.sender->send(json, kEventsPath, parent_, s_.retry);
  sinceAttempt_ = 0;
  lastAttempt_ = Clock::now();
  if (sent.ok()) {
    batch_.clear();
    masked_.clear();
    batchRecords_.store(0, std::memory_order_relaxed);
    settleAll();
    failing_ = false;
    reportDropped();  // what an outage cost, once it is over
    return true;
  }
  logger.Error("[Tarnwick] failed to send event to controller: {}", sent.error().message);
  logger.Debug("[Tarnwick] Current batch size: {}", batch_.size());
  failing_ = true;
  dropOldest(batch_.trimToLimits(s_.retain));
  batchRecords_.store(batch_.size(), std::memory_order_relaxed);
  // Records dropped since the last attempt are told once per attempt, not once per pass.
  reportDropped();
  return false;
}

void Drain::settle(std::string_view requestId) const {
  if (s_.onSettled && !requestId.empty()) s_.onSettled(requestId);
}

void Drain::settleAll() {
  for (const auto& id : ids_) settle(id);
  ids_.clear();
}

void Drain::dropOldest(size_t n) {
  masked_.dropOldest(n);
  dropped_ += n;
  size_t m = std::min(n, ids_.size());
  for (size_t i = 0; i < m; ++i) settle(ids_[i]);
  ids_.erase(ids_.begin(), ids_.begin() + static_cast<long>(m));
}

void Drain::reportDropped() {
  if (dropped_ == 0) return;
  logger.Warn("[Tarnwick] Controller unreachable: dropped {} oldest undelivered events, {} kept", dropped_,
              batch_.size());
  dropped_ = 0;
}

bool Drain::finish(Deadline deadline) {
  // Polls rather than a timed lock: on the steady clock that is pthread_mutex_clocklock, which
  // the thread sanitizer of this toolchain does not see, so every check of the drain's state
  // would look unsynchronised to it. A millisecond is nothing against the deadline.
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  while (!lock.try_lock()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  finished_ = true;
  parent_ = deadline;
  if (sends_) {
    // Requests in flight end first; the records of those that failed go out again below.
    (void)sends_->waitIdle(deadline);
    collectSends();
  }
  failing_ = false;  // from here on, one failed send (the deadline, a dead controller) ends it
  EventQueue& queue = *s_.queue;
  while (Clock::now() < deadline && !(failing_ && s_.sender)) {
    int64_t queued = queue.length();
    if (queued <= 0) break;
    // In slices, so a long backlog cannot run past the deadline.
    if (!queue.getFor(std::min<int64_t>(queued, kShutdownSlice), std::chrono::nanoseconds(0), taken_).ok())
      break;
    for (auto& item : taken_) accept(std::move(item));
  }
  if (!batch_.empty() && s_.sender) sendBatch(Place::kEndOfPass);
  reportDropped();
  return true;
}
