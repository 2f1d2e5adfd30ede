#pragma once
// The drain: takes captures from the event queue, turns them into controller records,
// batches them and posts each batch. One thread runs passes; finish() takes over on shutdown
// (under the drain's lock, so the two never run a pass at the same time). With sending
// threads, a listener may hand it a capture directly (takeNow, under the same lock) when
// nothing is queued and the drain is idle, so a lone capture wakes no drain thread; a listener
// with another thread receiving meanwhile may then send it itself, waking no sending thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "log_server/control/controller_config.h"
#include "log_server/deliver/controller_send.h"
#include "log_server/deliver/in_flight_sends.h"
#include "log_server/deliver/record_batch.h"
#include "log_server/intake/event_log.h"
#include "log_server/intake/queueing.h"
#include "log_server/normalise/controller_record.h"

struct DrainSettings {
  ControllerSender* sender = nullptr;  // null: no controller; captures are taken and dropped
  EventQueue* queue = &EventLogQueue;
  uint64_t maxBatchSize = defaultMaxBatchSize;
  BatchLimits retain;  // what an undelivered batch may hold
  RetryPolicy retry;
  // While a batch waits for the controller, the queue is watched in steps this long and the
  // batch tried again after retainedRetry without new captures. While sends fail, the batch is
  // tried at most once per retainedRetry; captures keep being taken meanwhile and the oldest
  // beyond `retain` are dropped.
  std::chrono::milliseconds pollStep{50};
  std::chrono::milliseconds retainedRetry{1000};
  // 0: each batch is sent on the drain's thread, one request at a time. n: up to n requests in
  // flight on threads of their own, so a capture need not wait for earlier requests' replies.
  size_t sendThreads = 0;
  // Told each capture's request id when the drain takes it, and once it is delivered or
  // dropped (the mode, a filter, no controller, an outage's bound): start-up hands these on
  // to whoever holds the environment until an invocation's capture has left. Called on the
  // drain's, the sending and the listeners' threads; must not block. Empty: not told.
  std::function<void(std::string_view requestId)> onTaken;
  std::function<void(std::string_view requestId)> onSettled;
};

class Drain final : public DirectIntake {
 public:
  explicit Drain(DrainSettings settings);
  ~Drain() = default;

  // The drain thread: passes until `stop` is requested or finish() has run.
  void run(std::stop_token stop);

  // One pass: takes everything queued, waiting for a first capture when there is none
  // (until `stop`), processes each, sends a batch whenever maxBatchSize records have been
  // added since the last send, and the rest at the end. Returns the items taken.
  int64_t postEventsToController(std::stop_token stop = {});

  // Shutdown: takes the drain over (waiting for a running pass, never past `deadline`),
  // then processes what is queued and sends it with what is retained, every send bounded by
  // `deadline`. False when the drain could not be taken over in time.
  bool finish(Deadline deadline);

  // From a listener: processes `log` on the caller's thread and starts its send on a sending
  // thread, when that can be done at once and in order: the drain's lock free, nothing
  // queued, no batch waiting, no request out, the controller not failing. Never waits. With
  // `sendHere`, the send is left to the caller instead (one in-flight slot held for it until
  // then), who runs it once it has let go of whatever must not wait a round trip.
  bool takeNow(std::unique_ptr<EventLog>& log, TakenSend* sendHere = nullptr) override;
  void sendTaken(size_t slot) override;

  size_t retainedRecords();

  // Captures not delivered: those queued, the records of the batch and those in requests still
  // out. Reads no state under the drain's lock, so it answers while a pass is stuck in a send.
  size_t undelivered() const;

 private:
  enum class Place { kDuringPass, kEndOfPass };
  // A pass; with `held` (the drain's lock, held by run()) the wait for captures is made with
  // the lock released, so that takeNow can get it meanwhile.
  int64_t pass(std::stop_token stop, std::unique_lock<std::mutex>* held);
  void accept(std::unique_ptr<EventLog> item);
  bool sendBatch(Place place);
  void collectSends();
  bool mayAttempt() const;
  void releaseMemoryAfterLoad();
  void reportDropped();
  void dropOldest(size_t n);
  void settle(std::string_view requestId) const;
  void settleAll();

  const DrainSettings s_;
  std::unique_ptr<InFlightSends> sends_;  // null with sendThreads 0
  TakenSend* sendHere_ = nullptr;         // during takeNow: where a send left to the caller goes
  std::mutex mu_;                         // held for each pass and by finish()
  bool finished_ = false;
  std::optional<Deadline> parent_;  // the shutdown deadline, once finish() runs
  RecordBatch batch_;
  std::atomic<size_t> batchRecords_{0};  // batch_.size(), for undelivered()
  RecordBatch masked_;                   // the same records for the debug log, credentials masked
  InFlightSends::Ids ids_;               // the records' request ids, kept only when onSettled is set
  ControllerEventLog record_;
  std::vector<std::unique_ptr<EventLog>> taken_;  // what a pass took from the queue; reused
  size_t sinceAttempt_ = 0;
  bool failing_ = false;  // the last send got no reply
  std::chrono::steady_clock::time_point lastAttempt_{};
  std::chrono::steady_clock::time_point lastTaken_{};  // when a pass last took captures
  size_t dropped_ = 0;                                 // records dropped from the batch, not yet reported
  size_t sinceTrim_ = 0;                               // captures taken since memory was last handed back
};
