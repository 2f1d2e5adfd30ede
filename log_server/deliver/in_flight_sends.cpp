#include "log_server/deliver/in_flight_sends.h"

#include <algorithm>

InFlightSends::InFlightSends(size_t slots, SendFn send, FinishedFn onFinished)
    : send_(std::move(send)), onFinished_(std::move(onFinished)), slots_(std::max<size_t>(slots, 1)) {}

InFlightSends::~InFlightSends() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  for (Slot& s : slots_) s.work.notify_one();
  for (Slot& s : slots_)
    if (s.thread.joinable()) s.thread.join();
}

size_t InFlightSends::busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; }));
}

bool InFlightSends::hasFailed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !failed_.empty();
}

size_t InFlightSends::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const Slot& s : slots_)
    if (s.busy) n += s.batch.size();
  for (const Failed& f : failed_) n += f.batch.size();
  return n;
}

bool InFlightSends::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_.empty() && std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; });
}

InFlightSends::Slot* InFlightSends::freeSlot() {
  // The lowest free slot: under light load one thread does all the sending, so only it keeps
  // a compressor and buffers.
  for (Slot& s : slots_)
    if (!s.busy) return &s;
  return nullptr;
}

void InFlightSends::take(Slot& slot, RecordBatch& batch, RecordBatch& masked, Ids& ids) {
  std::swap(slot.batch, batch);
  std::swap(slot.masked, masked);
  std::swap(slot.ids, ids);
  batch.clear();
  masked.clear();
  ids.clear();
  slot.busy = true;
  slot.serial = ++serial_;
}

bool InFlightSends::start(RecordBatch& batch, RecordBatch& masked, Ids& ids, Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  Slot* slot = nullptr;
  freed_.wait_until(lock, until, [&] { return (slot = freeSlot()) != nullptr; });
  if (!slot) return false;
  take(*slot, batch, masked, ids);
  if (!slot->thread.joinable()) slot->thread = std::thread([this, slot] { serve(*slot); });
  // Told once the lock is free, or the woken thread would at once wait for it again.
  lock.unlock();
  slot->work.notify_one();
  return true;
}

std::optional<size_t> InFlightSends::reserve(RecordBatch& batch, RecordBatch& masked, Ids& ids) {
  std::lock_guard<std::mutex> lock(mu_);
  Slot* slot = freeSlot();
  if (!slot) return std::nullopt;
  take(*slot, batch, masked, ids);
  slot->reserved = true;
  return static_cast<size_t>(slot - slots_.data());
}

void InFlightSends::sendReserved(size_t index) {
  std::unique_lock<std::mutex> lock(mu_);
  Slot& slot = slots_[index];
  sendAndFree(slot, lock);
}

bool InFlightSends::waitIdle(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  return freed_.wait_until(lock, until, [&] {
    return std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; });
  });
}

InFlightSends::Outcome InFlightSends::collect(RecordBatch& batch, RecordBatch& masked, Ids& ids) {
  std::lock_guard<std::mutex> lock(mu_);
  // Failed batches come back only once no send is out: were one re-sent while an older send
  // is still out and that one failed too, its records would end up behind newer ones.
  bool anyBusy = std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; });
  if (!anyBusy) {
    // Newest first, each before what is already there: the oldest ends up in front.
    std::sort(failed_.begin(), failed_.end(),
              [](const Failed& a, const Failed& b) { return a.serial > b.serial; });
    for (Failed& f : failed_) {
      bool maskedComplete = masked.size() == batch.size() && f.masked.size() == f.batch.size();
      batch.takeOlder(f.batch);
      ids.insert(ids.begin(), f.ids.begin(), f.ids.end());
      if (maskedComplete) {
        masked.takeOlder(f.masked);
      } else {
        masked.clear();  // the debug copy no longer matches; the log says so
      }
    }
    failed_.clear();
  }
  Outcome out = outcome_;
  outcome_ = {};
  return out;
}

void InFlightSends::serve(Slot& slot) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    // A reserved slot's send is its caller's, not this thread's.
    slot.work.wait(lock, [&] { return stop_ || (slot.busy && !slot.reserved); });
    if (stop_) return;
    sendAndFree(slot, lock);
  }
}

void InFlightSends::sendAndFree(Slot& slot, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  Status sent = send_(slot.batch.arrayText(), slot.ids);
  lock.lock();
  if (sent.ok()) {
    ++outcome_.delivered;
    slot.batch.clear();
    slot.masked.clear();
    slot.ids.clear();
  } else {
    ++outcome_.failed;
    Failed f{slot.serial, {}, {}, {}};
    std::swap(f.batch, slot.batch);
    std::swap(f.masked, slot.masked);
    std::swap(f.ids, slot.ids);
    failed_.push_back(std::move(f));
  }
  outcome_.lastFailed = !sent.ok();
  slot.busy = false;
  slot.reserved = false;
  freed_.notify_all();
  if (onFinished_) {
    lock.unlock();
    onFinished_(sent.ok());
    lock.lock();
  }
}
