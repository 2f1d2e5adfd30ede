// Fault matrix, Extensions API: the platform side closes or resets the next-event long poll
// instead of answering. The extension logs the failure and ends with status 0 at once, also
// while a request to the controller is still hanging.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/fault_harness.h"

namespace faulttest {
namespace {

// Registers every caller; holds each next-event poll for `holdPoll`, then closes it
// without an answer (with a reset when `reset`).
class ClosingExtensionsApi {
 public:
  ClosingExtensionsApi(std::chrono::milliseconds holdPoll, bool reset) : holdPoll_(holdPoll), reset_(reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(fd_, 16);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ClosingExtensionsApi() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int polls() const { return polls_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (head.find("/register") != std::string::npos) {
        static const char kRegistered[] =
            "HTTP/1.1 200 OK\r\nLambda-Extension-Identifier: closing-api\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}";
        (void)!::send(c, kRegistered, sizeof kRegistered - 1, MSG_NOSIGNAL);
        ::close(c);
        continue;
      }
      ++polls_;
      auto until = std::chrono::steady_clock::now() + holdPoll_;
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      if (reset_) {
        linger hard{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      ::close(c);
    }
  }

  std::chrono::milliseconds holdPoll_;
  bool reset_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> polls_{0};
  std::thread thread_;
};

struct PollRow {
  const char* name;
  bool reset;
  bool controllerHangs;  // a batch is in flight to a controller that never answers
  const char* curlText;  // part of the logged error
};

void PrintTo(const PollRow& row, std::ostream* os) {
  *os << row.name;
}

class ExtensionsApiFault : public ::testing::TestWithParam<PollRow> {};

TEST_P(ExtensionsApiFault, ClosedLongPollEndsTheExtensionWithStatusZero) {
  const PollRow& row = GetParam();
  ClosingExtensionsApi api(1500ms, row.reset);
  testkit::ControllerStub controller;
  if (row.controllerHangs) controller.setReply("/mergedlog", hangingReply());
  int agentPort = freeUdpPort();
  testkit::ExtensionsApiStub unused;  // baseEnv wants one; its endpoint is replaced below
  Env env = baseEnv(unused, controller.port(), agentPort);
  env["AWS_LAMBDA_RUNTIME_API"] = api.endpoint();
  Extension ext(env);
  ASSERT_TRUE(waitUdpBound(agentPort)) << ext.output();
  if (row.controllerHangs) {
    sendUdpCapture(agentPort, "in-flight");
    ASSERT_TRUE(controller.waitForRequests("/mergedlog", 1, 10s));
  }
  auto status = ext.child().wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running after the poll was closed\n" << ext.output();
  EXPECT_EQ(*status, 0) << ext.output();
  EXPECT_EQ(api.polls(), 1);  // no retry
  std::string out = ext.output();
  EXPECT_NE(out.find("Error getting next event: "), std::string::npos) << out;
  EXPECT_NE(out.find(row.curlText), std::string::npos) << out;
  EXPECT_EQ(out.find("Shutdown event received"), std::string::npos);
  expectNoSanitizerReport(out);
  controller.releaseHangs();
}

INSTANTIATE_TEST_SUITE_P(Rows, ExtensionsApiFault,
                         ::testing::Values(PollRow{"Closed", false, false, "Empty reply from server"},
                                           PollRow{"Reset", true, false, "reset"},
                                           PollRow{"ClosedWhileControllerHangs", false, true,
                                                   "Empty reply from server"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faulttest
