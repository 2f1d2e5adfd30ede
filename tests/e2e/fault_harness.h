#pragma once
// What the fault-matrix tests share: the real extension started against the stand-ins with an
// exact environment, the agent side, the counters of the final statistics report, and a TCP
// front that puts transport faults between the extension and the controller stand-in.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testkit/controller_stub.h"
#include "testkit/extensions_api_stub.h"
#include "testkit/process.h"

namespace faulttest {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using Counters = std::map<std::string, uint64_t>;

// A loopback UDP port that was free a moment ago.
int freeUdpPort();

// The environment of a plain run: the stand-in Extensions API, the controller at
// 127.0.0.1:controllerPort over HTTP, the UDP listener on agentPort, Info level. Sanitizer
// options of the test's own environment are passed on, so a sanitizer report in the child
// stops it the way it would stop the test.
Env baseEnv(const testkit::ExtensionsApiStub& api, int controllerPort, int agentPort);

// The real binary, killed when the object goes away if it is still running.
class Extension {
 public:
  explicit Extension(const Env& env);

  testkit::ChildProcess& child() { return child_; }
  std::string output() const { return child_.output(); }
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return child_.waitForOutput(text, timeout);
  }
  size_t occurrences(const std::string& text) const;
  // Entries of /proc/<pid>/fd and /proc/<pid>/task; -1 once the process is gone.
  int openFds() const;
  int threads() const;
  // "fd -> target" lines, for a failure message.
  std::string fdTargets() const;
  // The open descriptors by what they are. Connections to the controller and socket pairs
  // belong to the HTTP client's pool of kept-alive handles, whose size is its own business;
  // everything else must come back to where it was.
  struct FdCensus {
    int total = 0;
    int toPort = 0;          // TCP connections whose peer is `peerPort`
    int acceptedOnPort = 0;  // TCP connections accepted on `localPort` (not the listener)
    int unixSockets = 0;     // socket pairs
    int other = 0;           // everything else: files, pipes, listeners, other sockets
  };
  FdCensus fdCensus(int peerPort, int localPort) const;
  // Resident memory in KiB (VmRSS), -1 once the process is gone.
  long residentKiB() const;

 private:
  testkit::ChildProcess child_;
};

// Sends SHUTDOWN and waits for the exit; the status, or nullopt when it did not end in time.
std::optional<int> shutdown(testkit::ExtensionsApiStub& api, Extension& ext,
                            std::chrono::milliseconds timeout = 10s);

// The counters of every statistics report the controller received, added up (a run longer
// than the report period sends more than the final one).
Counters reportedCounters(const testkit::ControllerStub& controller);

// The "x-request-id" header values of every record in every event batch received,
// in arrival order (duplicates kept).
std::vector<std::string> deliveredIds(const testkit::ControllerStub& controller);
bool waitDelivered(const testkit::ControllerStub& controller, const std::string& id,
                   std::chrono::milliseconds timeout = 10s);

// Controller answers without spelling out every field.
testkit::ControllerReply reply(int status, std::map<std::string, std::string> headers = {});
testkit::ControllerReply delayedReply(std::chrono::milliseconds delay);
testkit::ControllerReply hangingReply();

// A sample capture (an API Gateway 2.0 POST with a JSON body) with the given request id.
std::string capture(const std::string& id, size_t bytes = 1024);
void sendUdpCapture(int port, const std::string& id);

// Fails the current test when the child's output holds a sanitizer report.
void expectNoSanitizerReport(const std::string& output);

// True once something is bound to UDP `port` (any local address, IPv4 or IPv6).
bool waitUdpBound(int port, std::chrono::milliseconds timeout = 10s);

// Each test runs one extension; its output is checked for sanitizer reports at the end.
class FaultTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (ext_) expectNoSanitizerReport(ext_->output());
  }
  // Starts the extension and waits until it polls for events and its UDP listener is bound
  // (udpPort 0: no UDP listener expected).
  void start(const Env& env, int udpPort) {
    ext_ = std::make_unique<Extension>(env);
    ASSERT_TRUE(api_.waitForPolls(1, 20s)) << ext_->output();
    if (udpPort != 0) {
      ASSERT_TRUE(waitUdpBound(udpPort)) << ext_->output();
    }
  }
  void shutdownOk() {
    auto status = shutdown(api_, *ext_);
    ASSERT_TRUE(status.has_value()) << "no exit after SHUTDOWN\n" << ext_->output();
    EXPECT_EQ(*status, 0) << ext_->output();
  }

  testkit::ExtensionsApiStub api_;
  std::unique_ptr<Extension> ext_;
};

// A TCP front on 127.0.0.1 that hands each new connection to the backend port, or breaks it.
// The mode applies to connections accepted after it is set; connections already forwarded go on.
class FaultFront {
 public:
  enum class Mode {
    kForward,          // splice bytes both ways to the backend
    kResetMidRequest,  // read the request head, then reset the connection (RST)
    kGarbage,          // answer the first bytes with text that is neither HTTP nor TLS, then close
  };
  FaultFront(int backendPort, Mode mode);
  ~FaultFront();
  FaultFront(const FaultFront&) = delete;
  FaultFront& operator=(const FaultFront&) = delete;

  int port() const { return port_; }
  void setMode(Mode mode) { mode_ = mode; }
  int broken() const { return broken_; }  // connections reset or answered with garbage

 private:
  void acceptLoop();
  void serve(int client);

  int backendPort_;
  std::atomic<Mode> mode_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> broken_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;  // client and backend sockets of live connections
};

}  // namespace faulttest
