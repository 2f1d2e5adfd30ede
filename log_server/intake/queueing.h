#pragma once
// What the UDP and TCP listeners share: handing a decoded record to EventLogQueue with its
// counting, the pause after repeated socket errors, and the timings they poll with.
// Thread-safe functions; a FailurePacer belongs to one thread.

#include <chrono>
#include <cstddef>
#include <memory>

#include "log_server/intake/event_log.h"
#include "log_server/telemetry/stats.h"

// How long a listener blocks in one receive or accept before it looks at the stop signal.
inline constexpr std::chrono::milliseconds kListenerPollInterval{200};
// The pause before retrying a socket operation that failed twice in a row.
inline constexpr std::chrono::milliseconds kRepeatedFailurePause{10};

class DirectIntake;

// The send of a record a DirectIntake took, left for the receiving thread to run once it has
// handed the receiving on to another thread: run() does the round trip to the controller.
class TakenSend {
 public:
  TakenSend() = default;
  TakenSend(DirectIntake& by, size_t slot) : by_(&by), slot_(slot) {}
  bool pending() const { return by_ != nullptr; }
  // Runs the send once; nothing when none is pending.
  void run();

 private:
  DirectIntake* by_ = nullptr;
  size_t slot_ = 0;
};

// Whoever takes records from EventLogQueue may offer to take one straight from the listener
// that decoded it, on the listener's thread, when nothing is queued ahead of it: a lone
// capture then costs no wake-up of the consumer's thread. takeNow returns false, leaving
// `log` as it was, when it cannot take it at once (busy, or something queued); must not block.
// With `sendHere`, a caller that has another thread receiving meanwhile lets the taken
// record's send be left to it (set in *sendHere), so that no sending thread is woken either.
class DirectIntake {
 public:
  virtual bool takeNow(std::unique_ptr<EventLog>& log, TakenSend* sendHere = nullptr) = 0;
  // Runs a send takeNow left to its caller.
  virtual void sendTaken(size_t slot) = 0;

 protected:
  ~DirectIntake() = default;
};

// Installs (null: removes) the one DirectIntake decodeAndQueue offers records to first.
void setDirectIntake(DirectIntake* intake);

// Decodes the datagram or line `data` into a record from SpentEventLogs and hands it to the
// DirectIntake (leaving its send in *sendHere, when given and so taken) or else puts it into
// EventLogQueue, weighing the memory the record occupies.
// A decoding failure is counted in `unmarshalErrors`, logged, and returns true (the sender
// may go on). On a full queue: logs the warning, counts EventEnqueueFailures and returns
// false. On success counts QueuedEvents.
bool decodeAndQueue(std::string_view data, StatCounter& unmarshalErrors, TakenSend* sendHere = nullptr);

// A failure right after another one waits kRepeatedFailurePause before the loop goes on,
// so a persistent socket error cannot spin a core; each failure is still logged and counted.
class FailurePacer {
 public:
  void failed();
  void succeeded() { lastFailed_ = false; }

 private:
  bool lastFailed_ = false;
};
