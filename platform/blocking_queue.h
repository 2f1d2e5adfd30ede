#pragma once
// A first-in-first-out queue of move-only items between producer threads and a consumer
// that waits for work. Bounded by item count and by a byte weight given with each put.
// Thread-safe: every operation may be called from any thread; one internal lock.

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

template <typename T>
class BlockingQueue {
 public:
  struct Limits {
    size_t maxItems = std::numeric_limits<size_t>::max();
    size_t maxBytes = std::numeric_limits<size_t>::max();
  };

  // Preallocates room for `reserved` items; that is not a bound, `limits` is.
  explicit BlockingQueue(size_t reserved = 0, Limits limits = {}) : limits_(limits) {
    ring_.resize(std::bit_ceil(std::max<size_t>(reserved, 1)));
  }
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends one item weighing `bytes`. Fails, leaving the queue unchanged, when it is shut
  // down or the item would take it past either limit. Never waits for room.
  Status put(T item, size_t bytes = 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (shutdown_) return Error("queue is shut down");
      if (count_ >= limits_.maxItems || bytes > limits_.maxBytes - bytes_) {
        return Error("queue is full (" + std::to_string(count_) + " items, " + std::to_string(bytes_) +
                     " bytes)");
      }
      if (count_ == ring_.size()) grow();
      ring_[(head_ + count_) & (ring_.size() - 1)] = Entry{std::move(item), bytes};
      ++count_;
      bytes_ += bytes;
    }
    cv_.notify_one();
    return Status::Ok();
  }

  // Up to n items, oldest first. n <= 0: nothing, at once. Items present: takes them at
  // once. Empty: waits with no time limit for a put. Shut down: an error.
  Result<std::vector<T>> get(int64_t n) {
    std::vector<T> out;
    if (n <= 0) return out;
    std::unique_lock<std::mutex> lock(mu_);
    while (count_ == 0 && !shutdown_) cv_.wait(lock);
    return returned(takeLocked(n, out), out);
  }

  // As get, but an empty list (no error) once `timeout` passes with the queue still empty.
  Result<std::vector<T>> getFor(int64_t n, std::chrono::nanoseconds timeout) {
    std::vector<T> out;
    return returned(getFor(n, timeout, out), out);
  }

  // As get, but an empty list (no error) as soon as `stop` is requested while waiting.
  Result<std::vector<T>> get(int64_t n, std::stop_token stop) {
    std::vector<T> out;
    return returned(get(n, std::move(stop), out), out);
  }

  // As the two above, but into `out` (emptied first), so that a consumer taking again and
  // again reuses one list.
  Status getFor(int64_t n, std::chrono::nanoseconds timeout, std::vector<T>& out) {
    out.clear();
    if (n <= 0) return Status::Ok();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    while (count_ == 0 && !shutdown_) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && count_ == 0) break;
    }
    return takeLocked(n, out);
  }
  Status get(int64_t n, std::stop_token stop, std::vector<T>& out) {
    out.clear();
    if (n <= 0) return Status::Ok();
    // Wakes the waiter from outside; taking the lock first means no wake-up is lost. Made
    // before the lock is taken: it runs at once when the stop is already requested.
    std::stop_callback wake(stop, [this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    while (count_ == 0 && !shutdown_ && !stop.stop_requested()) cv_.wait(lock);
    return takeLocked(n, out);
  }

  // Waits, taking nothing, until an item is present, the queue is shut down, `stop` is
  // requested, `timeout` passes, or nudge() was called since the last such wait returned. Lets
  // a consumer that must take under a lock of its own wait without holding that lock.
  void waitForItems(std::stop_token stop,
                    std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max()) {
    std::stop_callback wake(stop, [this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    const bool forever = timeout == std::chrono::nanoseconds::max();
    const auto deadline =
        forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mu_);
    while (count_ == 0 && !shutdown_ && !nudged_ && !stop.stop_requested()) {
      if (forever) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        break;
      }
    }
    nudged_ = false;
  }

  // Ends the current or the next waitForItems, whether or not anything is queued.
  void nudge() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      nudged_ = true;
    }
    cv_.notify_all();
  }

  int64_t length() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int64_t>(count_);
  }

  // The summed weight of the items present.
  size_t bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

  // Drops the items and makes every later put and get fail; waiting getters return an error.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      shutdown_ = true;
      for (size_t i = 0; i < count_; ++i) ring_[(head_ + i) & (ring_.size() - 1)] = Entry{};
      count_ = 0;
      bytes_ = 0;
    }
    cv_.notify_all();
  }

 private:
  struct Entry {
    T item{};
    size_t bytes = 0;
  };

  static Result<std::vector<T>> returned(const Status& taken, std::vector<T>& out) {
    if (!taken.ok()) return taken.error();
    return std::move(out);
  }

  Status takeLocked(int64_t n, std::vector<T>& out) {
    if (shutdown_) return Error("queue is shut down");
    size_t take = std::min(count_, static_cast<size_t>(n));
    out.reserve(out.size() + take);
    for (size_t i = 0; i < take; ++i) {
      Entry& e = ring_[head_];
      out.push_back(std::move(e.item));
      bytes_ -= e.bytes;
      e = Entry{};
      head_ = (head_ + 1) & (ring_.size() - 1);
    }
    count_ -= take;
    return Status::Ok();
  }

  void grow() {
    std::vector<Entry> bigger(ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
    ring_.swap(bigger);
    head_ = 0;
  }

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> ring_;  // size is a power of two; items at head_ .. head_ + count_
  size_t head_ = 0;
  size_t count_ = 0;
  size_t bytes_ = 0;
  bool shutdown_ = false;
  bool nudged_ = false;
};
