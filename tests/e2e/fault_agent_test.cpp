// Fault matrix, agent side: datagrams that are not captures, the largest datagrams UDP
// carries, a TCP line that never ends, many connections each holding an unfinished long line,
// and thousands of TCP connections at once with the extension's descriptor limit far below
// that. Every datagram and line is accounted for in the counters, nothing the extension
// accepted is lost, and it keeps working afterwards.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <iostream>

#include "platform/json_reader.h"
#include "testkit/agent_sender.h"
#include "testkit/local_daemons.h"
#include "tests/e2e/fault_harness.h"

namespace faulttest {
namespace {

size_t deliveredRecords(const testkit::ControllerStub& controller) {
  size_t n = 0;
  for (const auto& r : controller.requests("/mergedlog")) {
    JsonValue doc = JsonValue::parse(r.body, nullptr, false);
    if (doc.is_array()) n += doc.size();
  }
  return n;
}

// Every received datagram or line ends in exactly one of: not decoded, queued, queue full;
// every queued record is either delivered or dropped by processing.
void expectIntakeAddsUp(const Counters& c, const testkit::ControllerStub& controller, const Extension& ext,
                        bool tcp) {
  uint64_t undecoded = tcp ? c.at("TcpServerUnMarshalError") : c.at("UdpServerUnmarshalError");
  EXPECT_EQ(c.at("TotalEventsReceived"), undecoded + c.at("QueuedEvents") + c.at("EventEnqueueFailure"));
  EXPECT_EQ(ext.occurrences("Error unmarshalling data: "), undecoded);
  EXPECT_EQ(ext.occurrences("[Tarnwick] Failed to queue event: "), c.at("EventEnqueueFailure"));
  EXPECT_EQ(c.at("DequeuedEvents"), c.at("QueuedEvents"));
  EXPECT_EQ(deliveredRecords(controller) + c.at("EventProcessingErrors"), c.at("QueuedEvents"));
}

class AgentFault : public FaultTest {
 protected:
  testkit::ControllerStub controller_;
};

TEST_F(AgentFault, GarbageDatagramsAreCountedAndDropped) {
  int port = freeUdpPort();
  start(baseEnv(api_, controller_.port(), port), port);
  std::string deep = "{\"request\":";
  for (int i = 0; i < 600; ++i) deep += "{\"a\":";
  deep += "1" + std::string(601, '}');
  std::string badUtf8 = capture("utf8-probe");
  badUtf8.replace(badUtf8.find("book"), 4, "b\xff\xfek");
  // A skipped capture whose path and method carry line breaks: its Warn line must stay one line.
  JsonValue forged = JsonValue::parse(capture("forged-probe"), nullptr, false);
  forged["request"]["rawPath"] = "/x\nFORGED-LINE-1";
  forged["request"]["requestContext"]["http"]["path"] = "/x\nFORGED-LINE-1";
  forged["request"]["requestContext"]["http"]["method"] = "HEAD";
  // A kind the extension does not map is logged at the default level: no credential in clear.
  const std::string unmapped =
      R"({"request":{"resource":"/r","requestContext":{"identity":{"apiKey":"SECRET-1",)"
      R"("accessKey":"SECRET-2"}},"multiValueHeaders":{"X-Api-Key":["SECRET-3"],)"
      R"("Authorization":["SECRET-4"]},"headers":{"x-auth-token":"SECRET-5"}}})";
  struct Datagram {
    std::string bytes;
    bool decodes;
  } datagrams[] = {
      {forged.dump(), true},
      {unmapped, true},
      {"", false},
      {std::string("\x00\xff\xfe garbage \x01", 13), false},
      {"{\"request\":", false},
      {"[]", false},
      {"\"capture\"", false},
      {"{}{}", false},
      {"{\"latency\":\"12\"}", false},
      {"{\"request\":[1,2]}", false},
      {"{\"latency\":1e400}", false},
      {"{\"requestBodyTruncated\":\"yes\"}", false},
      {deep, false},
      {"null", true},
      {"{}", true},
      {"{\"request\":{\"version\":\"2.0\"}}", true},
      {"{\"REQUEST\":{\"requestContext\":{\"elb\":{}}},\"Latency\":-1e308}", true},
      {badUtf8, true},
  };
  for (const auto& d : datagrams) ASSERT_TRUE(testkit::sendUdp("127.0.0.1", port, d.bytes).ok());
  sendUdpCapture(port, "garbage-probe");
  EXPECT_TRUE(waitDelivered(controller_, "garbage-probe")) << ext_->output();
  EXPECT_TRUE(waitDelivered(controller_, "utf8-probe")) << ext_->output();
  shutdownOk();

  Counters c = reportedCounters(controller_);
  ASSERT_FALSE(c.empty()) << ext_->output();
  size_t decodable =
      std::count_if(std::begin(datagrams), std::end(datagrams), [](auto& d) { return d.decodes; });
  EXPECT_EQ(c.at("TotalEventsReceived"), std::size(datagrams) + 1);
  EXPECT_EQ(c.at("UdpServerUnmarshalError"), std::size(datagrams) - decodable);
  EXPECT_EQ(c.at("QueuedEvents"), decodable + 1);
  EXPECT_GE(c.at("UnsupportedEventType"), 3u);  // null, {} and the unmapped kind
  expectIntakeAddsUp(c, controller_, *ext_, false);
  const std::string out = ext_->output();
  EXPECT_NE(out.find("skip api (HEAD /x\\nFORGED-LINE-1)"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nFORGED-LINE"), std::string::npos) << out;
  EXPECT_NE(out.find("\"apiKey\":\"***\""), std::string::npos) << out;
  EXPECT_EQ(out.find("SECRET-"), std::string::npos) << out;
}

TEST_F(AgentFault, LargestDatagramsAndAFloodOfThem) {
  int port = freeUdpPort();
  start(baseEnv(api_, controller_.port(), port), port);
  // The largest UDP payload over IPv4: a capture whose body is over the body limit, and noise.
  ASSERT_TRUE(testkit::sendUdp("127.0.0.1", port, capture("huge-valid", 65507)).ok());
  ASSERT_TRUE(testkit::sendUdp("127.0.0.1", port, std::string(65507, 'x')).ok());
  EXPECT_TRUE(waitDelivered(controller_, "huge-valid")) << ext_->output();

  testkit::UdpSender sender;
  ASSERT_TRUE(sender.connect("127.0.0.1", port).ok());
  const int kFlood = 150;
  for (int i = 0; i < kFlood; ++i)
    ASSERT_TRUE(sender.send(capture("flood-" + std::to_string(i), 60000)).ok());
  // The kernel may drop datagrams its buffer cannot hold; what the extension took, it delivers.
  sendUdpCapture(port, "flood-probe");
  EXPECT_TRUE(waitDelivered(controller_, "flood-probe", 30s)) << ext_->output();
  shutdownOk();

  Counters c = reportedCounters(controller_);
  ASSERT_FALSE(c.empty()) << ext_->output();
  EXPECT_LE(c.at("TotalEventsReceived"), kFlood + 3u);
  EXPECT_EQ(c.at("UdpServerUnmarshalError"), 1u);
  EXPECT_GE(c.at("RequestBodyTruncated"), 1u);
  expectIntakeAddsUp(c, controller_, *ext_, false);
  RecordProperty("flood_received", std::to_string(c.at("TotalEventsReceived") - 3));
  JsonValue huge = JsonValue::parse(controller_.requests("/mergedlog").front().body, nullptr, false);
  ASSERT_TRUE(huge.is_array() && !huge.empty());
  // A body over the limit is dropped whole and the record says so.
  EXPECT_EQ(huge[0]["request"].value("body64", ""), "") << "a body over the limit was forwarded";
  EXPECT_EQ(huge[0]["request"]["headers"].value("x-tw-req-truncated-body", ""), "true");
}

class TcpAgentFault : public AgentFault {
 protected:
  void startTcp() {
    port_ = testkit::freeTcpPort();
    Env env = baseEnv(api_, controller_.port(), port_);
    env["TW_SERVER_PROTOCOL"] = "tcp";
    start(env, 0);
    ASSERT_TRUE(ext_->waitForOutput("TCP Server listening on port " + std::to_string(port_) + "\n"))
        << ext_->output();
    ASSERT_TRUE(controller_.waitForRequests("/tarnwick/heartbeat", 1, 10s));
  }
  testkit::TcpSender connect() {
    testkit::TcpSender s;
    Status st = s.connect("127.0.0.1", static_cast<uint16_t>(port_));
    EXPECT_TRUE(st.ok()) << st.error().message;
    return s;
  }
  int port_ = 0;
};

TEST_F(TcpAgentFault, EndlessLinesAreSkippedWithoutHoldingMemory) {
  startTcp();
  long before = ext_->residentKiB();
  testkit::TcpSender endless = connect();
  const std::string chunk(1 << 20, 'x');
  long peak = before;
  for (int i = 0; i < 40; ++i) {  // 40 MiB without a line feed, five times the line limit
    ASSERT_TRUE(endless.sendRaw(chunk).ok());
    peak = std::max(peak, ext_->residentKiB());
  }
  ASSERT_TRUE(endless.sendRaw("\n").ok());
  ASSERT_TRUE(ext_->waitForOutput("Error unmarshalling data: line longer than 8388608 bytes\n"));
  ASSERT_TRUE(endless.sendLine(capture("after-endless")).ok());  // the same connection goes on
  EXPECT_TRUE(waitDelivered(controller_, "after-endless")) << ext_->output();
  RecordProperty("rss_growth_kib", std::to_string(peak - before));
  // Under TSan every byte the extension touches brings four bytes of shadow memory with it.
#if defined(__SANITIZE_THREAD__)
  constexpr long kResidentPerByte = 5;
#else
  constexpr long kResidentPerByte = 1;
#endif
  EXPECT_LT(peak - before, 24 * 1024 * kResidentPerByte) << "memory grew with the line";

  testkit::TcpSender unfinished = connect();  // a last line without its line feed is dropped
  ASSERT_TRUE(unfinished.sendRaw(std::string(1 << 20, 'y')).ok());
  unfinished.closeWrite();
  testkit::TcpSender crlf = connect();
  ASSERT_TRUE(crlf.sendRaw(capture("crlf") + "\r\n").ok());
  EXPECT_TRUE(waitDelivered(controller_, "crlf")) << ext_->output();
  crlf.closeWrite();
  endless.closeWrite();
  ASSERT_TRUE(endless.waitForPeerClose(10s));
  ASSERT_TRUE(unfinished.waitForPeerClose(10s));
  ASSERT_TRUE(crlf.waitForPeerClose(10s));
  shutdownOk();

  Counters c = reportedCounters(controller_);
  ASSERT_FALSE(c.empty()) << ext_->output();
  EXPECT_EQ(c.at("TotalEventsReceived"), 3u);
  EXPECT_EQ(c.at("TcpServerUnMarshalError"), 1u);
  EXPECT_EQ(c.at("QueuedEvents"), 2u);
  EXPECT_EQ(c.at("TcpServerReadErrors"), 3u);
  EXPECT_EQ(ext_->occurrences("Error reading from TCP connection: EOF\n"), 3u);
  expectIntakeAddsUp(c, controller_, *ext_, true);
}

// 24 connections each holding an unfinished line just under the 8 MiB line limit: together
// they may hold only 12 MiB, so most lines are skipped as they stream in (counted, logged) and
// memory stays bounded; the listener goes on serving.
TEST_F(TcpAgentFault, UnfinishedLinesAreBoundedOverAllConnections) {
  startTcp();
  // Every connection's thread first, each with the start of its line, and memory measured from
  // there: a thread costs far more under an emulator (qemu-user keeps ~1 MiB of its own per
  // thread) and that is not what the lines hold.
  const int threadsBefore = ext_->threads();
  std::vector<testkit::TcpSender> conns(24);
  const std::string unfinished((size_t{8} << 20) - 64, 'x');
  const size_t start = 4096;
  for (auto& c : conns) {
    ASSERT_TRUE(c.connect("127.0.0.1", static_cast<uint16_t>(port_)).ok());
    ASSERT_TRUE(c.sendRaw(unfinished.substr(0, start)).ok());
  }
  for (int i = 0; i < 200 && ext_->threads() < threadsBefore + 24; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(ext_->threads(), threadsBefore + 24);
  long before = ext_->residentKiB();
  for (int i = 0; i < 50; ++i) {  // until the new threads have settled
    std::this_thread::sleep_for(100ms);
    long now = ext_->residentKiB();
    if (now - before < 64) break;
    before = now;
  }
  long peak = before;
  for (auto& c : conns) {
    ASSERT_TRUE(c.sendRaw(unfinished.substr(start)).ok());
    peak = std::max(peak, ext_->residentKiB());
  }
  for (auto& c : conns) ASSERT_TRUE(c.sendRaw("\n").ok());
  testkit::TcpSender probe = connect();
  ASSERT_TRUE(probe.sendLine(capture("after-unfinished")).ok());
  EXPECT_TRUE(waitDelivered(controller_, "after-unfinished")) << ext_->output().substr(0, 4000);
  peak = std::max(peak, ext_->residentKiB());
  RecordProperty("rss_growth_kib", std::to_string(peak - before));
#if defined(__SANITIZE_THREAD__)
  [[maybe_unused]] constexpr long kResidentPerByte = 5;
#else
  [[maybe_unused]] constexpr long kResidentPerByte = 1;
#endif
  // ASan holds freed blocks in its quarantine (256 MiB by default): growth means nothing there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak - before, 40 * 1024 * kResidentPerByte) << "memory grew with the connections";
#endif
  for (auto& c : conns) c.closeWrite();
  probe.closeWrite();
  for (auto& c : conns) ASSERT_TRUE(c.waitForPeerClose(10s));
  ASSERT_TRUE(probe.waitForPeerClose(10s));
  shutdownOk();

  Counters c = reportedCounters(controller_);
  ASSERT_FALSE(c.empty()) << ext_->output().substr(0, 4000);
  EXPECT_EQ(c.at("TotalEventsReceived"), 25u);
  EXPECT_EQ(c.at("TcpServerUnMarshalError"), 24u);
  EXPECT_GE(ext_->occurrences(
                "Error unmarshalling data: unfinished lines of all connections over 12582912 bytes\n"),
            20u);
  expectIntakeAddsUp(c, controller_, *ext_, true);
}

// 2,000 connections at once against a descriptor limit of 256: the listener takes connections
// only up to the limit less the descriptors kept for delivery, the rest wait in its backlog
// until connections end, so the sends to the controller never run out of descriptors (they
// did: the captures were then dropped as undeliverable); every line arrives, and every thread
// and descriptor the connections took is given back.
TEST_F(TcpAgentFault, ThousandsOfConnectionsBeyondTheDescriptorLimit) {
  const int kConnections = 2000;
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < kConnections + 200u) GTEST_SKIP() << "needs 2,200 descriptors of its own";
  if (mine.rlim_cur < kConnections + 200u) {
    mine.rlim_cur = std::min<rlim_t>(mine.rlim_max, 8192);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  }
  startTcp();
  rlimit low{256, 256};
  ASSERT_EQ(::prlimit(ext_->child().pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  {
    // Warm up, so the drain's pooled connection is part of the baseline.
    testkit::TcpSender warm = connect();
    ASSERT_TRUE(warm.sendLine(capture("warm-up")).ok());
    ASSERT_TRUE(waitDelivered(controller_, "warm-up"));
    warm.closeWrite();
    ASSERT_TRUE(warm.waitForPeerClose(10s));
  }
  std::this_thread::sleep_for(200ms);
  const int threadsBefore = ext_->threads();
  const Extension::FdCensus fdsBefore = ext_->fdCensus(controller_.port(), port_);
  const std::string fdsBeforeList = ext_->fdTargets();
  const auto begin = std::chrono::steady_clock::now();

  std::vector<testkit::TcpSender> conns(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(conns[i].connect("127.0.0.1", static_cast<uint16_t>(port_)).ok()) << i;
  }
  for (int i = 0; i < kConnections; ++i)
    ASSERT_TRUE(conns[i].sendLine(capture("conn-" + std::to_string(i))).ok());
  EXPECT_TRUE(ext_->waitForOutput("TCP connections open, as many as the descriptor limit allows"))
      << "the limit was never reached";
  for (auto& c : conns) c.closeWrite();

  const size_t expected = kConnections + 1;  // with the warm-up
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (deliveredRecords(controller_) < expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  RecordProperty("delivery_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - begin)
                                                   .count()));
  std::vector<std::string> ids = deliveredIds(controller_);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(ids.size(), expected) << ext_->output().substr(0, 4000);
  EXPECT_EQ(ext_->occurrences("Error sending request: "), 0u) << ext_->output().substr(0, 4000);
  conns.clear();

  // Connection threads end with their connections; the descriptors go back. The drain keeps
  // the sending threads a load needed (up to three; the warm-up started one).
  const int threadsAllowed = threadsBefore + 2;
  // Pooled connections to the controller may differ in number (the pool keeps what the
  // senders needed); no accepted connection and nothing else may stay.
  auto settled = [&] {
    Extension::FdCensus now = ext_->fdCensus(controller_.port(), port_);
    return ext_->threads() <= threadsAllowed && now.acceptedOnPort == 0 && now.other == fdsBefore.other;
  };
  deadline = std::chrono::steady_clock::now() + 15s;
  while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  Extension::FdCensus after = ext_->fdCensus(controller_.port(), port_);
  EXPECT_LE(ext_->threads(), threadsAllowed);
  EXPECT_EQ(after.acceptedOnPort, 0);
  EXPECT_EQ(after.other, fdsBefore.other) << "before:\n" << fdsBeforeList << "after:\n" << ext_->fdTargets();
  EXPECT_LE(after.toPort, 4) << ext_->fdTargets();  // drain, heartbeat, report, one spare
  RecordProperty("pooled_connections", std::to_string(after.toPort));
  shutdownOk();

  Counters c = reportedCounters(controller_);
  ASSERT_FALSE(c.empty()) << ext_->output().substr(0, 4000);
  EXPECT_EQ(c.at("TotalEventsReceived"), expected);
  EXPECT_EQ(c.at("QueuedEvents"), expected);
  EXPECT_EQ(c.at("TcpServerReadErrors"), expected);
  // Accepts do not fail for want of descriptors here; where something outside the extension's
  // count holds descriptors of the process too (qemu-user does), they may, and are counted.
  EXPECT_EQ(ext_->occurrences("Error accepting connection: "), c.at("TcpServerAcceptFailures"));
  RecordProperty("accept_failures", std::to_string(c.at("TcpServerAcceptFailures")));
  if (size_t at = ext_->output().find("Error accepting connection: "); at != std::string::npos)
    std::cout << "[ descriptors ] " << ext_->output().substr(at, ext_->output().find('\n', at) - at) << "\n";
  expectIntakeAddsUp(c, controller_, *ext_, true);
}

}  // namespace
}  // namespace faulttest
