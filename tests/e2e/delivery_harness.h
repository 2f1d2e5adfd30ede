#pragma once
// What the delivery end-to-end tests share: the real extension against the stand-in
// Extensions API and controller, the agent side over UDP, and readers for what arrived.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json_reader.h"
#include "testkit/agent_sender.h"
#include "testkit/controller_stub.h"
#include "testkit/extensions_api_stub.h"
#include "testkit/process.h"
#include "testkit/sample_capture.h"

namespace deliverye2e {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

inline const char* kEvents = "/mergedlog?sensor=lambda_wrapper";
inline const char* kHeartbeat = "/tarnwick/heartbeat/v1?sensor=lambda_wrapper";
inline const char* kStats = "/nginxstats?sensor=lambda_wrapper";

// As a value in ExtensionRun's extra environment: leave the variable out.
inline const char* kUnset = "\x01unset";

inline int freeUdpPort() {
  return testkit::freeLoopbackPort(SOCK_DGRAM);
}

// True once a UDP socket is bound to `port` (seen in /proc/net/udp).
inline bool waitUdpBound(int port, std::chrono::milliseconds timeout = 10s) {
  char hex[8];
  std::snprintf(hex, sizeof(hex), ":%04X ", port);
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    while (std::getline(f, line))
      if (line.find(hex) != std::string::npos && line.find(hex) < 20) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

inline long long epochMsIn(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() + d).time_since_epoch())
      .count();
}

// One run of the real extension: Extensions API stand-in, UDP listener port, environment.
class ExtensionRun {
 public:
  // `controllerHost:controllerPort` over HTTP unless env overrides TW_RELAY_PROTOCOL.
  ExtensionRun(const std::string& controllerHost, int controllerPort, Env extra = {})
      : udpPort_(freeUdpPort()) {
    env_ = {{"AWS_LAMBDA_RUNTIME_API", api_.endpoint()},
            {"AWS_LAMBDA_FUNCTION_NAME", "orders-fn"},
            {"TW_SERVER_PORT", std::to_string(udpPort_)},
            {"TW_CONTROLLER_ENDPOINT", controllerHost},
            {"TW_CONTROLLER_PORT", std::to_string(controllerPort)},
            {"TW_SENSOR_HOST_NAME", "sensor-host"},
            {"TW_SENSOR_INSTANCE_NAME", "sensor-instance"},
            {"TW_EXTENSION_LOG_LEVEL", "info"}};
    for (auto& [k, v] : extra) {
      if (v == kUnset) {
        env_.erase(k);
      } else {
        env_[k] = v;
      }
    }
    // Sanitizer settings of the test run reach the child too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env_[name] = v;
  }

  // Starts the binary; returns once it polls for events with its listener bound.
  void start() {
    ext_ = std::make_unique<testkit::ChildProcess>(testkit::extensionCommand(TW_EXTENSION_BINARY), env_);
    ASSERT_TRUE(api_.waitForPolls(1, 20s)) << ext_->output();
    ASSERT_TRUE(waitUdpBound(udpPort_)) << ext_->output();
  }

  void send(const std::string& id, size_t bytes = 2048) {
    ASSERT_TRUE(
        testkit::sendUdp("127.0.0.1", static_cast<uint16_t>(udpPort_), testkit::sampleCapture(id, bytes))
            .ok());
  }

  // SHUTDOWN with the deadline `in` from now; the exit status and how long the exit took.
  std::optional<int> shutdown(std::chrono::milliseconds in = 2000ms,
                              std::chrono::milliseconds* took = nullptr) {
    auto start = Clock::now();
    api_.pushShutdown(epochMsIn(in));
    auto status = ext_->wait(15s);
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return status;
  }

  std::string output() const { return ext_ ? ext_->output() : std::string(); }
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return ext_ && ext_->waitForOutput(text, timeout);
  }
  testkit::ExtensionsApiStub& api() { return api_; }
  int udpPort() const { return udpPort_; }

 private:
  testkit::ExtensionsApiStub api_;
  int udpPort_;
  Env env_;
  std::unique_ptr<testkit::ChildProcess> ext_;
};

// Every record of every event batch received, in arrival order.
inline std::vector<JsonValue> records(const testkit::ControllerStub& c) {
  std::vector<JsonValue> out;
  for (const auto& r : c.requests(kEvents)) {
    JsonValue v = JsonValue::parse(r.body, nullptr, false);
    EXPECT_TRUE(v.is_array()) << r.body.substr(0, 200);
    if (v.is_array())
      for (auto& rec : v) out.push_back(rec);
  }
  return out;
}

// The agent's request id of every record received ("x-request-id"), in arrival order.
inline std::vector<std::string> deliveredIds(const testkit::ControllerStub& c) {
  std::vector<std::string> ids;
  for (const auto& r : records(c)) {
    const JsonValue* h =
        r.contains("request") && r["request"].contains("headers") ? &r["request"]["headers"] : nullptr;
    ids.push_back(h && h->contains("x-request-id") ? (*h)["x-request-id"].get<std::string>() : "?");
  }
  return ids;
}

inline bool waitForIds(const testkit::ControllerStub& c, size_t n, std::chrono::milliseconds timeout = 10s) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (deliveredIds(c).size() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return deliveredIds(c).size() >= n;
}

// The counters of the last statistics report received, by name.
inline std::map<std::string, uint64_t> lastReport(const testkit::ControllerStub& c) {
  std::map<std::string, uint64_t> out;
  auto reports = c.requests(kStats);
  if (reports.empty()) return out;
  JsonValue v = JsonValue::parse(reports.back().body, nullptr, false);
  if (!v.is_object()) return out;
  for (auto& [k, val] : v.items()) out[k] = val.get<uint64_t>();
  return out;
}

inline std::vector<std::string> ids(int from, int to, const std::string& prefix = "c") {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

}  // namespace deliverye2e
