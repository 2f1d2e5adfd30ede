// The UDP listener over real loopback sockets, and what both listeners share.

#include "log_server/intake/udp_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "log_server/intake/queueing.h"
#include "testkit/agent_sender.h"
#include "tests/unit/intake/intake_support.h"
#include "tests/unit/test_support.h"

namespace {

using namespace intake_support;
using namespace std::chrono_literals;

// A UDP listener on a free loopback port, stopped and joined when the object goes away.
class UdpListener {
 public:
  explicit UdpListener(const std::string& ip = "127.0.0.1") {
    Result<UniqueFd> socket = openUdpSocket(ip, 0);
    EXPECT_TRUE(socket.ok()) << socket.error().message;
    if (!socket.ok()) return;
    port_ = boundPort(socket.value().get());
    thread_ = std::jthread([this, fd = std::move(socket).value()](std::stop_token stop) mutable {
      serveUDP(stop, std::move(fd));
      stopped_ = true;
    });
  }
  uint16_t port() const { return port_; }
  std::jthread& thread() { return thread_; }
  bool stopped() const { return stopped_; }

 private:
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::jthread thread_;
};

class UdpListenerTest : public IntakeTest {};

TEST_F(UdpListenerTest, EachDatagramEndsQueuedOrAsOneDecodingFailure) {
  testsupport::LogCapture log(WarnLevel);
  UdpListener listener;
  const std::string datagrams[] = {
      R"({"request_id":"a","latency":12})",
      R"({"latency":"12"})",                      // wrong type
      "",                                         // empty
      R"({"request_id":"x"}{"request_id":"y"})",  // two objects
      "null",
      " {\"request_id\":\"b\"}\r\n",
  };
  for (const auto& d : datagrams) ASSERT_TRUE(testkit::sendUdp("127.0.0.1", listener.port(), d).ok());
  ASSERT_TRUE(eventually([] { return count(extensionStats.TotalEventsReceived) == 6; }));
  EXPECT_EQ(count(extensionStats.UdpServerUnmarshalError), 3u);
  EXPECT_EQ(count(extensionStats.QueuedEvents), 3u);
  EXPECT_EQ(count(extensionStats.UdpServerReadErrors), 0u);
  EXPECT_EQ(count(extensionStats.EventEnqueueFailures), 0u);
  EXPECT_EQ(queuedRequestIds(), (std::vector<std::string>{"a", "", "b"}));
  std::string text = log.text();
  EXPECT_NE(text.find(" Error unmarshalling data: cannot unmarshal string into field latency"),
            std::string::npos);
  EXPECT_NE(text.find(" Error unmarshalling data: unexpected end of JSON input\n"), std::string::npos);
  EXPECT_NE(text.find(" Error unmarshalling data: invalid character '{' after top-level value"),
            std::string::npos);
}

TEST_F(UdpListenerTest, RecordsKeepWhatTheyNeedAfterTheBufferIsReused) {
  UdpListener listener;
  std::string big = R"({"request":{"body":")" + std::string(60000, 'q') + R"("},"request_id":"big"})";
  ASSERT_TRUE(testkit::sendUdp("127.0.0.1", listener.port(), big).ok());
  ASSERT_TRUE(testkit::sendUdp("127.0.0.1", listener.port(), R"({"request_id":"small"})").ok());
  ASSERT_TRUE(eventually([] { return count(extensionStats.QueuedEvents) == 2; }));
  auto records = takeQueued();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->RequestId, "big");
  EXPECT_EQ(records[0]->Request().find("body").text(), std::string(60000, 'q'));
  EXPECT_EQ(records[1]->RequestId, "small");
}

TEST_F(UdpListenerTest, StopIsSeenWithoutAnotherDatagram) {
  UdpListener listener;
  listener.thread().request_stop();
  EXPECT_TRUE(eventually([&] { return listener.stopped(); }));
}

TEST_F(UdpListenerTest, NonLiteralAddressBindsEveryLocalAddress) {
  UdpListener listener("localhost");
  ASSERT_TRUE(testkit::sendUdp("127.0.0.1", listener.port(), R"({"request_id":"v4"})").ok());
  ASSERT_TRUE(eventually([] { return count(extensionStats.QueuedEvents) == 1; }));
  if (testkit::sendUdp("::1", listener.port(), R"({"request_id":"v6"})").ok()) {
    ASSERT_TRUE(eventually([] { return count(extensionStats.QueuedEvents) == 2; }));
  }
}

TEST_F(UdpListenerTest, ListenFailuresEndTheListener) {
  testsupport::LogCapture log(WarnLevel);
  UniqueFd taken(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  uint16_t busy = boundPort(taken.get());

  std::stop_source stop;
  startUDPServer(stop.get_token(), "127.0.0.1", 70000);  // returns at once
  startUDPServer(stop.get_token(), "127.0.0.1", busy);
  EXPECT_EQ(count(extensionStats.UdpServerListenFailure), 2u);
  std::string text = log.text();
  EXPECT_NE(text.find(" Error starting UDP server: listen udp :70000: invalid port\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format(
                " Error starting UDP server: listen udp 127.0.0.1:{}: bind: address already in use\n", busy)),
            std::string::npos)
      << text;
}

TEST_F(UdpListenerTest, FullQueueDropsTheRecordWithAWarning) {
  testsupport::LogCapture log(WarnLevel);
  UdpListener listener;
  fillQueue();
  ASSERT_TRUE(testkit::sendUdp("127.0.0.1", listener.port(), R"({"request_id":"late"})").ok());
  ASSERT_TRUE(eventually([] { return count(extensionStats.EventEnqueueFailures) == 1; }));
  EXPECT_EQ(count(extensionStats.TotalEventsReceived), 1u);
  EXPECT_EQ(count(extensionStats.QueuedEvents), 0u);
  EXPECT_EQ(EventLogQueue.length(), static_cast<int64_t>(maxQueuedEvents));
  EXPECT_NE(log.text().find(" [Tarnwick] Failed to queue event: queue is full"), std::string::npos);
}

TEST_F(IntakeTest, EventLogQueueIsBoundedByReceivedBytes) {
  ASSERT_TRUE(EventLogQueue.put(std::make_unique<EventLog>(), maxQueuedEventBytes - 10).ok());
  EXPECT_FALSE(EventLogQueue.put(std::make_unique<EventLog>(), 11).ok());
  EXPECT_TRUE(EventLogQueue.put(std::make_unique<EventLog>(), 10).ok());
}

// Stands in for the drain: takes a capture whenever none of its sends is running and leaves
// the send to the listener's thread; a send is held until released (then takes a moment).
class SendingIntake final : public DirectIntake {
 public:
  SendingIntake() { setDirectIntake(this); }
  ~SendingIntake() { setDirectIntake(nullptr); }

  bool takeNow(std::unique_ptr<EventLog>& log, TakenSend* sendHere) override {
    std::this_thread::yield();  // widens the window in which a second receiver could overtake
    std::lock_guard<std::mutex> lock(mu_);
    offered_.push_back(log->RequestId);
    if (!sendHere || sending_) return false;
    sending_ = true;
    takenOn_ = std::this_thread::get_id();
    log.reset();
    *sendHere = TakenSend(*this, 0);
    return true;
  }
  void sendTaken(size_t) override {
    std::unique_lock<std::mutex> lock(mu_);
    sentOn_ = std::this_thread::get_id();
    ++sends_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    lock.unlock();
    std::this_thread::sleep_for(200us);
    lock.lock();
    sending_ = false;
  }

  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  bool waitForSends(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return sends_ >= n; });
  }
  bool sameThread() {
    std::lock_guard<std::mutex> lock(mu_);
    return takenOn_ == sentOn_;
  }
  std::vector<std::string> offered() {
    std::lock_guard<std::mutex> lock(mu_);
    return offered_;
  }
  bool sending() {
    std::lock_guard<std::mutex> lock(mu_);
    return sending_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> offered_;  // every record handed over, in the order it was offered
  bool sending_ = false;
  bool released_ = false;
  int sends_ = 0;
  std::thread::id takenOn_, sentOn_;
};

std::string capture(int i) {
  return fmt::format(R"({{"request_id":"c{}"}})", i);
}

// The thread that received a capture sends it itself, and while that send waits for its
// reply the next datagram is still received and handed over.
TEST_F(UdpListenerTest, ACaptureIsSentOnItsReceivingThreadWhileTheNextIsReceived) {
  SendingIntake intake;
  UdpListener listener;
  ASSERT_TRUE(testkit::sendUdp("127.0.0.1", listener.port(), capture(1)).ok());
  ASSERT_TRUE(intake.waitForSends(1));
  ASSERT_TRUE(testkit::sendUdp("127.0.0.1", listener.port(), capture(2)).ok());
  ASSERT_TRUE(eventually([] { return count(extensionStats.QueuedEvents) == 2; }));
  EXPECT_TRUE(intake.sending());  // the first send is still held
  EXPECT_TRUE(intake.sameThread());
  EXPECT_EQ(queuedRequestIds(), (std::vector<std::string>{"c2"}));
  intake.release();
  ASSERT_TRUE(eventually([&] { return !intake.sending(); }));
  ASSERT_TRUE(testkit::sendUdp("127.0.0.1", listener.port(), capture(3)).ok());
  ASSERT_TRUE(intake.waitForSends(2));  // the next lone one is sent on its receiving thread too
  EXPECT_TRUE(intake.sameThread());
  EXPECT_EQ(intake.offered(), (std::vector<std::string>{"c1", "c2", "c3"}));
}

// With the receiving handed from thread to thread, every datagram is still counted once and
// handed over in the order it arrived.
TEST_F(UdpListenerTest, ReceivingThreadsKeepArrivalOrderAndLoseNothing) {
  SendingIntake intake;
  intake.release();
  UdpListener listener;
  constexpr int kCaptures = 2000;
  std::vector<std::string> expected;
  for (int i = 0; i < kCaptures; ++i) {
    ASSERT_TRUE(testkit::sendUdp("127.0.0.1", listener.port(), capture(i)).ok());
    expected.push_back(fmt::format("c{}", i));
    // Bursts and lone ones, so that both roads and the hand-over between threads are taken.
    if (i % 40 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([] { return count(extensionStats.TotalEventsReceived) == kCaptures; }));
  ASSERT_TRUE(eventually([&] { return intake.offered().size() == kCaptures; }));
  EXPECT_EQ(intake.offered(), expected);
  EXPECT_EQ(count(extensionStats.QueuedEvents), static_cast<uint64_t>(kCaptures));
}

// A socket error that repeats at once is retried after a short pause, and still each one
// is logged and counted: a receive on something that is not a socket fails every time.
TEST_F(UdpListenerTest, RepeatedReceiveErrorsArePaced) {
  testsupport::LogCapture log(WarnLevel);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd writeEnd(fds[1]);
  std::jthread listener(
      [fd = UniqueFd(fds[0])](std::stop_token stop) mutable { serveUDP(stop, std::move(fd)); });
  std::this_thread::sleep_for(300ms);
  listener.request_stop();
  listener.join();
  uint64_t errors = count(extensionStats.UdpServerReadErrors);
  EXPECT_GE(errors, 2u);
  EXPECT_LE(errors, 40u);  // unpaced it would be hundreds of thousands
  size_t lines = 0;
  for (const auto& l : log.lines()) lines += l.rfind("Error reading from UDP: read udp", 0) == 0;
  EXPECT_EQ(lines, errors);
}

}  // namespace
