#include "log_server/lifecycle/invocation_tracker.h"

#include <algorithm>

InvocationTracker::Entry& InvocationTracker::entryLocked(std::string_view requestId) {
  auto it = entries_.find(requestId);
  if (it != entries_.end()) return it->second;
  if (order_.size() >= kKept) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.emplace_back(requestId);
  return entries_.emplace(std::string(requestId), Entry{}).first->second;
}

void InvocationTracker::platformStarted(std::string_view requestId) {
  std::lock_guard<std::mutex> lock(mu_);
  entryLocked(requestId).started = true;
  changed_.notify_all();
}

void InvocationTracker::runtimeDone(std::string_view requestId) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = entryLocked(requestId);
  e.started = true;
  if (!e.runtimeDone) e.runtimeDone = Clock::now();
  changed_.notify_all();
}

void InvocationTracker::captureTaken(std::string_view requestId) {
  if (requestId.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = entryLocked(requestId);
  if (!e.taken) e.taken = Clock::now();
  changed_.notify_all();
}

void InvocationTracker::captureSettled(std::string_view requestId) {
  if (requestId.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  entryLocked(requestId).settled = true;
  changed_.notify_all();
}

InvocationTracker::End InvocationTracker::waitForEnd(const std::string& requestId, Clock::time_point invoked,
                                                     const Limits& limits) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    Entry& e = entryLocked(requestId);
    if (e.settled) return End::kCaptureSettled;
    Clock::time_point end;
    bool noCapture = false;
    if (e.runtimeDone && !e.taken) {
      end = *e.runtimeDone + limits.grace;
      noCapture = true;
    } else if (e.taken || e.runtimeDone) {
      end = std::max(e.taken.value_or(invoked), e.runtimeDone.value_or(invoked)) + limits.timeout;
    } else if (e.started && limits.deadline) {
      end = *limits.deadline;
    } else {
      end = invoked + limits.timeout;
    }
    if (limits.deadline) end = std::min(end, *limits.deadline);
    if (Clock::now() >= end) return noCapture ? End::kNoCapture : End::kTimedOut;
    changed_.wait_until(lock, end);
  }
}
