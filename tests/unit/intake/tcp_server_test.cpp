// The TCP listener over real loopback connections.

#include "log_server/intake/tcp_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "testkit/agent_sender.h"
#include "tests/unit/intake/intake_support.h"
#include "tests/unit/test_support.h"

namespace {

using namespace intake_support;
using namespace std::chrono_literals;

// A TCP listener on a free loopback port, stopped and joined when the object goes away.
class TcpListener {
 public:
  explicit TcpListener(const std::string& ip = "127.0.0.1") {
    Result<UniqueFd> socket = openTcpListener(ip, 0);
    EXPECT_TRUE(socket.ok()) << socket.error().message;
    if (!socket.ok()) return;
    port_ = boundPort(socket.value().get());
    thread_ = std::jthread(
        [fd = std::move(socket).value()](std::stop_token stop) mutable { serveTCP(stop, std::move(fd)); });
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  std::jthread thread_;
};

class TcpListenerTest : public IntakeTest {
 protected:
  testkit::TcpSender connect(const std::string& host = "127.0.0.1") {
    testkit::TcpSender sender;
    Status s = sender.connect(host, listener_.port());
    EXPECT_TRUE(s.ok()) << s.error().message;
    return sender;
  }
  // The peer closing its side is a read error on the listener's side: wait for it, and for
  // the connection threads to finish (they may still be logging).
  static bool connectionsEnded(uint64_t n) {
    return eventually(
        [n] { return count(extensionStats.TcpServerReadErrors) == n && openTcpConnections() == 0; });
  }
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return openTcpConnections() == 0; }));
    IntakeTest::TearDown();
  }

  TcpListener listener_;
};

TEST_F(TcpListenerTest, ThreeLinesThenClose) {
  testsupport::LogCapture log(WarnLevel);
  auto sender = connect();
  for (const char* id : {"1", "2", "3"}) {
    ASSERT_TRUE(sender.sendLine(fmt::format(R"({{"request_id":"{}"}})", id)).ok());
  }
  sender.closeWrite();
  ASSERT_TRUE(connectionsEnded(1));
  EXPECT_EQ(count(extensionStats.TotalEventsReceived), 3u);
  EXPECT_EQ(count(extensionStats.QueuedEvents), 3u);
  EXPECT_EQ(queuedRequestIds(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_NE(log.text().find(" Error reading from TCP connection: EOF\n"), std::string::npos);
}

TEST_F(TcpListenerTest, LineEndingsAndMalformedLines) {
  auto sender = connect();
  ASSERT_TRUE(sender.sendRaw("\n").ok());                                 // empty line: one failure
  ASSERT_TRUE(sender.sendRaw("{\"request_id\":\"crlf\"}\r\n").ok());      // CR is white space
  ASSERT_TRUE(sender.sendRaw("{\n\"request_id\":\"pretty\"\n}\n").ok());  // three lines, all failures
  ASSERT_TRUE(sender.sendRaw("{\"request_id\":").ok());                   // one line in fragments
  ASSERT_TRUE(sender.sendRaw("\"split\"}\n").ok());
  ASSERT_TRUE(sender.sendRaw("{\"request_id\":\"unterminated\"}").ok());  // dropped at the end
  sender.closeWrite();
  ASSERT_TRUE(connectionsEnded(1));
  EXPECT_EQ(count(extensionStats.TotalEventsReceived), 6u);
  EXPECT_EQ(count(extensionStats.TcpServerUnMarshalError), 4u);
  EXPECT_EQ(count(extensionStats.QueuedEvents), 2u);
  EXPECT_EQ(queuedRequestIds(), (std::vector<std::string>{"crlf", "split"}));
}

TEST_F(TcpListenerTest, OverlongLineIsSkippedAndTheConnectionGoesOn) {
  testsupport::LogCapture log(WarnLevel);
  auto sender = connect();
  // Exactly at the limit, line feed included: taken.
  std::string atLimit = R"({"request_id":"limit"})";
  atLimit.resize(kMaxTcpLineBytes - 1, ' ');
  ASSERT_TRUE(sender.sendLine(atLimit).ok());
  // One byte more: skipped while it streams in.
  ASSERT_TRUE(sender.sendLine(std::string(kMaxTcpLineBytes, ' ')).ok());
  ASSERT_TRUE(sender.sendLine(R"({"request_id":"after"})").ok());
  sender.closeWrite();
  ASSERT_TRUE(connectionsEnded(1));
  EXPECT_EQ(count(extensionStats.TotalEventsReceived), 3u);
  EXPECT_EQ(count(extensionStats.TcpServerUnMarshalError), 1u);
  EXPECT_EQ(count(extensionStats.QueuedEvents), 2u);
  EXPECT_EQ(queuedRequestIds(), (std::vector<std::string>{"limit", "after"}));
  EXPECT_NE(log.text().find(" Error unmarshalling data: line longer than 8388608 bytes\n"),
            std::string::npos);
}

TEST_F(TcpListenerTest, ConnectionsInterleaveAndKeepTheirOwnOrder) {
  auto a = connect();
  auto b = connect();
  constexpr int kLines = 50;
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(a.sendLine(fmt::format(R"({{"request_id":"a{}"}})", i)).ok());
    ASSERT_TRUE(b.sendLine(fmt::format(R"({{"request_id":"b{}"}})", i)).ok());
  }
  a.closeWrite();
  b.closeWrite();
  ASSERT_TRUE(connectionsEnded(2));
  EXPECT_EQ(count(extensionStats.QueuedEvents), 2u * kLines);
  int nextA = 0, nextB = 0;
  for (const auto& id : queuedRequestIds()) {
    int& next = id[0] == 'a' ? nextA : nextB;
    EXPECT_EQ(id.substr(1), std::to_string(next)) << id;
    ++next;
  }
  EXPECT_EQ(nextA, kLines);
  EXPECT_EQ(nextB, kLines);
}

TEST_F(TcpListenerTest, FullQueueClosesTheConnection) {
  testsupport::LogCapture log(WarnLevel);
  fillQueue();
  auto sender = connect();
  ASSERT_TRUE(sender.sendLine(R"({"request_id":"late"})").ok());
  EXPECT_TRUE(sender.waitForPeerClose(10s));
  ASSERT_TRUE(eventually([] { return openTcpConnections() == 0; }));
  EXPECT_EQ(count(extensionStats.TotalEventsReceived), 1u);
  EXPECT_EQ(count(extensionStats.EventEnqueueFailures), 1u);
  EXPECT_EQ(count(extensionStats.QueuedEvents), 0u);
  EXPECT_EQ(count(extensionStats.TcpServerReadErrors), 0u);
  EXPECT_NE(log.text().find(" [Tarnwick] Failed to queue event: queue is full"), std::string::npos);
}

TEST_F(IntakeTest, TcpListenFailuresEndTheListener) {
  testsupport::LogCapture log(WarnLevel);
  Result<UniqueFd> taken = openTcpListener("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok());
  uint16_t busy = boundPort(taken.value().get());
  std::stop_source stop;
  startTCPServer(stop.get_token(), "127.0.0.1", 70000);  // each returns at once
  startTCPServer(stop.get_token(), "127.0.0.1", busy);
  EXPECT_EQ(count(extensionStats.TcpServerListenFailures), 2u);
  std::string text = log.text();
  EXPECT_NE(text.find(" Error starting TCP server: listen tcp: address 70000: invalid port\n"),
            std::string::npos);
  EXPECT_NE(text.find(fmt::format(
                " Error starting TCP server: listen tcp 127.0.0.1:{}: bind: address already in use\n", busy)),
            std::string::npos)
      << text;
}

TEST_F(IntakeTest, TcpAddressForms) {
  for (const char* ip : {"localhost", "", "0.0.0.0"}) {
    Result<UniqueFd> l = openTcpListener(ip, 0);
    ASSERT_TRUE(l.ok()) << ip << ": " << l.error().message;
    testkit::TcpSender s;
    EXPECT_TRUE(s.connect("127.0.0.1", boundPort(l.value().get())).ok()) << ip;
  }
  for (const char* ip : {"::1", "[::1]"}) {
    Result<UniqueFd> l = openTcpListener(ip, 0);
    if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback: " << l.error().message;
    testkit::TcpSender s;
    EXPECT_TRUE(s.connect("::1", boundPort(l.value().get())).ok()) << ip;
  }
}

// The start line goes straight to standard output, with the port as given (0 here).
TEST_F(IntakeTest, TcpStartLineOnStandardOutput) {
  std::fflush(stdout);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  int savedStdout = ::dup(1);
  ::dup2(pipeFds[1], 1);
  std::string out;
  {
    std::jthread server([](std::stop_token stop) { startTCPServer(stop, "localhost", 0); });
    char buf[256];
    while (out.find('\n') == std::string::npos) {
      pollfd p{pipeFds[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::dup2(savedStdout, 1);
  ::close(savedStdout);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_EQ(out, "TCP Server listening on port 0\n");
}

TEST_F(IntakeTest, RepeatedAcceptErrorsArePaced) {
  testsupport::LogCapture log(WarnLevel);
  UniqueFd notListening(::socket(AF_INET, SOCK_STREAM, 0));  // accept fails on it every time
  std::jthread listener(
      [fd = std::move(notListening)](std::stop_token stop) mutable { serveTCP(stop, std::move(fd)); });
  std::this_thread::sleep_for(300ms);
  listener.request_stop();
  listener.join();
  uint64_t errors = count(extensionStats.TcpServerAcceptFailures);
  EXPECT_GE(errors, 2u);
  EXPECT_LE(errors, 40u);
  size_t lines = 0;
  for (const auto& l : log.lines()) lines += l.rfind("Error accepting connection: accept tcp", 0) == 0;
  EXPECT_EQ(lines, errors);
}

}  // namespace
