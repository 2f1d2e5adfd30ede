#pragma once
// What the lifecycle end-to-end tests share: the real extension under the lifecycle emulator
// (frozen between invocations), its controller stand-in behind a relay that adds a round trip.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testkit/lifecycle_emulator.h"
#include "testkit/tcp_relay.h"
#include "tests/e2e/delivery_harness.h"

namespace lifecyclee2e {

using namespace deliverye2e;

struct LifecycleOptions {
  std::chrono::milliseconds roundTrip{30};
  Env env{};
  testkit::EmulatorOptions emulator{};
};

class LifecycleRun {
 public:
  explicit LifecycleRun(LifecycleOptions o = {})
      : emulator_(o.emulator),
        relay_({.targetPort = controller_.port(), .roundTrip = o.roundTrip}),
        udpPort_(freeUdpPort()) {
    env_ = {{"AWS_LAMBDA_RUNTIME_API", emulator_.endpoint()},      {"AWS_LAMBDA_FUNCTION_NAME", "orders-fn"},
            {"TW_SERVER_PORT", std::to_string(udpPort_)},          {"TW_CONTROLLER_ENDPOINT", "127.0.0.1"},
            {"TW_CONTROLLER_PORT", std::to_string(relay_.port())}, {"TW_SENSOR_HOST_NAME", "sensor-host"},
            {"TW_SENSOR_INSTANCE_NAME", "sensor-instance"},        {"TW_EXTENSION_LOG_LEVEL", "info"}};
    for (auto& [k, v] : o.env) env_[k] = v;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env_[name] = v;
  }

  // A frozen process cannot die (cgroup v1): thaw before the child is ended.
  ~LifecycleRun() { emulator_.thaw(); }

  // Starts the binary and returns once init is done (listener bound, first heartbeat in).
  void start() {
    ext_ = std::make_unique<testkit::ChildProcess>(testkit::extensionCommand(TW_EXTENSION_BINARY), env_);
    emulator_.attach(ext_->pid());
    ASSERT_TRUE(emulator_.waitInitDone(20s)) << ext_->output();
    ASSERT_TRUE(waitUdpBound(udpPort_)) << ext_->output();
    ASSERT_TRUE(controller_.waitForRequests(kHeartbeat, 1, 10s)) << ext_->output();
    // The method goes into the test's output: a run that fell back to signals says so.
    std::cout << "[ lifecycle ] freezing with " << emulator_.freezeMethod() << "\n";
  }

  // One invocation whose handler sends the captures `ids` (`gap` apart) and returns `tail`
  // after the last. The invocation's request id is the first capture's.
  testkit::Invocation invoke(const std::vector<std::string>& ids, std::chrono::milliseconds tail = 1ms,
                             std::chrono::milliseconds gap = 0ms) {
    testkit::InvokeOptions o;
    o.requestId = ids.empty() ? "" : ids.front();
    o.tail = tail;
    o.handler = [&](const std::string&) {
      for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
        EXPECT_TRUE(
            testkit::sendUdp("127.0.0.1", static_cast<uint16_t>(udpPort_), testkit::sampleCapture(ids[i]))
                .ok());
      }
    };
    return emulator_.invoke(o);
  }

  // One capture sent outside any invocation (while frozen, it waits unread in the socket).
  void send(const std::string& id) {
    EXPECT_TRUE(
        testkit::sendUdp("127.0.0.1", static_cast<uint16_t>(udpPort_), testkit::sampleCapture(id)).ok());
  }

  std::optional<int> shutdown(std::chrono::milliseconds in = 2000ms) {
    emulator_.shutdown(in);
    return ext_->wait(15s);
  }

  // When each capture first reached the controller, by id.
  std::map<std::string, Clock::time_point> arrivals() const {
    std::map<std::string, Clock::time_point> out;
    for (const auto& r : controller_.requests(kEvents)) {
      JsonValue v = JsonValue::parse(r.body, nullptr, false);
      if (!v.is_array()) continue;
      for (auto& rec : v) {
        const JsonValue& h = rec["request"]["headers"];
        if (h.contains("x-request-id")) out.emplace(h["x-request-id"].get<std::string>(), r.received);
      }
    }
    return out;
  }

  std::string output() const { return ext_ ? ext_->output() : std::string(); }
  testkit::LifecycleEmulator& emulator() { return emulator_; }
  testkit::TcpRelay& relay() { return relay_; }
  testkit::ControllerStub& controller() { return controller_; }

 private:
  testkit::ControllerStub controller_;
  testkit::LifecycleEmulator emulator_;
  testkit::TcpRelay relay_;
  int udpPort_;
  Env env_;
  std::unique_ptr<testkit::ChildProcess> ext_;
};

// How many times `what` occurs in `text` (overlaps counted).
inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace lifecyclee2e
