#pragma once
// ModePersister: saves the logging mode on the function away from the threads that send to
// the controller. One background worker runs one save at a time (read the function's
// configuration, then write it); a value asked for while it works waits in a single slot, so
// only the latest one is saved next and earlier ones are dropped. Nothing waits for a save.
// Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class ModePersister {
 public:
  // `save` runs on the worker, once per value taken from the slot.
  explicit ModePersister(std::function<void(const std::string& value)> save);
  // Waits for the save in progress, then stops the worker; a value still in the slot is dropped.
  ~ModePersister();
  ModePersister(const ModePersister&) = delete;
  ModePersister& operator=(const ModePersister&) = delete;

  // Puts `value` in the slot (replacing one not yet taken) and returns at once. The worker
  // starts with the first value.
  void request(std::string value);

  // True once the slot is empty and no save runs (tests); false after `timeout`.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  void run();

  std::function<void(const std::string&)> save_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> latest_;
  bool saving_ = false;
  bool stop_ = false;
  std::thread worker_;
};
