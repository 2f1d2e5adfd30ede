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

// Whoever takes records from EventLogQueue may offer to take one straight from the listener
// that decoded it, on the listener's thread, when nothing is queued ahead of it: a lone
// capture then costs no wake-up of the consumer's thread. takeNow returns false, leaving
// `log` as it was, when it cannot take it at once (busy, or something queued); must not block.
class DirectIntake {
 public:
  virtual bool takeNow(std::unique_ptr<EventLog>& log) = 0;

 protected:
  ~DirectIntake() = default;
};

// Installs (null: removes) the one DirectIntake decodeAndQueue offers records to first.
void setDirectIntake(DirectIntake* intake);

// Decodes the datagram or line `data` into a record from SpentEventLogs and hands it to the
// DirectIntake or else puts it into EventLogQueue, weighing the memory the record occupies.
// A decoding failure is counted in `unmarshalErrors`, logged, and returns true (the sender
// may go on). On a full queue: logs the warning, counts EventEnqueueFailures and returns
// false. On success counts QueuedEvents.
bool decodeAndQueue(std::string_view data, StatCounter& unmarshalErrors);

// A failure right after another one waits kRepeatedFailurePause before the loop goes on,
// so a persistent socket error cannot spin a core; each failure is still logged and counted.
class FailurePacer {
 public:
  void failed();
  void succeeded() { lastFailed_ = false; }

 private:
  bool lastFailed_ = false;
};
