#include "log_server/control/mode_persister.h"

#include <exception>
#include <utility>

ModePersister::ModePersister(std::function<void(const std::string&)> save) : save_(std::move(save)) {}

ModePersister::~ModePersister() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    latest_.reset();
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ModePersister::request(std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  latest_ = std::move(value);
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      // No thread to be had: this value is not saved; the next request tries again.
      latest_.reset();
      return;
    }
  }
  cv_.notify_all();
}

bool ModePersister::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return !latest_ && !saving_; });
}

void ModePersister::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || latest_.has_value(); });
    if (stop_) return;
    std::string value = std::move(*latest_);
    latest_.reset();
    saving_ = true;
    lock.unlock();
    save_(value);
    lock.lock();
    saving_ = false;
    cv_.notify_all();
  }
}
