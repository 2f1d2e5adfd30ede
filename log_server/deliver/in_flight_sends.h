#pragma once
// Up to n batch sends in flight at once, each on a thread of its own, so that a capture that
// arrives while earlier requests wait for their replies (a round trip to the controller) leaves
// at once rather than after them. Each batch goes out in exactly one request; the records of a
// send that failed come back to the drain, oldest first. Threads start when first needed. A slot
// may instead be reserved for a send its caller runs itself (a listener that received the
// capture: no wake-up of a sending thread); it counts like any other send meanwhile.
// Called by the drain's thread (and by finish() in its place), and sendReserved by whoever
// reserved the slot; safe for that use.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log_server/deliver/record_batch.h"
#include "platform/error.h"

class InFlightSends {
 public:
  using Clock = std::chrono::steady_clock;
  // The request ids of a batch's captures, in its order (empty when nobody asks for them).
  using Ids = std::vector<std::string>;
  // Sends one batch's JSON array; runs on a sending thread.
  using SendFn = std::function<Status(std::string_view json, const Ids& ids)>;

  // Told on the sending thread once a send has ended and its slot is free again (and, when it
  // failed, its records are waiting to be collected).
  using FinishedFn = std::function<void(bool delivered)>;

  InFlightSends(size_t slots, SendFn send, FinishedFn onFinished = {});
  ~InFlightSends();
  InFlightSends(const InFlightSends&) = delete;
  InFlightSends& operator=(const InFlightSends&) = delete;

  // Starts sending `batch` (with `masked`, its copy for the debug log) when a slot is free,
  // waiting for one until `until`; the two are left empty. False when none came free in time.
  bool start(RecordBatch& batch, RecordBatch& masked, Ids& ids, Clock::time_point until);
  // Like start, but the send is left to the caller, who must call sendReserved(slot) once: the
  // slot counts as busy until that send has ended. Never waits; nullopt when no slot is free.
  std::optional<size_t> reserve(RecordBatch& batch, RecordBatch& masked, Ids& ids);
  // Runs the send of a reserved slot on the calling thread and ends it as a sending thread would.
  void sendReserved(size_t slot);
  size_t busy() const;
  // Records of failed sends wait to be collected.
  bool hasFailed() const;
  // Records in sends still out or failed and not yet collected. Safe from any thread.
  size_t records() const;
  // Nothing in flight and no failed records waiting to be collected.
  bool idle() const;
  // Waits until nothing is in flight or `until`; true when nothing is.
  bool waitIdle(Clock::time_point until);

  // What finished since the last call. Once no send is out, the records of failed sends are
  // put before those of `batch` (and `masked`), oldest first.
  struct Outcome {
    size_t delivered = 0;
    size_t failed = 0;
    bool lastFailed = false;  // the most recently finished send failed
  };
  Outcome collect(RecordBatch& batch, RecordBatch& masked, Ids& ids);

 private:
  struct Slot {
    RecordBatch batch;
    RecordBatch masked;
    Ids ids;
    bool busy = false;
    bool reserved = false;  // its send runs on the thread that reserved it
    uint64_t serial = 0;
    std::condition_variable work;  // its own, so a start wakes only the thread that sends it
    std::thread thread;
  };
  struct Failed {
    uint64_t serial;
    RecordBatch batch;
    RecordBatch masked;
    Ids ids;
  };
  void serve(Slot& slot);
  Slot* freeSlot();
  void take(Slot& slot, RecordBatch& batch, RecordBatch& masked, Ids& ids);
  // Sends the slot's batch (mu_ held by `lock` before and after, not during) and frees the slot.
  void sendAndFree(Slot& slot, std::unique_lock<std::mutex>& lock);

  const SendFn send_;
  const FinishedFn onFinished_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Slot> slots_;
  std::vector<Failed> failed_;
  Outcome outcome_;
  uint64_t serial_ = 0;
  bool stop_ = false;
};
