#pragma once
// The Lambda lifecycle emulator: the Extensions API (register, next event) and the Telemetry
// API on loopback, driving one execution environment through init, invocations and shutdown.
// An invocation sends INVOKE to the extensions registered for it, runs the function's part (a
// callback: the stand-in agent sends the capture) and its tail, then waits until every
// extension is back in /event/next and freezes the extension's process until the next
// invocation or SHUTDOWN. Used by the end-to-end suite, the benchmarks and ./run demo.
// Thread-safe; invoke() and shutdown() are meant for one driving thread.
//
// Platform facts (AWS Lambda developer guide, "Lambda Extensions API",
// docs.aws.amazon.com/lambda/latest/dg/runtimes-extensions-api.html): the invoke phase ends
// once the runtime and every extension have sent a Next request, and then the environment is
// frozen; INVOKE carries deadlineMs, requestId, invokedFunctionArn and tracing; SHUTDOWN
// carries shutdownReason and deadlineMs (epoch milliseconds). Telemetry: see telemetry_api.h.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testkit/cpu_limit.h"
#include "testkit/extensions_api_stub.h"
#include "testkit/process_freezer.h"
#include "testkit/telemetry_api.h"

namespace testkit {

struct EmulatorOptions {
  bool freezeWhenIdle = true;    // freeze between invocations (false: only trace the moment)
  double cpuShare = 0;           // share of one core for the extension (0.08: 128 MB); 0: unlimited
  bool refuseTelemetry = false;  // answer every Telemetry API subscription with 500
  // One line per lifecycle step ("invoke r-1", "freeze", "thaw", ...), for the demo.
  std::function<void(const std::string&)> trace{};
};

struct InvokeOptions {
  std::string requestId;  // "" makes one up
  std::chrono::milliseconds timeout{3000};
  // The function's work, given the request id (the agent sends its capture here).
  std::function<void(const std::string&)> handler{};
  // The handler returns this long after `handler` ran.
  std::chrono::milliseconds tail{1};
};

struct Invocation {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::string requestId;
  long long deadlineMs = 0;
  TimePoint started{};
  TimePoint runtimeDone{};
  TimePoint extensionsDone{};  // every extension back in /event/next
  bool overran = false;        // some extension was not back by the deadline
  // How long the extensions kept the environment after the runtime was done.
  std::chrono::microseconds kept() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(extensionsDone - runtimeDone);
  }
};

class LifecycleEmulator {
 public:
  explicit LifecycleEmulator(EmulatorOptions options = {});
  ~LifecycleEmulator();
  LifecycleEmulator(const LifecycleEmulator&) = delete;
  LifecycleEmulator& operator=(const LifecycleEmulator&) = delete;

  // host:port, as AWS_LAMBDA_RUNTIME_API takes it.
  std::string endpoint() const;
  // The extension's process: frozen when idle and CPU-limited from now on.
  void attach(pid_t pid);
  // True once an extension has registered and every registered one waits in /event/next.
  bool waitInitDone(std::chrono::milliseconds timeout);
  Invocation invoke(InvokeOptions options);
  // Thaws, and sends SHUTDOWN with a deadline `in` from now to every extension.
  void shutdown(std::chrono::milliseconds in = std::chrono::milliseconds(2000));
  void freeze();
  void thaw();
  bool frozen() const;

  // How the process is frozen, and the CPU limit ("none: <why>" when unset).
  std::string freezeMethod() const;
  std::string cpuLimit() const;
  std::vector<RecordedRequest> registrations() const;
  // The events the first extension registered for.
  std::set<std::string> registeredEvents() const;
  TelemetryApi& telemetry() { return telemetry_; }

 private:
  struct Extension {
    std::string id;
    std::set<std::string> events;
    bool waiting = false;  // a next request is open and has no event yet
    std::deque<std::string> pending;
  };
  bool allWaitingLocked() const;
  void push(const std::string& eventType, const std::string& body);
  void trace(const std::string& line) const;

  EmulatorOptions options_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  TelemetryApi telemetry_;
  std::unique_ptr<ProcessFreezer> freezer_;
  std::unique_ptr<CpuLimit> cpu_;
  std::string cpuNote_ = "none";
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Extension> extensions_;
  std::vector<RecordedRequest> registrations_;
  int invocations_ = 0;
  bool frozen_ = false;
  bool stopping_ = false;
};

}  // namespace testkit
