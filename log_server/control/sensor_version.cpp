#include "log_server/control/sensor_version.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "log_server/control/controller_config.h"
#include "log_server/support/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

// controllerConfig.SensorVersion is written under mu only while a lookup is pending, and
// `pending` is cleared (release) after the last write: a reader that sees it clear (acquire)
// reads a text nobody writes again.
std::mutex mu;
std::condition_variable settled;
std::atomic<bool> pending{false};
uint64_t ticketInUse = 0;
Clock::time_point waitUntil;
std::chrono::milliseconds waitFor{0};

// With mu held: the version becomes `version` and readers stop waiting.
void settleLocked(std::string version) {
  ControllerConfig& c = controllerConfig;
  c.SensorVersion = std::move(version);
  if (c.SensorVersion.empty()) c.SensorVersion = defaultSensorVersion;
  logger.Info("[TarnwickExtension] Sensor version: {}", c.SensorVersion);
  pending.store(false, std::memory_order_release);
  settled.notify_all();
}

}  // namespace

uint64_t beginSensorVersionLookup(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(mu);
  waitUntil = Clock::now() + wait;
  waitFor = wait;
  pending.store(true, std::memory_order_relaxed);
  return ++ticketInUse;
}

void publishSensorVersion(uint64_t ticket, std::string version) {
  std::lock_guard<std::mutex> lock(mu);
  if (ticket != ticketInUse) return;  // forgotten by a reset
  if (!pending.load(std::memory_order_relaxed)) {
    logger.Info(
        "[TarnwickExtension] Layer lookup ended after the wait for it ran out: found \"{}\", "
        "keeping sensor version {}",
        version, controllerConfig.SensorVersion);
    return;
  }
  settleLocked(std::move(version));
}

const std::string& sensorVersion() {
  if (pending.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(mu);
    if (!settled.wait_until(lock, waitUntil, [] { return !pending.load(std::memory_order_relaxed); })) {
      logger.Warn("[TarnwickExtension] Layer lookup still running after {} ms; using the default version",
                  waitFor.count());
      settleLocked(defaultSensorVersion);
    }
  }
  return controllerConfig.SensorVersion;
}

void resetSensorVersionForTest() {
  std::lock_guard<std::mutex> lock(mu);
  ++ticketInUse;
  pending.store(false, std::memory_order_release);
  controllerConfig.SensorVersion.clear();
  settled.notify_all();
}
