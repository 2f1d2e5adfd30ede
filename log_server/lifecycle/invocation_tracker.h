#pragma once
// What is known about recent invocations by request id: the platform started it and the
// runtime is done (Telemetry API), its capture was taken by the drain and was delivered or
// dropped. The main thread waits on it after each INVOKE, so that the environment is frozen
// only once the invocation's capture has left. Safe from any thread; waitForEnd() from one.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class InvocationTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // The Telemetry API's platform.start and platform.runtimeDone for `requestId`.
  void platformStarted(std::string_view requestId);
  void runtimeDone(std::string_view requestId);
  // The drain took the capture of `requestId`; then it was delivered or dropped (settled).
  void captureTaken(std::string_view requestId);
  void captureSettled(std::string_view requestId);

  enum class End {
    kCaptureSettled,  // the capture was delivered or dropped
    kNoCapture,       // the runtime was done and no capture came within the grace
    kTimedOut,        // the bound or the deadline ended it
  };
  struct Limits {
    std::chrono::milliseconds timeout;  // after the last sign of the invocation's end
    std::chrono::milliseconds grace;    // after runtimeDone, for a capture still on its way
    std::optional<Clock::time_point> deadline;
  };
  // Waits for the end of the invocation `requestId`, whose INVOKE arrived at `invoked`. It
  // ends when its capture is settled; runtimeDone with no capture ends it after the grace.
  // Bounds: `timeout` after the capture was taken or the runtime was done; while neither
  // came, the deadline once the platform said it started the invocation (its Telemetry API
  // works: runtimeDone will come), else `timeout` after `invoked`. Never past the deadline.
  End waitForEnd(const std::string& requestId, Clock::time_point invoked, const Limits& limits);

 private:
  struct Entry {
    bool started = false;
    bool settled = false;
    std::optional<Clock::time_point> taken;
    std::optional<Clock::time_point> runtimeDone;
  };
  Entry& entryLocked(std::string_view requestId);

  static constexpr size_t kKept = 64;  // a few invocations; signals may come before INVOKE
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<std::string> order_;  // oldest first, for dropping beyond kKept
};
